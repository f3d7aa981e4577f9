"""Static checks of every wheel's extension module, on the machine that built them:

    python wheel_check.py STABLE_ABI_DLL WHEEL...

- the module exports PyInit_vorla and nothing else (no C++ runtime symbol that
  another module's could interpose on, or be interposed by);
- every Python symbol it imports is in CPython 3.11's stable ABI: the names that
  STABLE_ABI_DLL, python.org's python3.dll of CPython 3.11, exports;
- Linux: nothing newer than glibc 2.17 is asked for (manylinux2014);
- macOS: minimum OS 11.0; no weak definition or weak binding left (dyld would
  coalesce them with other images'); arm64 carries an ad-hoc code signature whose
  page hashes are the module's (arm64 macOS runs no unsigned code);
- Windows: Python comes from python3.dll only, not a version's own python3X.dll;
- the mathematical functions results depend on come from the library chosen for
  each platform (MATHS below), and the table of where each came from is printed.

LIEF reads the three binary formats.
"""

import re
import sys
import zipfile

import lief

from macho_exports import CS_ADHOC, Refused, code_directories, signature_valid
from pe_exports import exports as dll_exports

# sincos and sincosf: clang joins a sin and a cos of one argument into one call
# (__sincos_stret and __sincosf_stret on macOS).
MATHS = ("exp", "expf", "log", "logf", "cos", "sin", "sincos", "sincosf", "__sincos_stret", "__sincosf_stret",
         "tan", "pow", "atan2f")

# Where each platform's wheel takes its mathematical functions from: the system's C
# library, as the GCC build does on Linux, never the copies zig's compiler_rt brings
# (those made a Linux wheel's outputs differ from GCC's in the last bit). None means
# the module does not use that function on the platform.
MATHS_FROM = {
    "linux": "libm.so.6",  # glibc's libm
    "windows": "api-ms-win-crt-math-l1-1-0.dll",  # the Universal C Runtime
    "macos": "/usr/lib/libSystem.B.dylib",  # Apple's libm inside libSystem
}
# On Windows zig's compiler_rt copies of these are linked in, deliberately kept: the
# module computes them with the same code on every Windows and under wine (whose C
# runtime is not Microsoft's), so a run under wine checks the bits Windows gives. The
# others of MATHS (pow, atan2f) come from the UCRT.
BUNDLED_ON_WINDOWS = ("exp", "expf", "log", "logf", "cos", "sin", "sincos", "sincosf", "tan")


class Report:
    def __init__(self, wheel):
        self.wheel = wheel
        self.problems = []
        self.maths = {}

    def require(self, ok, message):
        if not ok:
            self.problems.append(message)


def module_of(wheel, workdir="/tmp"):
    with zipfile.ZipFile(wheel) as z:
        names = [n for n in z.namelist() if re.fullmatch(r"vorla(\.[^/]*)?\.(so|pyd)", n)]
        if len(names) != 1:
            raise SystemExit(f"{wheel}: expected one extension module, found {names}")
        return names[0], z.read(names[0])


def check_elf(binary, stable, r):
    exported = sorted(s.name for s in binary.exported_symbols)
    r.require(exported == ["PyInit_vorla"], f"exports {exported}")
    for s in binary.imported_symbols:
        version = s.symbol_version.symbol_version_auxiliary if s.has_version else None
        tag = version.name if version is not None else ""
        if tag.startswith("GLIBC_"):
            numbers = tuple(int(p) for p in tag[len("GLIBC_"):].split("."))
            r.require(numbers <= (2, 17), f"{s.name} needs {tag}")
        elif s.name.startswith(("Py", "_Py")):
            r.require(s.name in stable, f"imports {s.name}, not in the 3.11 stable ABI")
        else:
            r.require(tag != "" or s.binding == lief.ELF.Symbol.BINDING.WEAK, f"imports unversioned {s.name}")
    library = {}  # version index -> the library that defines that version
    for req in binary.symbols_version_requirement:
        for aux in req.get_auxiliary_symbols():
            library[aux.other] = req.name
    defined = {s.name for s in binary.symbols if s.shndx != 0}
    for name in MATHS:
        imported = [s for s in binary.imported_symbols if s.name == name]
        if name in defined:
            r.maths[name] = "bundled in the module"
        elif imported:
            s = imported[0]
            tag = s.symbol_version.symbol_version_auxiliary.name if s.has_version else "?"
            where = library.get(s.symbol_version.value & 0x7FFF, "?") if s.has_version else "?"
            r.maths[name] = f"{where} ({tag})"
        else:
            r.maths[name] = None
        if r.maths[name] is not None:
            r.require(r.maths[name].startswith(MATHS_FROM["linux"]), f"{name} from {r.maths[name]}")


