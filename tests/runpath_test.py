"""Fails when a RUNPATH or RPATH of an executable or shared object under the build folder lets the loader
search the folder that a program runs in: an entry that is empty or starts with neither / nor $ORIGIN.

Usage: runpath_test.py <build folder> <file>..., where each file must be among those checked.
"""

import mmap
import os
import struct
import sys
import typing

ELF_MAGIC = b"\x7fELF"
LOADED_TYPES = {2, 3}  # ET_EXEC, ET_DYN; object files and archives have no search path
SHT_DYNAMIC = 6
SEARCH_TAGS = {15: "RPATH", 29: "RUNPATH"}


class Layout(typing.NamedTuple):
    """Where the fields that the check reads lie, for one ELF class."""

    section_table: tuple  # (offset, format) of e_shoff, e_shentsize and e_shnum
    section_header: str
    dynamic_entry: str


LAYOUTS = {
    1: Layout(((0x20, "I"), (0x2E, "H"), (0x30, "H")), "IIIIIIIIII", "iI"),
    2: Layout(((0x28, "Q"), (0x3A, "H"), (0x3C, "H")), "IIQQQQIIQQ", "qQ"),
}


def search_paths(path):
    """Gives (tag, value) for each RPATH and RUNPATH of the file, or None when it is no loadable ELF file."""
    with open(path, "rb") as file:
        head = file.read(18)
        if len(head) < 18 or not head.startswith(ELF_MAGIC) or head[4] not in LAYOUTS:
            return None
        order = "<" if head[5] == 1 else ">"
        if struct.unpack_from(order + "H", head, 16)[0] not in LOADED_TYPES:
            return None
        with mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as data:
            layout = LAYOUTS[head[4]]
            table, entry_size, count = (struct.unpack_from(order + f, data, o)[0] for o, f in layout.section_table)
            header = struct.Struct(order + layout.section_header)
            entry = struct.Struct(order + layout.dynamic_entry)
            sections = [header.unpack_from(data, table + i * entry_size) for i in range(count)]
            found = []
            for _, kind, _, _, offset, size, link, *_ in sections:
                if kind != SHT_DYNAMIC:
                    continue
                strings = sections[link][4]  # the offset of the string table that the entries point into
                for at in range(offset, offset + size, entry.size):
                    tag, value = entry.unpack_from(data, at)
                    if tag in SEARCH_TAGS:
                        start = strings + value
                        found.append((SEARCH_TAGS[tag], data[start : data.find(b"\0", start)].decode()))
            return found


def relative_to_current_folder(entry):
    return not (entry.startswith("/") or entry.split("/")[0] in ("$ORIGIN", "${ORIGIN}"))


def main(build, required):
    checked = set()
    faults = []
    for folder, _, names in os.walk(build):
        for name in names:
            path = os.path.join(folder, name)
            try:
                paths = None if os.path.islink(path) else search_paths(path)
            except FileNotFoundError:
                # Other tests make and remove scratch files in this folder as it is walked. A file that the build
                # needs and that went is still reported below, as missing.
                continue
            if paths is None:
                continue
            checked.add(os.path.realpath(path))
            for tag, value in paths:
                for entry in value.split(":"):
                    if relative_to_current_folder(entry):
                        faults.append(f"{os.path.relpath(path, build)}: {tag} [{value}] holds the entry '{entry}'")
    missing = [path for path in required if os.path.realpath(path) not in checked]
    for path in missing:
        faults.append(f"{path}: not found among the {len(checked)} ELF files under {build}")
    if faults:
        print("Entries that the loader searches from the current folder:", *faults, sep="\n  ")
        return 1
    print(f"{len(checked)} ELF files under {build}, none of whose search paths is relative")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
