"""Every state a power cut may leave, built from one traced run.

A program runs once under `strace -f`; its file system calls below one
directory (the root) are read back as a list of operations. Replaying them
on a model of that directory gives, after each operation, what the page
cache holds (the current state) and what a flush has put on disk (the
durable state):

- a file's data and mode reach the disk at its fsync (the data alone at
  fdatasync), never earlier;
- a directory's entries (a create, rename, link, unlink, mkdir) reach the
  disk at that directory's fsync, never earlier;
- what was on disk before the run is durable.

A power cut after operation k leaves any mix the file system may write back
on its own; the states built per crash point are the corners of that space:
  durable      entries and data as flushed: everything else lost
  entries      entries as in the cache, data and modes as flushed
               (a rename without a flush of the file, a chmod after a rename)
  torn         the same with every unflushed file cut to half its length
  data         data and modes as in the cache, entries as flushed
               (a rename that a missing directory flush loses)
  cache        everything in the cache (what a kill leaves)
A model that made every rename durable at once could not see a missing
directory flush; this one does.
"""

import os
import re
import stat

UMASK = 0o022

_CALL = re.compile(r"^(\d+) +(.*)$")
_UNFINISHED = " <unfinished ...>"
_RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")
_RESULT = re.compile(r'\) += (-?\d+)(?:<[^>]*>)?(?: [A-Z][^"]*)?$')
_STRING = re.compile(r'"((?:[^"\\]|\\.)*)"(\.\.\.)?')
_FD = re.compile(r"^(-?\d+|AT_FDCWD)(?:<(.*)>)?$")


