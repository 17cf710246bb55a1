"""The dependency rule of the developing page holds in the code: each
library folder includes only the folders below it, and inside the engine
the pipeline, the swap and the records point down only."""

import os
import pathlib
import re
import unittest

SOURCE = pathlib.Path(os.environ["ORVEX_SOURCE_DIR"])
SRC = SOURCE / "tools/orvex-edge-updater/src"
PUBLISHER = SOURCE / "tools/orvex-firmware-publish/src"

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# What each folder may include besides itself.
BELOW = {
    "common": set(),
    "url": {"common"},
    "platform": {"common"},
    "patch": {"common"},
    "http2": {"common", "platform"},
    "engine": {"common", "platform", "url", "patch"},
}
BELOW["grpc"] = {"engine", "http2"} | BELOW["engine"]
BELOW["server"] = {"grpc"} | BELOW["grpc"]
BELOW["main"] = {"server"} | BELOW["server"]

# Inside the engine: a part includes its own files, the parts below it and
# the shared files at the engine's top; the top includes no part.
ENGINE_BELOW = {
    "": set(),
    "records": {""},
    "swap": {"records", ""},
    "pipeline": {"swap", "records", ""},
}


def includes(path):
    return INCLUDE.findall(path.read_text(errors="replace"))


def sources(folder):
    return sorted(p for p in folder.rglob("*") if p.suffix in (".cpp", ".hpp"))


def engine_part(relative):
    """'engine/records/status.hpp' -> 'records'; 'engine/progress.hpp' -> ''."""
    parts = pathlib.PurePosixPath(relative).parts
    return parts[1] if len(parts) > 2 else ""


class DependencyRule(unittest.TestCase):
    def test_every_folder_includes_only_folders_below_it(self):
        wrong = []
        for folder, allowed in BELOW.items():
            for path in sources(SRC / folder):
                for included in includes(path):
                    top = included.split("/", 1)[0]
                    if "/" in included and top in BELOW and top != folder and top not in allowed:
                        wrong.append(f"{path.relative_to(SOURCE)} includes {included}")
        self.assertEqual(wrong, [], "\n".join(wrong))

    def test_engine_parts_point_down_only(self):
        wrong = []
        for path in sources(SRC / "engine"):
            part = engine_part(path.relative_to(SRC).as_posix())
            for included in includes(path):
                if not included.startswith("engine/"):
                    continue
                target = engine_part(included)
                if target != part and target not in ENGINE_BELOW[part]:
                    wrong.append(f"{path.relative_to(SOURCE)} includes {included}")
        self.assertEqual(wrong, [], "\n".join(wrong))

    def test_the_publisher_links_the_libraries_not_the_server(self):
        wrong = []
        allowed = {"common", "platform", "patch", "engine"}
        for path in sources(PUBLISHER):
            for included in includes(path):
                top = included.split("/", 1)[0]
                if "/" in included and top in BELOW and top not in allowed:
                    wrong.append(f"{path.relative_to(SOURCE)} includes {included}")
        self.assertEqual(wrong, [], "\n".join(wrong))

    def test_the_rule_sees_the_folders_there_are(self):
        # A new library folder must be given its place in the rule above.
        folders = {p.name for p in SRC.iterdir() if p.is_dir()}
        self.assertEqual(folders, set(BELOW))
        parts = {p.name for p in (SRC / "engine").iterdir() if p.is_dir()}
        self.assertEqual(parts | {""}, set(ENGINE_BELOW))


if __name__ == "__main__":
    unittest.main()
