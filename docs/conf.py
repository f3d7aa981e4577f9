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

import vorla  # noqa: E402

HERE = pathlib.Path(__file__).parent
EXAMPLES = HERE / "examples"
FIGURES = HERE / "_generated"

project = "vorla"
author = "the vorla developers"
copyright = "2026, the vorla developers"
version = release = vorla.__version__

extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon"]
exclude_patterns = ["_build", "examples", "_generated"]
# The docstrings follow the Google style: Args, Returns, Raises, Example.
napoleon_google_docstring = True
napoleon_numpy_docstring = False
# Napoleon escapes a parameter's trailing underscore (lambda_) only under this
# setting; otherwise reStructuredText reads "lambda_" as a link and shows "lambda".
strip_signature_backslash = True
autodoc_default_options = {"members": True}
# Classes' docstrings carry their constructor's text signature; __new__ adds nothing.
autoclass_content = "class"
default_role = "code"

html_theme = "alabaster"
html_title = f"vorla {release}"
html_theme_options = {
    "description": "Real-time signal processing for BCI research",
    "fixed_sidebar": True,
    "page_width": "1240px",
    "sidebar_width": "230px",
    "body_max_width": "none",
}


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


def setup(app: Sphinx) -> None:
    app.connect("builder-inited", draw_figures)
