"""Every `>>>` example in the module's docstrings runs, as a reader would paste it.

The examples are collected by walking `vorla.__all__` and each class's own members
(pytest's --doctest-modules misses most of them: the classes report `builtins` as
their module). Each docstring runs on its own with only `np` and `vorla` defined, so
every example builds what it uses.
"""

import doctest

import numpy as np
import pytest

import vorla


def docstrings():
    """(name, docstring) of the module, each export and each class's members, in order."""
    found = [("vorla", vorla.__doc__)]
    for name in vorla.__all__:
        export = getattr(vorla, name)
        if isinstance(export, str):
            continue
        found.append((name, export.__doc__))
        if isinstance(export, type):
            for member, value in vars(export).items():
                if not member.startswith("_"):
                    found.append((f"{name}.{member}", getattr(value, "__doc__", None)))
    return found


def examples():
    parser = doctest.DocTestParser()
    return {name: parser.get_doctest(doc, {}, name, None, 0)
            for name, doc in docstrings() if doc and ">>>" in doc}


EXAMPLES = examples()


def test_examples_are_found():
    # The walk reaches the classes' members, not only the module level.
    assert any("." in name for name in EXAMPLES)


@pytest.mark.parametrize("name", list(EXAMPLES))
def test_docstring_example_runs(name):
    test = EXAMPLES[name]
    test.globs = {"np": np, "vorla": vorla}
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test, out=report.append, clear_globs=True)
    failures = runner.summarize(verbose=False).failed
    assert failures == 0, "".join(report)

