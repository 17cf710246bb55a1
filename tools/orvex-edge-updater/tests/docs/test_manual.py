"""The manual holds together: README.md and docs/*.md link only to files and
headings that exist, and the configuration page names every setting the
program's own settings table holds (as its --help lists them).

Paths come from the environment CTest sets:
  ORVEX_SOURCE_DIR  the repository
  ORVEX_BINARY      orvex-edge-updater (ORVEX_EMULATOR runs it in a cross build)
"""
import os
import pathlib
import unittest
import urllib.parse

import manual

REPO = pathlib.Path(os.environ["ORVEX_SOURCE_DIR"])


def pages():
    return [REPO / "README.md"] + sorted((REPO / "docs").glob("*.md"))


class Links(unittest.TestCase):
    def test_every_relative_link_and_anchor_resolves(self):
        broken = []
        for page in pages():
            for target in manual.links(page.read_text(encoding="utf-8")):
                if urllib.parse.urlsplit(target).scheme:  # https:, mailto:
                    continue
                path, _, anchor = target.partition("#")
                file = (page.parent / urllib.parse.unquote(path)).resolve() if path else page
                where = f"{page.relative_to(REPO)}: {target}"
                if not file.exists():
                    broken.append(f"{where}: no file {file}")
                elif anchor and file.suffix == ".md":
                    if anchor not in manual.anchors(file.read_text(encoding="utf-8")):
                        broken.append(f"{where}: no heading with the anchor #{anchor} in {file.name}")
        self.assertEqual(broken, [], "broken links:\n" + "\n".join(broken))

    def test_the_slugs_follow_github(self):
        cases = [
            ("Health window and rollback", "health-window-and-rollback"),
            ("Try it without a device: `make demo`", "try-it-without-a-device-make-demo"),
            ("Who may call, TLS and tokens", "who-may-call-tls-and-tokens"),
            ("`ORVEX_FIRMWARE_MAX_SIZE` (bytes)", "orvex_firmware_max_size-bytes"),
            ("make check / make test", "make-check--make-test"),
            ("The [contract](grpc-contract.md)", "the-contract"),
        ]
        for heading, expected in cases:
            self.assertEqual(manual.slug(heading), expected, heading)
        self.assertEqual(manual.anchors("# A\n## A\n```\n# not a heading\n```\n## A\n"), {"a", "a-1", "a-2"})

    def test_links_in_code_are_not_links(self):
        page = "[one](a.md) `[two](b.md)`\n```\n[three](c.md)\n```\n[four]: d.md#x\n"
        self.assertEqual(manual.links(page), ["a.md", "d.md#x"])


class ConfigurationPage(unittest.TestCase):
    def test_names_every_setting_of_the_program(self):
        settings = manual.help_settings(manual.help_text(os.environ["ORVEX_BINARY"]))
        self.assertGreater(len(settings), 10, "no settings found in --help")
        page = (REPO / "docs" / "configuration.md").read_text(encoding="utf-8")
        missing = sorted(name for name in settings if f"`{name}`" not in page)
        self.assertEqual(missing, [], "settings docs/configuration.md does not name")


if __name__ == "__main__":
    unittest.main()
