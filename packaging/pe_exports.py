"""Writes a module-definition (.def) file listing a Windows DLL's exported names, from
which zig's dlltool makes an import library:

    python pe_exports.py python3.dll > python3.def

Names are listed as functions: an import library gives each both its __imp_ pointer
(what dllimport-declared data and functions are reached through) and a thunk.
"""

import struct
import sys


def exports(data):
    """The DLL's exported names, in the export table's order."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe : pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        raise ValueError("not a 64-bit (PE32+) image")
    export_rva = struct.unpack_from("<I", data, optional + 112)[0]
    table = optional + optional_size

    def offset(rva):
        for i in range(sections):
            s = table + 40 * i
            size, address, _, raw = struct.unpack_from("<IIII", data, s + 8)
            if address <= rva < address + max(size, 1):
                return rva - address + raw
        raise ValueError(f"RVA {rva:#x} is in no section")

    directory = offset(export_rva)
    count, names_rva = struct.unpack_from("<I4xI", data, directory + 24)
    names = offset(names_rva)
    result = []
    for i in range(count):
        start = offset(struct.unpack_from("<I", data, names + 4 * i)[0])
        result.append(data[start : data.index(b"\0", start)].decode())
    return result


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    name = path.replace("\\", "/").rsplit("/", 1)[-1]
    print(f"LIBRARY {name}")
    print("EXPORTS")
    for symbol in exports(data):
        print(f"    {symbol}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
