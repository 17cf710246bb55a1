"""What the manual checks read: a program's --help, a man page's scdoc
source, and the links and headings of Markdown pages."""
import os
import re
import shlex
import subprocess

# A setting is an environment variable the program reads: upper case with at
# least one underscore (https_proxy and the like belong to libraries).
SETTING = r"[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+"


def help_text(program):
    """The program's --help, run through the emulator in a cross build."""
    command = shlex.split(os.environ.get("ORVEX_EMULATOR", "")) + [program, "--help"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(f"{program} --help exited {done.returncode}: {done.stderr}")
    return done.stdout


def help_options(text):
    """Every option the help's "Options:" block lists (-h and --help apart)."""
    options = set()
    block = re.search(r"^Options:\n(.*?)(?:\n\n|\Z)", text, re.S | re.M)
    for line in block.group(1).splitlines() if block else []:
        first = line.strip().split(" ")[0]
        options.update(o for o in first.split(",") if o.startswith("-"))
    return options


def help_settings(text):
    """Every setting the help lists: an indented line that starts with one."""
    return set(re.findall(rf"^[ \t]+({SETTING})\b", text, re.M))


def man_section(source, title):
    """The body of one top-level section of an scdoc page."""
    found = re.search(rf"^# {re.escape(title)}\n(.*?)(?=^# |\Z)", source, re.S | re.M)
    if not found:
        raise AssertionError(f"the man page has no {title} section")
    return found.group(1)


def man_entries(section):
    """The bold words of each entry line (not indented) of a section."""
    words = []
    for line in section.splitlines():
        if line and not line[0].isspace():
            words += re.findall(r"\*([^*\s]+)\*", line)
    return words


def man_options(source):
    return {w for w in man_entries(man_section(source, "OPTIONS")) if w.startswith("-")}


def man_settings(source):
    return {w for w in man_entries(man_section(source, "ENVIRONMENT")) if re.fullmatch(SETTING, w)}


def without_code(markdown):
    """The page without fenced code blocks and inline code, whose brackets
    and hashes are not links or headings."""
    markdown = re.sub(r"^(```|~~~).*?^\1[^\n]*$", "", markdown, flags=re.S | re.M)
    return re.sub(r"`[^`\n]*`", "", markdown)


def slug(heading):
    """GitHub's anchor for a heading: the text as rendered, lower case,
    punctuation dropped (hyphens and underscores stay), spaces to hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = text.replace("`", "").replace("*", "").strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(markdown):
    """Every heading's anchor; a repeated one gets -1, -2, ... as on GitHub."""
    seen = {}
    result = set()
    stripped = re.sub(r"^(```|~~~).*?^\1[^\n]*$", "", markdown, flags=re.S | re.M)
    for heading in re.findall(r"^#{1,6}[ \t]+(.+?)[ \t#]*$", stripped, re.M):
        base = slug(heading)
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.add(base if count == 0 else f"{base}-{count}")
    return result


def links(markdown):
    """Every link target of a page: inline [text](target) and reference
    definitions [name]: target."""
    text = without_code(markdown)
    targets = re.findall(r"\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)", text)
    targets += re.findall(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s|$)", text, re.M)
    return targets
