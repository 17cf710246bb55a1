#!/usr/bin/env python3
"""Turns `perf script` output into a flame graph (SVG) and a short text summary.

    perf script -i perf.data | bench/flamegraph.py --title TITLE out.svg > summary.txt

Stacks are collapsed (root first, one line per distinct stack with its sample
count); each frame is a box as wide as its share of the samples, children
above their caller. The summary lists the functions with the largest
self and total shares. Debian packages no flame graph tool, so this small one
stands in for the usual stackcollapse/flamegraph scripts.
"""
import argparse
import collections
import html
import re
import sys

WIDTH, ROW, FONT = 1200, 16, 11


def stacks(lines):
    """Yields (thread name, [frames root first]) per sample of `perf script`."""
    header, frames = None, []
    for line in lines:
        line = line.rstrip("\n")
        if not line.strip():
            if header is not None:
                yield header, list(reversed(frames))
            header, frames = None, []
        elif header is None:
            header = line.split()[0] if line.split() else "?"
        else:
            parts = line.strip().split(None, 1)
            symbol = parts[1] if len(parts) > 1 else parts[0]
            symbol = re.sub(r"\+0x[0-9a-f]+", "", symbol)
            symbol = re.sub(r" \(.*\)$", "", symbol)
            frames.append(symbol)
    if header is not None:
        yield header, list(reversed(frames))


def shorten(symbol):
    # Template arguments and parameter lists make the boxes unreadable.
    out, depth = [], 0
    for char in symbol:
        if char in "<(":
            if depth == 0:
                out.append("<…>" if char == "<" else "()")
            depth += 1
        elif char in ">)":
            depth = max(0, depth - 1)
        elif depth == 0:
            out.append(char)
    return "".join(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--title", default="flame graph")
    parser.add_argument("svg")
    args = parser.parse_args()

    collapsed = collections.Counter()
    for thread, frames in stacks(sys.stdin):
        collapsed[tuple([thread] + [shorten(f) for f in frames])] += 1
    total = sum(collapsed.values()) or 1

    # Tree of frames with sample counts.
    tree = {"count": 0, "children": {}}
    self_counts, total_counts = collections.Counter(), collections.Counter()
    for stack, count in collapsed.items():
        node = tree
        node["count"] += count
        for frame in stack:
            node = node["children"].setdefault(frame, {"count": 0, "children": {}})
            node["count"] += count
        self_counts[stack[-1]] += count
        for frame in set(stack[1:]):
            total_counts[frame] += count

    boxes = []

    def place(node, name, x, depth):
        width = node["count"] / total * WIDTH
        if width >= 0.3:
            boxes.append((x, depth, width, name, node["count"]))
        child_x = x
        for child_name, child in sorted(node["children"].items()):
            place(child, child_name, child_x, depth + 1)
            child_x += child["count"] / total * WIDTH

    place(tree, "all", 0.0, 0)
    height = (max(b[1] for b in boxes) + 3) * ROW
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{height}" font-family="monospace" '
           f'font-size="{FONT}"><rect width="100%" height="100%" fill="#fff"/>'
           f'<text x="4" y="{ROW - 3}">{html.escape(args.title)} ({total} samples)</text>']
    for x, depth, width, name, count in boxes:
        y = height - (depth + 1) * ROW
        hue = 20 + (hash(name) % 40)
        label = f"{name} ({count} samples, {100 * count / total:.1f}%)"
        out.append(f'<g><title>{html.escape(label)}</title><rect x="{x:.2f}" y="{y}" width="{width:.2f}" '
                   f'height="{ROW - 1}" fill="hsl({hue},90%,60%)"/>')
        chars = int(width / (FONT * 0.6))
        if chars >= 3:
            text = name if len(name) <= chars else name[: chars - 1] + "…"
            out.append(f'<text x="{x + 2:.2f}" y="{y + ROW - 4}">{html.escape(text)}</text>')
        out.append("</g>")
    out.append("</svg>")
    with open(args.svg, "w") as svg:
        svg.write("\n".join(out) + "\n")

    print(f"{total} samples")
    print("self %   function")
    for name, count in self_counts.most_common(25):
        print(f"{100 * count / total:6.1f}  {name}")
    print("total %  function")
    for name, count in total_counts.most_common(25):
        print(f"{100 * count / total:6.1f}  {name}")


if __name__ == "__main__":
    main()
