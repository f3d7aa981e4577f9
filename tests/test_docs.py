"""Every export has its place in the documentation site."""

import pathlib
import re

import pytest

import vorla

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"


def test_every_export_is_documented_exactly_once():
    if not DOCS.is_dir():
        pytest.skip("the tests run outside a source checkout")
    directives = re.findall(r"^\.\. auto(?:class|function):: vorla\.(\w+)", "".join(
        p.read_text(encoding="utf-8") for p in sorted(DOCS.glob("*.rst"))), flags=re.M)
    exports = [name for name in vorla.__all__ if name != "__version__"]
    assert sorted(directives) == sorted(exports)