def unescape(text):
    """Bytes of a string as strace -x prints it."""
    out = bytearray()
    i = 0
    simple = {"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, "a": 7, "b": 8, '"': 34, "\\": 92, "'": 39}
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("utf-8")
            i += 1
            continue
        n = text[i + 1]
        if n == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        elif n in simple:
            out.append(simple[n])
            i += 2
        else:
            j = i + 1
            while j < len(text) and j < i + 4 and text[j] in "01234567":
                j += 1
            out.append(int(text[i + 1:j], 8))
            i = j
    return bytes(out)


def split_args(inside):
    """The top-level arguments of a call, as text."""
    args, depth, quoted, start, i = [], 0, False, 0, 0
    while i < len(inside):
        c = inside[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "[{(<":
            depth += 1
        elif c in "]})>":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(inside[start:i].strip())
            start = i + 1
        i += 1
    args.append(inside[start:].strip())
    return args


def calls(trace_text):
    """(name, [arguments], result) of every finished call, in the order they ended."""
    pending = {}
    for line in trace_text.splitlines():
        m = _CALL.match(line)
        if not m:
            continue
        pid, rest = m.groups()
        if rest.endswith(_UNFINISHED):
            pending[pid] = rest[: -len(_UNFINISHED)]
            continue
        resumed = _RESUMED.match(rest)
        if resumed:
            rest = pending.pop(pid, "") + resumed.group(2)
        if rest.startswith(("+++", "---")) or "(" not in rest:
            continue
        name, _, remainder = rest.partition("(")
        found = list(_RESULT.finditer(remainder))
        if not found:
            continue
        result = found[-1]
        yield name, split_args(remainder[: result.start()]), int(result.group(1)), pid


def path_of_fd(arg):
    m = _FD.match(arg)
    return m.group(2) if m else None


def string_arg(arg):
    m = _STRING.match(arg)
    if not m:
        return None
    if m.group(2):
        raise ValueError("strace cut a string short: raise -s")
    return unescape(m.group(1))


def resolve(dirfd_arg, path_arg):
    path = string_arg(path_arg).decode("utf-8", "surrogateescape")
    if os.path.isabs(path):
        return os.path.normpath(path)
    base = path_of_fd(dirfd_arg)
    return os.path.normpath(os.path.join(base, path)) if base else None


def operations(trace_text, root):
    """The operations on files below `root`: tuples (kind, path, ...)."""
    root = os.path.normpath(root)
    inside = lambda p: p is not None and (p == root or p.startswith(root + os.sep))
    # Offset of the next write() per descriptor (the path a descriptor shows
    # changes when its file is renamed).
    positions = {}
    ops = []
    for name, args, result, _pid in calls(trace_text):
        if result < 0:
            continue
        if name in ("open", "openat", "creat"):
            path = resolve("AT_FDCWD", args[0]) if name != "openat" else resolve(args[0], args[1])
            flags = args[1] if name == "open" else ("O_CREAT|O_TRUNC" if name == "creat" else args[2])
            if inside(path):
                mode_arg = {"open": 2, "openat": 3, "creat": 1}[name]
                mode = int(args[mode_arg], 8) if "O_CREAT" in flags else 0
                if "O_CREAT" in flags or "O_TRUNC" in flags:
                    ops.append(("open", path, mode, "O_TRUNC" in flags))
                positions[result] = "end" if "O_APPEND" in flags else 0
        elif name in ("write", "pwrite64"):
            path = path_of_fd(args[0])
            if not inside(path):
                continue
            data = string_arg(args[1])[:result]
            if name == "pwrite64":
                offset = int(args[3])
            else:
                fd = int(_FD.match(args[0]).group(1))
                offset = positions.get(fd, 0)
                if offset != "end":
                    positions[fd] = offset + len(data)
            ops.append(("write", path, offset, data))
        elif name == "lseek":
            path = path_of_fd(args[0])
            if inside(path) and args[2] == "SEEK_SET":
                positions[int(_FD.match(args[0]).group(1))] = result
        elif name == "ftruncate":
            path = path_of_fd(args[0])
            if inside(path):
                ops.append(("truncate", path, int(args[1])))
        elif name in ("fsync", "fdatasync"):
            path = path_of_fd(args[0])
            if inside(path):
                ops.append((name, path))
        elif name in ("fchmod", "chmod", "fchmodat"):
            path = path_of_fd(args[0]) if name == "fchmod" else (
                resolve("AT_FDCWD", args[0]) if name == "chmod" else resolve(args[0], args[1]))
            if inside(path):
                ops.append(("chmod", path, int(args[-1] if name != "fchmodat" else args[2], 8)))
        elif name in ("rename", "renameat", "renameat2", "link", "linkat"):
            if name in ("rename", "link"):
                source, target = resolve("AT_FDCWD", args[0]), resolve("AT_FDCWD", args[1])
            else:
                source, target = resolve(args[0], args[1]), resolve(args[2], args[3])
            if inside(source) and inside(target):
                ops.append(("rename" if name.startswith("rename") else "link", source, target))
        elif name in ("unlink", "unlinkat", "rmdir"):
            path = resolve("AT_FDCWD", args[0]) if name != "unlinkat" else resolve(args[0], args[1])
            if inside(path):
                ops.append(("unlink", path))
        elif name in ("mkdir", "mkdirat"):
            path = resolve("AT_FDCWD", args[0]) if name == "mkdir" else resolve(args[0], args[1])
            if inside(path):
                ops.append(("mkdir", path, int(args[-1], 8)))
        elif name == "close":
            m = _FD.match(args[0])
            if m and m.group(1) != "AT_FDCWD":
                positions.pop(int(m.group(1)), None)
    return ops


class _Node:
    def __init__(self, directory, mode, data=b""):
        self.directory = directory
        self.mode = self.durable_mode = mode
        self.data = bytearray(data)
        self.durable_data = bytes(data)
        self.entries = {}
        self.durable_entries = {}


class Model:
    """The directory below `root` as the page cache and the disk hold it."""

    def __init__(self, root, copy):
        """`copy`: a copy of the tree at `root` as it was before the run."""
        self.root = os.path.normpath(root)
        self.top = self._load(copy)
        # Every version a name was given whole (by a rename or a link onto
        # it), for names the run uses and removes again.
        self.named = {}

    def _load(self, path):
        info = os.lstat(path)
        if stat.S_ISDIR(info.st_mode):
            node = _Node(True, stat.S_IMODE(info.st_mode))
            for name in sorted(os.listdir(path)):
                node.entries[name] = self._load(os.path.join(path, name))
            node.durable_entries = dict(node.entries)
            return node
        with open(path, "rb") as f:
            return _Node(False, stat.S_IMODE(info.st_mode), f.read())

    def _parent(self, path):
        parts = os.path.relpath(path, self.root).split(os.sep)
        node = self.top
        for part in parts[:-1]:
            node = node.entries[part]
        return node, parts[-1]

    def _node(self, path):
        if path == self.root:
            return self.top
        parent, name = self._parent(path)
        return parent.entries.get(name)

    def apply(self, op):
        kind, path = op[0], op[1]
        if path.endswith(" (deleted)"):
            return
        if kind == "open":
            parent, name = self._parent(path)
            node = parent.entries.get(name)
            if node is None:
                parent.entries[name] = _Node(False, op[2] & ~UMASK)
            elif op[3]:
                node.data = bytearray()
        elif kind == "mkdir":
            parent, name = self._parent(path)
            parent.entries[name] = _Node(True, op[2] & ~UMASK)
        elif kind == "write":
            node = self._node(path)
            if node is None or node.directory:
                return
            offset = len(node.data) if op[2] == "end" else op[2]
            if len(node.data) < offset:
                node.data += b"\0" * (offset - len(node.data))
            node.data[offset:offset + len(op[3])] = op[3]
        elif kind == "truncate":
            node = self._node(path)
            if node is None:
                return
            node.data = node.data[: op[2]] + b"\0" * max(0, op[2] - len(node.data))
        elif kind == "chmod":
            node = self._node(path)
            if node is not None:
                node.mode = op[2]
        elif kind == "fsync":
            node = self._node(path)
            if node is None:
                return
            if node.directory:
                node.durable_entries = dict(node.entries)
            else:
                node.durable_data, node.durable_mode = bytes(node.data), node.mode
        elif kind == "fdatasync":
            node = self._node(path)
            if node is not None and not node.directory:
                node.durable_data = bytes(node.data)
        elif kind in ("rename", "link"):
            source_parent, source_name = self._parent(path)
            target_parent, target_name = self._parent(op[2])
            node = source_parent.entries[source_name]
            if kind == "rename":
                del source_parent.entries[source_name]
            target_parent.entries[target_name] = node
            if not node.directory:
                rel = os.path.relpath(op[2], self.root)
                self.named.setdefault(rel, []).append((False, bytes(node.data), node.mode))
        elif kind == "unlink":
            parent, name = self._parent(path)
            parent.entries.pop(name, None)

    def state(self, entries, data):
        """{relative path: (is directory, bytes, mode)} of one corner."""
        out = {}

        def walk(node, rel):
            names = node.durable_entries if entries == "durable" else node.entries
            for name, child in sorted(names.items()):
                path = os.path.join(rel, name) if rel else name
                if child.directory:
                    out[path] = (True, b"", child.mode if data != "durable" else child.durable_mode)
                    walk(child, path)
                elif data == "cache":
                    out[path] = (False, bytes(child.data), child.mode)
                elif data == "torn" and bytes(child.data) != child.durable_data:
                    out[path] = (False, bytes(child.data[: len(child.data) // 2]), child.durable_mode)
                else:
                    out[path] = (False, child.durable_data, child.durable_mode)

        walk(self.top, "")
        return out


CORNERS = [("durable", "durable", "durable"), ("entries", "cache", "durable"), ("torn", "cache", "torn"),
           ("data", "durable", "cache"), ("cache", "cache", "cache")]


def crash_states(root, copy, ops):
    """(crash point, corner, state) for every crash point 0..len(ops), each
    distinct state once. `copy` holds the tree at `root` as it was before
    the run."""
    model = Model(root, copy)
    seen = set()
    for point in range(len(ops) + 1):
        if point:
            model.apply(ops[point - 1])
        for label, entries, data in CORNERS:
            state = model.state(entries, data)
            key = tuple(sorted((p, d, hash(b), m) for p, (d, b, m) in state.items()))
            if key in seen:
                continue
            seen.add(key)
            yield point, label, state


def named_versions(root, copy, ops):
    """{relative path: [(False, bytes, mode)...]}: each version a rename or
    a link put whole at that name during the run."""
    model = Model(root, copy)
    for op in ops:
        model.apply(op)
    return model.named


def end_states(root, copy, ops):
    """The corners after the last operation, each of them: what a power
    cut leaves once the program has said it is done."""
    model = Model(root, copy)
    for op in ops:
        model.apply(op)
    return [(label, model.state(entries, data)) for label, entries, data in CORNERS]


def materialize(state, root):
    """Writes `state` as the tree at `root` (which must not exist)."""
    os.mkdir(root)
    for path, (directory, data, mode) in sorted(state.items()):
        full = os.path.join(root, path)
        if directory:
            os.mkdir(full)
        else:
            with open(full, "wb") as f:
                f.write(data)
    # Modes last: a directory without write permission is still filled.
    for path, (directory, data, mode) in sorted(state.items(), reverse=True):
        os.chmod(os.path.join(root, path), mode)
