#!/usr/bin/env python3
"""Writes the seed patches of the apply_patch fuzz target into corpus/apply_patch/.

Usage: make_patch_seeds.py ORVEX_BENCH_PATCH
  ORVEX_BENCH_PATCH: the bench's patch command (a build configured with
  -DORVEX_BUILD_BENCH=ON, target orvex-bench-patch).

Each seed is a real patch from the fuzz target's fixed base (the same
formula as apply_patch_fuzzer.cpp) to a result near it, so the fuzzer
starts from inputs that reach every stage of applying.
"""
import hashlib
import os
import random
import subprocess
import sys
import tempfile


def fixed_base():
    return bytes(((i * 2654435761) >> 13) & 0xFF for i in range(6000))


def results(base):
    rng = random.Random(7)
    edited = bytearray(base)
    for at in range(100, len(edited), 997):
        edited[at] ^= 0x41
    moved = base[3000:] + bytes(rng.randrange(256) for _ in range(200)) + base[:2500]
    return {
        "same": base,
        "edited": bytes(edited),
        "moved": moved,
        "empty": b"",
        "new": bytes(rng.randrange(256) for _ in range(700)),
        "text": b"the service keeps its state in /var/lib\n" * 20,
    }


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    tool = sys.argv[1]
    corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "apply_patch")
    os.makedirs(corpus, exist_ok=True)
    base = fixed_base()
    with tempfile.TemporaryDirectory() as work:
        base_path = os.path.join(work, "base")
        with open(base_path, "wb") as f:
            f.write(base)
        for name, result in results(base).items():
            result_path = os.path.join(work, name)
            patch_path = result_path + ".patch"
            with open(result_path, "wb") as f:
                f.write(result)
            subprocess.run([tool, "make", base_path, result_path, patch_path], check=True, stdout=subprocess.DEVNULL)
            with open(patch_path, "rb") as f:
                patch = f.read()
            with open(os.path.join(corpus, hashlib.sha1(patch).hexdigest()), "wb") as f:
                f.write(patch)


if __name__ == "__main__":
    main()
