"""Every Python code block of every documentation page runs.

A page's blocks run in page order in one namespace of their own, as a reader
working down the page would run them: a block may use what an earlier block on the
same page defined, never what the page does not show. `literalinclude` blocks are
cut exactly as Sphinx cuts them (its own reader, with the same options), so a
`:start-after:`/`:end-before:` pair that drops a definition fails here.
"""

import linecache
import pathlib
import re
import types

import pytest

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"
PAGES = sorted(DOCS.rglob("*.rst")) if DOCS.is_dir() else []

DIRECTIVE = re.compile(r"^(?P<indent>\s*)\.\. (?P<name>code-block|code|sourcecode|literalinclude)::\s*(?P<arg>\S*)\s*$")
OPTION = re.compile(r"^:(?P<key>[\w-]+):\s*(?P<value>.*)$")
NUMERIC = {"dedent", "lineno-start", "tab-width"}


def blocks(page):
    """(line number, source) of each Python block of a page, in order."""
    lines = page.read_text(encoding="utf-8").splitlines()
    found = []
    i = 0
    while i < len(lines):
        match = DIRECTIVE.match(lines[i])
        i += 1
        if not match:
            continue
        start = i
        indent = len(match["indent"])
        body = []
        while i < len(lines) and (not lines[i].strip() or len(lines[i]) - len(lines[i].lstrip()) > indent):
            body.append(lines[i])
            i += 1
        options = {}
        while body and OPTION.match(body[0].strip()):
            option = OPTION.match(body.pop(0).strip())
            value = option["value"]
            options[option["key"]] = int(value) if option["key"] in NUMERIC else value
        content = body
        if match["name"] == "literalinclude":
            language = options.get("language", "python" if match["arg"].endswith(".py") else "")
            if language != "python":
                continue
            text = include(page.parent / match["arg"], options)
            whole = (page.parent / match["arg"]).read_text(encoding="utf-8")
            before = whole[: whole.find(text)].rstrip("\n").rpartition("\n")[2]
            # A cut inside a comment shows its tail as if it were a comment of its own.
            assert not (text.lstrip().startswith("#") and before.lstrip().startswith("#")), (
                f"{page.name}:{start}: the block starts in the middle of the comment {before.strip()!r}")
            found.append((start, text))
        elif match["arg"] in ("python", "python3", "py"):
            width = min(len(line) - len(line.lstrip()) for line in content if line.strip())
            found.append((start, "\n".join(line[width:] for line in content).rstrip() + "\n"))
    return found


def include(path, options):
    """The text Sphinx shows for a literalinclude of `path` with these options."""
    from sphinx.directives.code import LiteralIncludeReader

    config = types.SimpleNamespace(source_encoding="utf-8-sig")
    text, _ = LiteralIncludeReader(path, options, config).read()
    return text


def test_pages_have_code():
    if not PAGES:
        pytest.skip("the tests run outside a source checkout")
    pytest.importorskip("sphinx")  # reads the pages; the sanitizer build installs only the test extra
    assert any(blocks(page) for page in PAGES)


@pytest.mark.parametrize("page", PAGES, ids=[str(p.relative_to(DOCS)) for p in PAGES])
def test_page_code_runs(page, tmp_path, monkeypatch):
    pytest.importorskip("sphinx")
    pytest.importorskip("matplotlib")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MPLBACKEND", "Agg")
    namespace = {"__name__": "__docs__"}
    for line, source in blocks(page):
        name = f"{page.relative_to(DOCS)}, block at line {line}"
        # Tracebacks then quote the block's own lines.
        linecache.cache[name] = (len(source), None, source.splitlines(True), name)
        code = compile(source, name, "exec")
        exec(code, namespace)
