"""Leaves a Mach-O Python extension exporting its init function and nothing else:

    python macho_exports.py MODULE

zig's linker ignores -exported_symbols_list, and the libc++ it links statically
defines the replaceable operator new and delete as weak exports. dyld coalesces
weak definitions across images: the module's own allocations would be bound to
whichever loaded image defines operator new first, and another image's could be
bound to the module's. This edits the linked module in place, so its layout and
size stay as the linker wrote them:

- the export trie keeps only the `_PyInit_*` entries;
- the weak-binding table is emptied: every entry in it must be a symbol the module
  defines itself (the exports above, and hidden weak definitions such as the type
  information of its exceptions, which dyld could otherwise bind to another image's
  export of the same name), in a slot that the rebase table fills and that already
  holds that definition's address, so each use is left bound to the module's own;
- those symbols become private in the symbol table (the indirect symbol table
  follows their new indices); the header's weak-definition flags are cleared;
- the code signature's page hashes are computed again (an ad-hoc signature, as the
  linker writes on arm64, is all there is to renew; a signature with a certificate
  is refused).

It refuses, changing nothing, whatever it does not recognise.
"""

import hashlib
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
MH_WEAKDEFINES = 0x8000
MH_BINDS_TO_WEAK = 0x10000
LC_SYMTAB = 0x2
LC_SEGMENT_64 = 0x19
LC_DYSYMTAB = 0xB
LC_CODE_SIGNATURE = 0x1D
LC_DYLD_INFO = 0x22
LC_DYLD_INFO_ONLY = 0x80000022
LC_DYLD_EXPORTS_TRIE = 0x80000033
LC_DYLD_CHAINED_FIXUPS = 0x80000034
N_EXT = 0x01
N_PEXT = 0x10
N_TYPE = 0x0E
N_SECT = 0x0E
N_STAB = 0xE0
N_WEAK_DEF = 0x0080
INDIRECT_SYMBOL_LOCAL = 0x80000000
INDIRECT_SYMBOL_ABS = 0x40000000
BIND_SYMBOL_FLAGS_NON_WEAK_DEFINITION = 0x8
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSMAGIC_BLOBWRAPPER = 0xFADE0B01
CSSLOT_CODEDIRECTORY = 0
CSSLOT_ALTERNATE_CODEDIRECTORIES = 0x1000
CSSLOT_SIGNATURESLOT = 0x10000
CS_ADHOC = 0x2
HASHES = {1: hashlib.sha1, 2: hashlib.sha256, 3: lambda b: _Truncated(hashlib.sha256(b)), 4: hashlib.sha384}


class _Truncated:
    def __init__(self, h):
        self.h = h

    def digest(self):
        return self.h.digest()[:20]


class Refused(Exception):
    pass


def _leb(data, i):
    """One LEB128 number at data[i]: its bits, how many, its last byte, the next index."""
    value = shift = 0
    while True:
        byte = data[i]
        i += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, shift, byte, i


def uleb(data, i):
    value, _, _, i = _leb(data, i)
    return value, i


def sleb(data, i):
    value, shift, byte, i = _leb(data, i)
    return (value - (1 << shift) if byte & 0x40 else value), i


