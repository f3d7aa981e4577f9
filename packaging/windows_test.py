"""The win_amd64 wheel run under wine, with python.org's embeddable CPython 3.11 for
Windows (packaging/windows_python.sh puts it in WINDOWS_PYTHON/python):

    python windows_test.py core WORKDIR EXE             # the C++ core tests, built for Windows
    python windows_test.py suite WORKDIR WINDOWS_PYTHON WHEEL KIT_PROBE [WORD...]
    python windows_test.py digest WORKDIR WINDOWS_PYTHON WHEEL OUT  # compare_builds.py run OUT

`suite` installs the wheel with its test extra (Windows wheels of NumPy 2.0.2, SciPy,
pytest, pyriemann, oasis-deconv: pip of the Python running this script fetches them for
win_amd64) into a fresh copy of the interpreter and runs the test suite file by file,
from a copy of the tests and of the files they read, away from the source tree (only
the files whose path contains a WORD, if any are given).

Wine is not Windows. Its C runtime lacks some functions (NumPy 2.0.2 and SciPy call
`cexp`; NumPy 2.2 and later `crealf` on import, hence the pin): a call aborts the whole
process with "unimplemented function". Such an abort is a wine gap, not a failure: the
test that was running is noted with the function it lacks, deselected, and its file run
again. Anything else that ends a run early is a failure. The summary lists every file's
counts, the wine gaps and the skipped tests with their reasons, and is written to
WORKDIR/summary.txt. Also the C library is wine's own ucrtbase, not Microsoft's: a
pass shows the module loads and computes, not that Windows gives the same last bits.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
# The tests read these beside tests/ (the docs pages, the examples, the digest script).
TREE = ("tests", "docs", "examples", "packaging", "vorla-stubs", "README.md", "pyproject.toml")
# Windows wheels of what the tests need. NumPy 2.2+ aborts on import under wine;
# colorama is pytest's dependency on Windows only, so pip does not see it from here.
PINS = ("numpy==2.0.2", "colorama")
# Far beyond any file's run under wine: a guard against a hang, not a time limit.
HANG_GUARD_S = 4 * 3600
RESTARTS = 200  # wine gaps one file may have before the rest of it counts as one
# After this many gaps in a file, a gap in a parametrised test deselects all of its
# cases at once (each gap costs a restart of the file under wine).
ONE_BY_ONE = 8

GAP = re.compile(r"unimplemented function (\S+), aborting")
STARTED = re.compile(r"^(tests/\S+::\S+)", re.M)
OUTCOME = re.compile(r" (PASSED|FAILED|SKIPPED|XFAIL|XPASS|ERROR)\b")
SUMMARY = re.compile(r"^=+ (.*\d+ \w+.*) in [\d.]+s", re.M)
SKIPPED = re.compile(r"^SKIPPED \[(\d+)\] (\S+): (.*)$", re.M)


def wine_env(workdir):
    env = dict(os.environ, WINEPREFIX=str(workdir / "prefix"), WINEDEBUG="-all",
               # No Mono or Gecko installer prompts, no debugger on a crash (the
               # abort message says what matters); no display is needed.
               WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d", PYTHONUTF8="1")
    env.pop("DISPLAY", None)
    return env


def wine(workdir, args, cwd, log=None):
    """Runs a Windows program -> (return code, its output and wine's, merged)."""
    cmd = [WINE, *map(str, args)]
    print("+", " ".join(cmd), flush=True)
    try:
        out = subprocess.run(cmd, cwd=cwd, env=wine_env(workdir), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, errors="replace", timeout=HANG_GUARD_S)
        code, text = out.returncode, out.stdout
    except subprocess.TimeoutExpired as e:
        code, text = None, (e.stdout or b"").decode(errors="replace") + "\n[hang guard: stopped]\n"
    if log is not None:
        with open(log, "a") as f:
            f.write(f"$ {' '.join(cmd)}\n{text}\n[exit {code}]\n")
    return code, text


def start_prefix(workdir):
    """Creates the wine prefix once (its first start takes a while)."""
    if not (workdir / "prefix" / "system.reg").exists():
        wine(workdir, ["wineboot", "-i"], workdir)
        wine(workdir, ["winecfg", "/v", "win10"], workdir)  # CPython 3.11 wants Windows 8.1 or later


def stop_prefix(workdir):
    """Waits for the wine server to end (it does a few seconds after its last program)."""
    subprocess.run([pathlib.Path(WINE).with_name("wineserver"), "-w"], env=wine_env(workdir), check=False)


def install(workdir, windows_python, requirements):
    """A fresh copy of the embeddable interpreter with `requirements` installed -> python.exe."""
    python = workdir / "python"
    shutil.rmtree(python, ignore_errors=True)
    shutil.copytree(pathlib.Path(windows_python) / "python", python)
    site = python / "Lib" / "site-packages"
    # Without its python311._pth (a fixed path list, without the running script's
    # directory) the embeddable build finds its path as an installed one does.
    for pth in python.glob("python3*._pth"):
        pth.unlink()
    pip = [sys.executable, "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
           "--target", str(site), "--platform", "win_amd64", "--python-version", "3.11",
           "--implementation", "cp", "--abi", "cp311", "--abi", "abi3", "--abi", "none",
           "--only-binary", ":all:", *requirements]
    print("+", " ".join(pip), flush=True)
    subprocess.run(pip, check=True)
    return python / "python.exe", site


def wheel_requirement(wheel, extra=None):
    wheel = pathlib.Path(wheel).resolve()
    return f"vorla{f'[{extra}]' if extra else ''} @ {wheel.as_uri()}"


class FileResult:
    def __init__(self, name):
        self.name = name
        self.summary = ""  # pytest's last line, of the run that went through
        self.gaps = []  # (test, the function wine lacks)
        self.skips = []  # (count, where, reason)
        self.broken = None  # why the file is a failure, if it is
        self.seconds = 0.0


def run_file(workdir, python, run, test, log):
    """Runs one test file to its end, deselecting the tests wine cannot run."""
    result = FileResult(test)
    start = time.monotonic()
    deselect = []
    for _ in range(RESTARTS):
        args = [python, "-u", "-m", "pytest", "-v", "-rs", "-p", "no:cacheprovider", test]
        for nodeid in deselect:
            args += ["--deselect", nodeid]
        code, text = wine(workdir, args, run, log)
        gap = GAP.search(text)
        if gap:
            unfinished = [m.group(1) for m in STARTED.finditer(text)
                          if not OUTCOME.search(text[m.end():text.find("\n", m.end())])]
            if not unfinished:
                result.gaps.append((f"{test} (all of it, while collecting)", gap.group(1)))
                break
            test_id = unfinished[-1]
            if len(result.gaps) >= ONE_BY_ONE and "[" in test_id:
                test_id = test_id.split("[", 1)[0] + "["  # --deselect takes a prefix
                result.gaps.append((test_id + "...] (the cases not yet run)", gap.group(1)))
            else:
                result.gaps.append((test_id, gap.group(1)))
            deselect.append(test_id)
            continue
        summary = SUMMARY.findall(text)
        result.summary = summary[-1] if summary else ""
        result.skips = [(int(n), where, why) for n, where, why in SKIPPED.findall(text)]
        # 0: all passed; 5: nothing left to run (every test a wine gap).
        if code not in (0, 5):
            result.broken = f"exit {code}" + ("" if summary else " without a pytest summary")
        break
    else:
        result.broken = f"more than {RESTARTS} wine gaps"
    result.seconds = time.monotonic() - start
    return result


def suite(workdir, windows_python, wheel, probe, *only):
    workdir = pathlib.Path(workdir).resolve()
    workdir.mkdir(parents=True, exist_ok=True)
    start_prefix(workdir)
    python, site = install(workdir, windows_python, [wheel_requirement(wheel, "test"), *PINS])
    shutil.copy2(probe, site / pathlib.Path(probe).name)
    run = workdir / "run"
    shutil.rmtree(run, ignore_errors=True)
    for item in TREE:
        source = ROOT / item
        if source.is_dir():
            shutil.copytree(source, run / item, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copy2(source, run / item)
    log = workdir / "pytest.log"
    log.unlink(missing_ok=True)
    code, text = wine(workdir, [python, "-c", "import sys, numpy, vorla; print(sys.version, numpy.__version__, vorla.__file__)"],
                      run, log)
    print(text, end="")
    if code != 0:
        sys.exit("windows_test: vorla does not import under wine")
    tests = sorted(p.relative_to(run).as_posix() for p in (run / "tests").rglob("test_*.py"))
    if only:
        tests = [t for t in tests if any(word in t for word in only)]
    results = []
    for test in tests:
        r = run_file(workdir, python, run, test, log)
        print(f"{test}: {r.summary or '-'}{', ' + str(len(r.gaps)) + ' wine gaps' if r.gaps else ''}"
              f"{', FAILED: ' + r.broken if r.broken else ''} ({r.seconds:.0f} s)", flush=True)
        results.append(r)
    report = summarise(results)
    (workdir / "summary.txt").write_text(report)
    print("\n" + report, end="")
    stop_prefix(workdir)
    sys.exit(1 if any(r.broken for r in results) else 0)


def summarise(results):
    lines = ["Test files under wine (pytest's summary of the run without the wine gaps):"]
    for r in results:
        lines.append(f"  {r.name}: {r.summary or '-'} ({r.seconds:.0f} s)"
                     + (f"  FAILED: {r.broken}" if r.broken else ""))
    totals = {}
    for r in results:
        for count, word in re.findall(r"(\d+) (\w+)", r.summary):
            totals[word] = totals.get(word, 0) + int(count)
    gaps = [g for r in results for g in r.gaps]
    lines.append("Total: " + ", ".join(f"{n} {w}" for w, n in totals.items())
                 + f", {len(gaps)} wine gaps, {sum(r.seconds for r in results):.0f} s")
    lines.append("Wine gaps (the test, the function wine's C runtime lacks):")
    lines += [f"  {test}: {function}" for test, function in gaps] or ["  none"]
    lines.append("Skipped (count, where, reason):")
    lines += [f"  {n} {where}: {why}" for r in results for n, where, why in r.skips] or ["  none"]
    failed = [r.name for r in results if r.broken]
    lines.append(f"Failed files: {', '.join(failed) if failed else 'none'}")
    return "\n".join(lines) + "\n"


def core(workdir, exe):
    workdir = pathlib.Path(workdir).resolve()
    workdir.mkdir(parents=True, exist_ok=True)
    start_prefix(workdir)
    code, text = wine(workdir, [pathlib.Path(exe).resolve()], workdir)
    print(text, end="")
    if GAP.search(text):
        print(f"windows_test: the core tests need {GAP.search(text).group(1)}, which wine lacks")
    stop_prefix(workdir)
    sys.exit(0 if code == 0 else 1)


def digest(workdir, windows_python, wheel, out):
    workdir = pathlib.Path(workdir).resolve()
    workdir.mkdir(parents=True, exist_ok=True)
    start_prefix(workdir)
    python, _ = install(workdir, windows_python, [wheel_requirement(wheel), *PINS])
    # A path from / is a path on wine's drive Z:, the host's root.
    code, text = wine(workdir, [python, HERE / "compare_builds.py", "run", pathlib.Path(out).resolve()], workdir)
    print(text, end="")
    stop_prefix(workdir)
    sys.exit(0 if code == 0 else 1)


if __name__ == "__main__":
    commands = {"core": (core, 2), "suite": (suite, 4), "digest": (digest, 4)}
    if (len(sys.argv) < 2 or sys.argv[1] not in commands or len(sys.argv) < 2 + commands[sys.argv[1]][1]
            or (sys.argv[1] != "suite" and len(sys.argv) > 2 + commands[sys.argv[1]][1])):
        sys.exit(__doc__)
    commands[sys.argv[1]][0](*sys.argv[2:])
