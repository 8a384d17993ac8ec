#!/usr/bin/python3
"""Writes the ELF kernel inside a compressed x86 kernel image (bzImage):
finds the compressed payload by its magic bytes and unpacks it, as the
kernel's own scripts/extract-vmlinux does. qemu boots such an ELF directly
through its PVH entry note, skipping the image's self-decompression under
software emulation. Exit 1 when no ELF with a PVH note is found.

    extract-vmlinux.py VMLINUZ VMLINUX"""

import lzma
import struct
import sys
import zlib

XEN_ELFNOTE_PHYS32_ENTRY = 18  # the PVH entry point


def candidates(image):
    """ELF images unpacked from every payload that starts like xz or gzip."""
    for magic, unpack in ((b"\xfd7zXZ\x00", lambda d: lzma.LZMADecompressor().decompress(d)),
                          (b"\x1f\x8b\x08", lambda d: zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(d))):
        at = image.find(magic)
        while at >= 0:
            try:
                data = unpack(image[at:])
            except (lzma.LZMAError, zlib.error, EOFError):
                data = b""
            if data.startswith(b"\x7fELF"):
                yield data
            at = image.find(magic, at + 1)


def has_pvh_note(elf):
    """Whether an ELF64 has a PT_NOTE with the Xen PVH entry note."""
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    for i in range(phnum):
        p_type, _, p_offset, _, _, p_filesz = struct.unpack_from("<IIQQQQ", elf, phoff + i * phentsize)
        if p_type != 4:  # PT_NOTE
            continue
        pos, end = p_offset, p_offset + p_filesz
        while pos + 12 <= end:
            namesz, descsz, ntype = struct.unpack_from("<III", elf, pos)
            name = elf[pos + 12:pos + 12 + namesz].rstrip(b"\0")
            if name == b"Xen" and ntype == XEN_ELFNOTE_PHYS32_ENTRY:
                return True
            pos += 12 + (namesz + 3) // 4 * 4 + (descsz + 3) // 4 * 4
    return False


def main():
    with open(sys.argv[1], "rb") as f:
        image = f.read()
    for elf in candidates(image):
        if has_pvh_note(elf):
            with open(sys.argv[2], "wb") as f:
                f.write(elf)
            return 0
    print(f"{sys.argv[1]}: no ELF kernel with a PVH entry note inside", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