def check_pe(binary, stable, r):
    exported = sorted(f.name for f in binary.get_export().entries) if binary.has_exports else []
    r.require(exported == ["PyInit_vorla"], f"exports {exported}")
    source = {}
    for imp in binary.imports:
        dll = imp.name.lower()
        for entry in imp.entries:
            source[entry.name] = dll
            if dll.startswith("python"):
                r.require(dll == "python3.dll", f"imports {entry.name} from {dll}")
                r.require(entry.name in stable, f"imports {entry.name}, not in the 3.11 stable ABI")
    r.require(not any(d.startswith("python3") and d != "python3.dll" for d in source.values()),
              "links a version's own python3X.dll")
    names = {s.name for s in binary.symbols} if binary.symbols else set()
    for name in MATHS:
        if name in source:
            r.maths[name] = source[name]
        elif name in names:
            r.maths[name] = "bundled in the module"
        elif not names:
            # A linked PE keeps no symbol table: what it does not import it either
            # does not use or has compiled in.
            r.maths[name] = "not imported: bundled where used (zig's compiler_rt)"
        else:
            r.maths[name] = None
        if name in BUNDLED_ON_WINDOWS:
            r.require(name not in source, f"{name} from {source.get(name)}, not the module's own")
        elif name in source:
            r.require(source[name] in (MATHS_FROM["windows"], "ucrtbase.dll"), f"{name} from {source[name]}")


def check_macho(binary, image, stable, r, arm64):
    exported = sorted(s.name for s in binary.exported_symbols)
    r.require(exported == ["_PyInit_vorla"], f"exports {exported}")
    minos = binary.build_version.minos if binary.has_build_version else None
    if minos is None and binary.has_version_min:
        minos = binary.version_min.version
    r.require(list(minos)[:2] == [11, 0], f"minimum macOS {minos}")
    flags = binary.header.flags
    for flag in (lief.MachO.Header.FLAGS.WEAK_DEFINES, lief.MachO.Header.FLAGS.BINDS_TO_WEAK):
        r.require(not flags & flag.value, f"header flag {flag.name}")
    if binary.has_dyld_info:
        weak = [b.symbol.name for b in binary.dyld_info.bindings
                if b.binding_class == lief.MachO.DyldBindingInfo.CLASS.WEAK and b.has_symbol]
        r.require(not weak, f"weak bindings {weak}")
    adhoc = False
    if binary.has_code_signature:
        where = (binary.code_signature.data_offset, binary.code_signature.data_size)
        try:
            r.require(signature_valid(image, *where), "code signature's page hashes are not the module's")
            adhoc = all(flags & CS_ADHOC for _, flags, *_ in code_directories(image, *where))
        except Refused as e:
            r.require(False, f"code signature: {e}")
    if arm64:
        r.require(adhoc, "arm64 module without an ad-hoc signature")
    for s in binary.imported_symbols:
        name = s.name[1:] if s.name.startswith("_") else s.name
        if name.startswith(("Py", "_Py")):
            r.require(name in stable, f"imports {name}, not in the 3.11 stable ABI")
    defined = {s.name for s in binary.symbols if not s.is_external or s.has_export_info}
    imported = {s.name: s for s in binary.imported_symbols}
    for name in MATHS:
        s = imported.get("_" + name)
        if s is not None:
            library = s.binding_info.library.name if s.has_binding_info and s.binding_info.has_library else "?"
            r.maths[name] = library
        elif "_" + name in defined or any(x.name == "_" + name for x in binary.symbols):
            r.maths[name] = "bundled in the module"
        else:
            r.maths[name] = None
        if r.maths[name] is not None:
            r.require(r.maths[name] == MATHS_FROM["macos"], f"{name} from {r.maths[name]}")


def main(dll, wheels):
    lief.logging.disable()  # its notes on parsing are no finding of this check
    with open(dll, "rb") as f:
        stable = set(dll_exports(f.read()))
    failed = False
    for wheel in wheels:
        r = Report(wheel)
        name, data = module_of(wheel)
        binary = lief.parse(list(data))
        if isinstance(binary, lief.ELF.Binary):
            check_elf(binary, stable, r)
            platform = "linux"
        elif isinstance(binary, lief.PE.Binary):
            check_pe(binary, stable, r)
            platform = "windows"
        elif isinstance(binary, lief.MachO.Binary):
            arm64 = binary.header.cpu_type == lief.MachO.Header.CPU_TYPE.ARM64
            check_macho(binary, data, stable, r, arm64)
            platform = "macos"
        else:
            raise SystemExit(f"{wheel}: {name} is no format this check reads")
        print(f"{wheel.rsplit('/', 1)[-1]}: {name}, {'ok' if not r.problems else 'FAILED'}")
        for problem in r.problems:
            print(f"    {problem}")
        for fn, where in r.maths.items():
            print(f"    {fn:15} {where if where else 'not used'}")
        failed |= bool(r.problems)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2:])
