"""Writes the attached payload that a single file carries, and the assembler stub that places it in
the launcher's read-only data as `attached_payload_data`.

Byte format: b"KAX"; per entry the name, 0x00, a flags byte (bit 0 executable, bit 1 symbolic link),
then either a u64 size and the data or the link text and 0x00; an empty name as the end marker; a
u64 trailer holding the number of bytes from the header through the end marker. Little-endian.
The main program comes first; then the top-level entries in byte order of their names, then the
entries in subdirectories in byte order of their paths.
"""
import os
import stat
import struct

HEADER = b"KAX"
EXECUTABLE = 1
SYMBOLIC_LINK = 2
TEXT_LIMIT = 1023  # names and link texts pass through a 1024-byte buffer in the launcher
COPY_CHUNK = 1 << 20


class PayloadError(Exception):
    pass


class Entry:
    """One payload entry: a regular file read from `source`, or a link holding `link_text`."""

    def __init__(self, name, source=None, link_text=None, executable=False):
        self.name = os.fsencode(name)
        self.source = source
        self.link_text = None if link_text is None else os.fsencode(link_text)
        self.executable = executable


def check_name(name):
    shown = os.fsdecode(name)
    if not name:
        raise PayloadError("an entry name is empty")
    if len(name) > TEXT_LIMIT:
        raise PayloadError(f"entry name of {len(name)} bytes is too long (at most {TEXT_LIMIT}): {shown}")
    parts = name.split(b"/")
    # Every entry must land below the run directory.
    if name.startswith(b"/") or any(p in (b"", b".", b"..") for p in parts):
        raise PayloadError(f"entry name must be a relative path without empty, '.' or '..' parts: {shown}")


def order(entries):
    """Main program first, then top-level names, then names in subdirectories, each in byte order."""
    main, rest = entries[0], entries[1:]
    seen = {main.name}
    for entry in rest:
        if entry.name in seen:
            raise PayloadError(f"entry name given twice: {os.fsdecode(entry.name)}")
        seen.add(entry.name)
    rest.sort(key=lambda e: (b"/" in e.name, e.name))
    return [main] + rest


def entries_from_directory(directory, main_name):
    """Every regular file and symbolic link below `directory`; links stay links, their text unchanged."""
    if not os.path.isdir(directory):
        raise PayloadError(f"no such directory: {directory}")
    found = []

    def walk(path, prefix):
        try:
            with os.scandir(path) as it:
                listing = sorted(it, key=lambda e: os.fsencode(e.name))
        except OSError as error:
            raise PayloadError(f"cannot read directory {path}: {error.strerror}")
        for item in listing:
            name = prefix + item.name
            if item.is_symlink():
                found.append(Entry(name, link_text=os.readlink(item.path)))
            elif item.is_dir(follow_symlinks=False):
                walk(item.path, name + "/")
            elif item.is_file(follow_symlinks=False):
                mode = item.stat(follow_symlinks=False).st_mode
                found.append(Entry(name, source=item.path, executable=bool(mode & stat.S_IXUSR)))

    walk(directory, "")
    main_key = os.fsencode(main_name)
    main = [e for e in found if e.name == main_key]
    if not main:
        raise PayloadError(f"the main program {main_name} is not a file or link in {directory}")
    main[0].executable = True
    return main + [e for e in found if e.name != main_key]


def entries_from_list(main, files):
    """`main` and `files` are NAME=SOURCE pairs; a source that is a link is carried as its target's contents."""
    entries = []
    for index, pair in enumerate([main] + list(files)):
        name, separator, source = pair.partition("=")
        if not separator or not source:
            raise PayloadError(f"expected NAME=SOURCE, got: {pair}")
        try:
            mode = os.stat(source).st_mode
        except OSError as error:
            raise PayloadError(f"cannot read {source}: {error.strerror}")
        if not stat.S_ISREG(mode):
            raise PayloadError(f"not a regular file: {source}")
        entries.append(Entry(name, source=source, executable=index == 0 or bool(mode & stat.S_IXUSR)))
    return entries


def write_payload(entries, output):
    entries = order(entries)
    for entry in entries:
        check_name(entry.name)
        if entry.link_text is not None and len(entry.link_text) > TEXT_LIMIT:
            raise PayloadError(f"link text of {os.fsdecode(entry.name)} is too long "
                               f"({len(entry.link_text)} bytes, at most {TEXT_LIMIT})")
    partial = output + ".partial"
    try:
        with open(partial, "wb") as out:
            write_entries(entries, out)
        os.replace(partial, output)
    finally:
        if os.path.exists(partial):
            os.unlink(partial)


def write_entries(entries, out):
    out.write(HEADER)
    for entry in entries:
        flags = EXECUTABLE if entry.executable else 0
        if entry.link_text is not None:
            out.write(entry.name + b"\0" + bytes([flags | SYMBOLIC_LINK]) + entry.link_text + b"\0")
            continue
        try:
            with open(entry.source, "rb") as source:
                size = os.fstat(source.fileno()).st_size
                out.write(entry.name + b"\0" + bytes([flags]) + struct.pack("<Q", size))
                copied = 0
                while chunk := source.read(COPY_CHUNK):
                    out.write(chunk)
                    copied += len(chunk)
        except OSError as error:
            raise PayloadError(f"cannot read {entry.source}: {error.strerror}")
        if copied != size:
            raise PayloadError(f"{entry.source} changed size while it was being read")
    out.write(b"\0")
    out.write(struct.pack("<Q", out.tell()))


def write_stub(payload, stub):
    """An assembler stub that places the payload's bytes in read-only data (no compile cost)."""
    path = os.path.abspath(payload).replace("\\", "\\\\").replace('"', '\\"')
    with open(stub, "w") as out:
        out.write(
            '    .section .rodata.attached_payload_data,"a",%progbits\n'
            "    .globl attached_payload_data\n"
            "    .type attached_payload_data, %object\n"
            "    .balign 16\n"
            "attached_payload_data:\n"
            f'    .incbin "{path}"\n'
            "    .size attached_payload_data, . - attached_payload_data\n"
            '    .section .note.GNU-stack,"",%progbits\n')
