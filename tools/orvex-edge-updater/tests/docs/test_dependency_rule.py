"""The dependency rule of the developing page holds in the code: each
library folder includes and links only the folders below it, inside the
engine the pipeline, the swap and the records point down only, and the
publisher uses the shared libraries alone."""

import os
import pathlib
import re
import unittest

SOURCE = pathlib.Path(os.environ["ORVEX_SOURCE_DIR"])
LIBS = SOURCE / "libs"
SRC = SOURCE / "tools/orvex-edge-updater/src"
PUBLISHER = SOURCE / "tools/orvex-firmware-publish"

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LINK = re.compile(r"target_link_libraries\(\s*([\w-]+)([^)]*)\)", re.S)
OWN_TARGET = re.compile(r"\borvex_(\w+)")

# The code both programs share (libs/), then the updater's own layers
# (tools/orvex-edge-updater/src/): what each folder may use besides itself.
SHARED_BELOW = {
    "common": set(),
    "catalogue": {"common"},
    "files": {"common"},
    "machine": {"common"},
    "minisign": {"common"},
    "signing": {"common", "files", "minisign"},
    "patch": {"common"},
}
UPDATER_BELOW = {
    "url": {"common"},
    "platform": {"common", "files"},
    "http2": {"common", "platform"},
    "engine": {"common", "catalogue", "files", "minisign", "platform", "url", "patch"},
}
UPDATER_BELOW["grpc"] = {"engine", "http2"} | UPDATER_BELOW["engine"]
UPDATER_BELOW["server"] = {"grpc"} | UPDATER_BELOW["grpc"]
UPDATER_BELOW["main"] = {"server", "machine"} | UPDATER_BELOW["server"]
BELOW = SHARED_BELOW | UPDATER_BELOW
FOLDER = {name: LIBS / name for name in SHARED_BELOW} | {name: SRC / name for name in UPDATER_BELOW}

# Link targets that are no folder of ours: generated messages, the event
# loop's headers, the warnings.
NOT_FOLDERS = {"proto", "asio", "warnings"}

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


def links(cmake_file):
    """{target: [orvex folder names it links]} of one CMakeLists.txt."""
    found = {}
    for target, args in LINK.findall(cmake_file.read_text()):
        names = [n for n in OWN_TARGET.findall(args) if n not in NOT_FOLDERS]
        found.setdefault(target, []).extend(names)
    return found


def engine_part(relative):
    """'engine/records/status.hpp' -> 'records'; 'engine/progress.hpp' -> ''."""
    parts = pathlib.PurePosixPath(relative).parts
    return parts[1] if len(parts) > 2 else ""


class DependencyRule(unittest.TestCase):
    def test_every_folder_includes_only_folders_below_it(self):
        wrong = []
        for folder, allowed in BELOW.items():
            for path in sources(FOLDER[folder]):
                for included in includes(path):
                    top = included.split("/", 1)[0]
                    if "/" in included and top in BELOW and top != folder and top not in allowed:
                        wrong.append(f"{path.relative_to(SOURCE)} includes {included}")
        self.assertEqual(wrong, [], "\n".join(wrong))

    def test_every_library_links_only_folders_below_it(self):
        wrong = []
        for folder, allowed in BELOW.items():
            for target, linked in links(FOLDER[folder] / "CMakeLists.txt").items():
                for name in linked:
                    if name != folder and name not in allowed:
                        wrong.append(f"{target} ({folder}/) links orvex_{name}")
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

    def test_the_publisher_uses_only_the_shared_libraries(self):
        wrong = []
        for path in sources(PUBLISHER / "src"):
            for included in includes(path):
                top = included.split("/", 1)[0]
                if "/" in included and top in UPDATER_BELOW:
                    wrong.append(f"{path.relative_to(SOURCE)} includes {included}")
        for target, linked in links(PUBLISHER / "CMakeLists.txt").items():
            for name in linked:
                if name in UPDATER_BELOW:
                    wrong.append(f"{target} links orvex_{name}")
        self.assertEqual(wrong, [], "\n".join(wrong))

    def test_the_rule_sees_the_folders_there_are(self):
        # A new library folder must be given its place in the rule above.
        shared = {p.name for p in LIBS.iterdir() if p.is_dir()}
        self.assertEqual(shared, set(SHARED_BELOW))
        updater = {p.name for p in SRC.iterdir() if p.is_dir()}
        self.assertEqual(updater, set(UPDATER_BELOW))
        parts = {p.name for p in (SRC / "engine").iterdir() if p.is_dir()}
        self.assertEqual(parts | {""}, set(ENGINE_BELOW))


if __name__ == "__main__":
    unittest.main()
