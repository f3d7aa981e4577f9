"""The API summary page (docs/api.rst) lists every export exactly once, grouped by
task, so a new export fails here until it is given its place on the map."""

import pathlib
import re

import pytest

import vorla

API = pathlib.Path(__file__).resolve().parent.parent / "docs" / "api.rst"


def summarised_names():
    """The names under the page's autosummary directives, in page order."""
    names, inside = [], False
    for line in API.read_text(encoding="utf-8").splitlines():
        if line.startswith(".. autosummary::"):
            inside = True
        elif inside and line and not line[0].isspace():
            inside = False
        elif inside and (m := re.fullmatch(r"\s+vorla\.(\w+)", line)):
            names.append(m.group(1))
    return names


def test_api_summary_lists_every_export_once():
    if not API.is_file():
        pytest.skip("the tests run outside a source checkout")
    names = summarised_names()
    exports = [name for name in vorla.__all__ if name != "__version__"]
    assert [name for name in exports if name not in names] == [], "exports missing from the page"
    assert [name for name in names if name not in exports] == [], "names on the page that are not exports"
    assert sorted(set(names)) == sorted(names), "a name listed twice"
