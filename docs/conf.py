"""Sphinx configuration of vorla's documentation.

The reference sections are the compiled module's own docstrings and text signatures,
read by autodoc (napoleon turns their Args/Returns/Raises sections into fields). The
figures come from the scripts in examples/, which the build runs against the installed
module every time: an example that breaks breaks the build.
"""

import pathlib
import runpy
import sys

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
from sphinx.application import Sphinx  # noqa: E402
from sphinx.pycode import ModuleAnalyzer  # noqa: E402

import vorla  # noqa: E402

HERE = pathlib.Path(__file__).parent
sys.path.insert(0, str(HERE))
from benchmark_table import rst_tables  # noqa: E402

EXAMPLES = HERE / "examples"
FIGURES = HERE / "_generated"

project = "vorla"
author = "the vorla developers"
copyright = "2026, the vorla developers"
version = release = vorla.__version__

extensions = ["sphinx.ext.autodoc", "sphinx.ext.autosummary", "sphinx.ext.napoleon"]
exclude_patterns = ["_build", "examples", "_generated"]
templates_path = ["_templates"]
html_static_path = ["_static"]
# The docstrings follow the Google style: Args, Returns, Raises, Example.
napoleon_google_docstring = True
napoleon_numpy_docstring = False
# Napoleon escapes a parameter's trailing underscore (lambda_) only under this
# setting; otherwise reStructuredText reads "lambda_" as a link and shows "lambda".
strip_signature_backslash = True
autodoc_default_options = {"members": True}
# Members in the order the classes define them (members_in_source_order, below).
autodoc_member_order = "bysource"
# Classes' docstrings carry their constructor's text signature; __new__ adds nothing.
autoclass_content = "class"
default_role = "code"

html_theme = "alabaster"
html_title = f"vorla {release}"
# The version stands beside the name at the top of the sidebar, on every page; on narrow
# windows the rest of the sidebar folds behind a "Contents" toggle (both in about.html).
html_theme_options = {
    "description": "Real-time signal processing for BCI research",
    "fixed_sidebar": True,
    "page_width": "1240px",
    "sidebar_width": "230px",
    "body_max_width": "none",
    "show_related": True,
    "show_relbar_bottom": True,
}
html_sidebars = {"**": ["about.html", "searchbox.html", "navigation.html", "relations.html"]}


def draw_figures(app: Sphinx) -> None:
    """Runs every example; each saves its figure (if it draws one) under _generated/."""
    FIGURES.mkdir(exist_ok=True)
    for script in sorted(EXAMPLES.glob("*.py")):
        saved_argv = sys.argv
        sys.argv = [str(script), str(FIGURES / f"{script.stem}.png")]
        try:
            runpy.run_path(str(script), run_name="__main__")
        finally:
            sys.argv = saved_argv
            plt.close("all")


def members_in_source_order(app: Sphinx) -> None:
    """Lists each class's members in the order the class defines them: static
    factories, methods, properties, each in its binding table's order (the order of the
    class's __dict__). Autodoc finds members through dir(), alphabetically, and orders
    them "bysource" from a source analyzer, which a compiled module lacks; this gives
    it one, written from the classes themselves (their __module__ is builtins)."""
    lines = []
    for name in vorla.__all__:
        cls = getattr(vorla, name)
        if isinstance(cls, type):
            lines.append(f"class {name}:")
            lines += [f"    def {m}(self): pass" for m in vars(cls) if not m.startswith("_")] or ["    pass"]
    analyzer = ModuleAnalyzer.for_string("\n".join(lines) + "\n", "builtins")
    analyzer.analyze()
    ModuleAnalyzer.cache["module", "builtins"] = analyzer


def write_benchmark_tables(app: Sphinx) -> None:
    """The recorded benchmark run as tables, for performance.rst to include."""
    FIGURES.mkdir(exist_ok=True)
    text = (HERE / "benchmark-results.txt").read_text(encoding="utf-8")
    (FIGURES / "benchmarks.rst").write_text(rst_tables(text), encoding="utf-8")


def setup(app: Sphinx) -> None:
    app.connect("builder-inited", draw_figures)
    app.connect("builder-inited", write_benchmark_tables)
    app.connect("builder-inited", members_in_source_order)
