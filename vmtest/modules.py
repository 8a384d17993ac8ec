#!/usr/bin/python3
"""Prints the kernel modules to load, dependencies first, one path per line
(relative to the modules folder), for the names given on the command line.

The guest has no module autoloading and the unpacked package has no
modules.dep (depmod writes it at install), so the order comes from each
module's own `depends=` line in its .modinfo section."""

import os
import struct
import sys


def modinfo(path):
    """{key: value} of a module's .modinfo section (ELF32 or ELF64, either
    byte order: the guests are x86-64, 32-bit ARM and MIPS)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        raise SystemExit(f"{path}: not an ELF module (compressed modules are not supported)")
    order = "<" if data[5] == 1 else ">"
    if data[4] == 2:
        shoff, = struct.unpack_from(order + "Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from(order + "HHH", data, 0x3A)
        header = order + "IIQQQQ"
    else:
        shoff, = struct.unpack_from(order + "I", data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from(order + "HHH", data, 0x2E)
        header = order + "IIIIII"

    def section(i):
        name, _, _, _, offset, size = struct.unpack_from(header, data, shoff + i * shentsize)
        return name, offset, size

    _, str_off, _ = section(shstrndx)
    for i in range(shnum):
        name, offset, size = section(i)
        end = data.index(b"\0", str_off + name)
        if data[str_off + name:end] == b".modinfo":
            info = {}
            for item in data[offset:offset + size].split(b"\0"):
                key, sep, value = item.decode("utf-8", "replace").partition("=")
                if sep:
                    info.setdefault(key, value)
            return info
    return {}


def index(root):
    """{module name: path relative to root}; '-' and '_' are one in names."""
    found = {}
    for folder, _, files in os.walk(root):
        for f in files:
            if f.endswith(".ko"):
                found[f[:-3].replace("-", "_")] = os.path.relpath(os.path.join(folder, f), root)
    return found


def main():
    root, names = sys.argv[1], sys.argv[2:]
    paths = index(root)
    order, state = [], {}

    def visit(name):
        name = name.replace("-", "_")
        if state.get(name) == "done":
            return
        if state.get(name) == "visiting":
            raise SystemExit(f"dependency cycle at {name}")
        if name not in paths:
            raise SystemExit(f"no module {name} under {root}")
        state[name] = "visiting"
        deps = modinfo(os.path.join(root, paths[name])).get("depends", "")
        for dep in filter(None, deps.split(",")):
            visit(dep)
        state[name] = "done"
        order.append(paths[name])

    for name in names:
        visit(name)
    print("\n".join(order))


if __name__ == "__main__":
    main()