def to_uleb(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def cstring(data, i):
    end = data.index(0, i)
    return data[i:end].decode(), end + 1


def trie_entries(trie):
    """{name: raw terminal bytes} of every exported symbol."""
    entries = {}

    def walk(node, prefix, depth):
        if depth > 4096:
            raise Refused("export trie too deep")
        size, i = uleb(trie, node)
        if size:
            entries[prefix] = bytes(trie[i:i + size])
        i += size
        children = trie[i]
        i += 1
        for _ in range(children):
            edge, i = cstring(trie, i)
            child, i = uleb(trie, i)
            walk(child, prefix + edge, depth + 1)

    if trie:
        walk(0, "", 0)
    return entries


def build_trie(entries):
    """A trie whose root has one edge per name, each to a terminal node."""
    names = sorted(entries)
    # The children's offsets depend on the root's length, which depends on them.
    offsets = [0] * len(names)
    while True:
        root = bytearray([0, len(names)])
        for name, offset in zip(names, offsets):
            root += name.encode() + b"\0" + to_uleb(offset)
        nodes, at = [], len(root)
        for name in names:
            info = entries[name]
            nodes.append(to_uleb(len(info)) + info + b"\0")
        placed = []
        for node in nodes:
            placed.append(at)
            at += len(node)
        if placed == offsets:
            return bytes(root) + b"".join(nodes)
        offsets = placed


def rebased_addresses(data, segments):
    addresses, seg, offset, i = set(), 0, 0, 0
    while i < len(data):
        op, imm = data[i] & 0xF0, data[i] & 0x0F
        i += 1
        if op == 0x00:
            break
        elif op == 0x10:
            pass
        elif op == 0x20:
            seg = imm
            offset, i = uleb(data, i)
        elif op == 0x30:
            step, i = uleb(data, i)
            offset += step
        elif op == 0x40:
            offset += imm * 8
        elif op in (0x50, 0x60, 0x70, 0x80):
            count, skip = imm, 0
            if op == 0x60:
                count, i = uleb(data, i)
            elif op == 0x70:
                count = 1
                skip, i = uleb(data, i)
            elif op == 0x80:
                count, i = uleb(data, i)
                skip, i = uleb(data, i)
            for _ in range(count):
                addresses.add(segments[seg][0] + offset)
                offset += 8 + skip
        else:
            raise Refused(f"rebase opcode {op:#x}")
    return addresses


def weak_bindings(data, segments):
    """[(symbol, flags, address or None, addend)] of the weak-binding table."""
    out, seg, offset, name, flags, addend, i = [], 0, 0, None, 0, 0, 0
    while i < len(data):
        op, imm = data[i] & 0xF0, data[i] & 0x0F
        i += 1
        if op == 0x00:
            break
        elif op in (0x10, 0x30, 0x50):
            pass
        elif op == 0x20:
            _, i = uleb(data, i)
        elif op == 0x40:
            flags = imm
            name, i = cstring(data, i)
            if flags & BIND_SYMBOL_FLAGS_NON_WEAK_DEFINITION:
                out.append((name, flags, None, 0))
        elif op == 0x60:
            addend, i = sleb(data, i)
        elif op == 0x70:
            seg = imm
            offset, i = uleb(data, i)
        elif op == 0x80:
            step, i = uleb(data, i)
            offset = (offset + step) & (2**64 - 1)
        elif op in (0x90, 0xA0, 0xB0, 0xC0):
            count, skip = 1, 0
            if op == 0xA0:
                skip, i = uleb(data, i)
            elif op == 0xB0:
                skip = imm * 8
            elif op == 0xC0:
                count, i = uleb(data, i)
                skip, i = uleb(data, i)
            for _ in range(count):
                out.append((name, flags, segments[seg][0] + offset, addend))
                offset = (offset + 8 + skip) & (2**64 - 1)
        else:
            raise Refused(f"bind opcode {op:#x}")
    return out


def slot_value(image, segments, address):
    """The pointer the image holds at a virtual address."""
    for vmaddr, _, fileoff, filesize in segments:
        if vmaddr <= address and address + 8 <= vmaddr + filesize:
            return struct.unpack_from("<Q", image, fileoff + address - vmaddr)[0]
    raise Refused(f"address {address:#x} in no segment's file contents")


def code_directories(image, dataoff, datasize):
    """[(offset in the image, flags, hash offset, hash size, digests)] of the signature's
    code directories, the digests those of the pages as the image now is."""
    blob = image[dataoff:dataoff + datasize]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        raise Refused("code signature is no embedded signature")
    directories = []
    for k in range(count):
        kind, offset = struct.unpack_from(">II", blob, 12 + 8 * k)
        if kind == CSSLOT_SIGNATURESLOT:
            wrapper_magic, wrapper_length = struct.unpack_from(">II", blob, offset)
            if wrapper_magic != CSMAGIC_BLOBWRAPPER or wrapper_length > 8:
                raise Refused("the module is signed with a certificate: it cannot be signed again here")
        elif kind == CSSLOT_CODEDIRECTORY or CSSLOT_ALTERNATE_CODEDIRECTORIES <= kind < CSSLOT_ALTERNATE_CODEDIRECTORIES + 5:
            at = dataoff + offset
            (magic, _, _, flags, hash_offset, _, _, slots, limit, hash_size, hash_type, _,
             page_log2) = struct.unpack_from(">IIIIIIIIIBBBB", image, at)
            if magic != CSMAGIC_CODEDIRECTORY or hash_type not in HASHES:
                raise Refused("code directory not understood")
            if limit > dataoff:
                raise Refused("the signed range covers the signature itself")
            page = 1 << page_log2 if page_log2 else limit
            if slots != (limit + page - 1) // page:
                raise Refused("code directory's page count does not match its code limit")
            digests = [HASHES[hash_type](bytes(image[k * page:min((k + 1) * page, limit)])).digest()
                       for k in range(slots)]
            if any(len(d) != hash_size for d in digests):
                raise Refused("code directory's hash size does not match its hash type")
            directories.append((at, flags, hash_offset, hash_size, digests))
    if not directories:
        raise Refused("code signature without a code directory")
    return directories


def signature_valid(image, dataoff, datasize):
    """Whether every page hash of the signature's code directories is the page's."""
    for at, _, hash_offset, size, digests in code_directories(image, dataoff, datasize):
        stored = bytes(image[at + hash_offset:at + hash_offset + size * len(digests)])
        if stored != b"".join(digests):
            return False
    return True


def resign(image, dataoff, datasize):
    """Writes the page hashes of an ad-hoc signature again."""
    for at, flags, hash_offset, size, digests in code_directories(image, dataoff, datasize):
        if not flags & CS_ADHOC:
            raise Refused("the signature is not ad hoc: it cannot be renewed here")
        image[at + hash_offset:at + hash_offset + size * len(digests)] = b"".join(digests)


def hide(image):
    """Edits the image (a bytearray) in place; returns the names no longer exported."""
    magic, _, _, _, ncmds, _, flags = struct.unpack_from("<IiiIIII", image, 0)
    if magic != MH_MAGIC_64:
        raise Refused("not a 64-bit little-endian Mach-O image")
    commands, at = {}, 32
    segments = []
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", image, at)
        if cmd == LC_SEGMENT_64:  # vmaddr, vmsize, fileoff, filesize follow the 16-byte name
            segments.append(struct.unpack_from("<QQQQ", image, at + 24))
        elif cmd in commands:
            raise Refused(f"load command {cmd:#x} twice")
        else:
            commands[cmd] = at
        at += size
    if LC_DYLD_CHAINED_FIXUPS in commands or LC_DYLD_EXPORTS_TRIE in commands:
        raise Refused("chained fixups are not handled (the module was linked for a newer macOS?)")
    info_at = commands.get(LC_DYLD_INFO_ONLY, commands.get(LC_DYLD_INFO))
    if info_at is None or LC_SYMTAB not in commands or LC_DYSYMTAB not in commands:
        raise Refused("no dyld info, symbol table or dynamic symbol table")

    (rebase_off, rebase_size, _, _, weak_off, weak_size, _, _,
     export_off, export_size) = struct.unpack_from("<10I", image, info_at + 8)
    exports = trie_entries(image[export_off:export_off + export_size])
    kept = {name: info for name, info in exports.items() if name.startswith("_PyInit_")}
    if not kept:
        raise Refused("no _PyInit_ function among the exports")
    hidden = set(exports) - set(kept)

    symoff, nsyms, stroff, _ = struct.unpack_from("<4I", image, commands[LC_SYMTAB] + 8)
    dysym = list(struct.unpack_from("<18I", image, commands[LC_DYSYMTAB] + 8))
    ilocal, nlocal, iextdef, nextdef, iundef, nundef = dysym[:6]
    if ilocal != 0 or iextdef != nlocal or iundef != iextdef + nextdef or iundef + nundef != nsyms:
        raise Refused("symbol table not ordered as locals, definitions, undefined")
    if dysym[7] or dysym[9] or dysym[11]:
        raise Refused("symbol table with a table of contents, modules or external references")

    def entry(k):
        return bytes(image[symoff + 16 * k:symoff + 16 * (k + 1)])

    def name_of(raw):
        return cstring(image, stroff + struct.unpack_from("<I", raw, 0)[0])[0]

    defined = {}  # name -> address of every symbol the module defines
    for k in range(nsyms):
        raw = entry(k)
        if not raw[4] & N_STAB and raw[4] & N_TYPE == N_SECT:
            defined[name_of(raw)] = struct.unpack_from("<Q", raw, 8)[0]
    weak = weak_bindings(image[weak_off:weak_off + weak_size], segments)
    rebased = rebased_addresses(image[rebase_off:rebase_off + rebase_size], segments)
    for name, _, address, addend in weak:
        if name not in defined:
            raise Refused(f"weak binding of {name}, which the module does not define")
        if address is None:
            continue
        if address not in rebased or slot_value(image, segments, address) != defined[name] + addend:
            raise Refused(f"weak binding of {name} at {address:#x}, a slot that does not hold the module's own")

    made_private, still_public = [], []
    for k in range(iextdef, iextdef + nextdef):
        raw = entry(k)
        (made_private if name_of(raw) in hidden else still_public).append(k)
    unlisted = hidden - {name_of(entry(k)) for k in made_private}
    if unlisted:
        raise Refused(f"exported but not defined in the symbol table: {sorted(unlisted)}")

    order = list(range(nlocal)) + made_private + still_public + list(range(iundef, nsyms))
    new_index = {old: new for new, old in enumerate(order)}
    table = []
    for old in order:
        raw = bytearray(entry(old))
        if old in made_private:
            n_type, n_desc = raw[4], struct.unpack_from("<H", raw, 6)[0]
            if n_type & N_STAB or n_type & N_TYPE != N_SECT:
                raise Refused(f"{name_of(raw)} is not a plain definition")
            raw[4] = (n_type & ~N_EXT) | N_PEXT
            struct.pack_into("<H", raw, 6, n_desc & ~N_WEAK_DEF)
        table.append(bytes(raw))
    image[symoff:symoff + 16 * nsyms] = b"".join(table)
    nmoved = len(made_private)
    dysym[1], dysym[2], dysym[3] = nlocal + nmoved, iextdef + nmoved, nextdef - nmoved
    struct.pack_into("<18I", image, commands[LC_DYSYMTAB] + 8, *dysym)
    indirect_off, nindirect = dysym[12], dysym[13]
    for k in range(nindirect):
        at = indirect_off + 4 * k
        index = struct.unpack_from("<I", image, at)[0]
        if not index & (INDIRECT_SYMBOL_LOCAL | INDIRECT_SYMBOL_ABS):
            struct.pack_into("<I", image, at, new_index[index])

    trie = build_trie(kept)
    if len(trie) > export_size:
        raise Refused("the new export trie is larger than the old")
    image[export_off:export_off + export_size] = trie + bytes(export_size - len(trie))
    image[weak_off:weak_off + weak_size] = bytes(weak_size)
    struct.pack_into("<I", image, info_at + 8 + 20, 0)  # weak_bind_size
    struct.pack_into("<I", image, info_at + 8 + 36, len(trie))  # export_size

    still_weak = any(struct.unpack_from("<H", image, symoff + 16 * new_index[k] + 6)[0] & N_WEAK_DEF
                     for k in still_public)
    flags &= ~MH_BINDS_TO_WEAK
    if not still_weak:
        flags &= ~MH_WEAKDEFINES
    struct.pack_into("<I", image, 24, flags)

    if LC_CODE_SIGNATURE in commands:
        resign(image, *struct.unpack_from("<II", image, commands[LC_CODE_SIGNATURE] + 8))
    return sorted(hidden)


def main(path):
    with open(path, "rb") as f:
        image = bytearray(f.read())
    try:
        hidden = hide(image)
    except (Refused, IndexError, KeyError, ValueError, struct.error) as e:
        sys.exit(f"macho_exports: {path}: {e}")
    with open(path, "r+b") as f:
        f.write(image)
    print(f"macho_exports: {path}: {len(hidden)} exports made private")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
