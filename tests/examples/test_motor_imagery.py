"""examples/motor_imagery.py run as a user runs it, on a short simulated session."""

import json

import pytest

PIPELINES = {"vorla_csp", "vorla_tangent", "pyriemann_csp", "pyriemann_tangent"}


def test_decodes_the_simulated_session_and_draws_it(run_example, tmp_path):
    pytest.importorskip("sklearn")
    pytest.importorskip("pyriemann")
    pytest.importorskip("matplotlib")
    summary, figure = tmp_path / "mi.json", tmp_path / "mi.png"
    result = run_example("motor_imagery.py", "--trials", 40, "--folds", 4, "--json", summary, "--plot", figure)
    assert result.returncode == 0, result.stderr
    accuracies = json.loads(summary.read_text())
    assert set(accuracies) == PIPELINES
    assert all(accuracies[p] > 0.8 for p in PIPELINES), accuracies
    for name in ("AdaptiveCsp", "TangentSpace", "pyriemann"):
        assert name in result.stdout
    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert figure.stat().st_size > 50_000  # eight maps and a scatter, not an empty canvas
    assert sorted(p.name for p in tmp_path.iterdir()) == ["mi.json", "mi.png"]  # no partial files left


@pytest.mark.parametrize("args, message", [
    (["--trials", 3], "--trials: 3 is not in [10, 100000]"),
    (["--trials", 12, "--folds", 15], "--trials must be at least --folds (15)"),
    (["--folds", 1], "--folds: 1 is not in [2, 20]"),
    (["--filters", 5], "invalid choice"),
    (["--trials", "many"], "'many' is not an integer"),
    (["--seed", -1], "--seed: -1 is not in [0, 4294967295]"),
    (["--seed", "nan"], "'nan' is not an integer"),
    (["--json", "/nonexistent/dir/mi.json"], "no such directory"),
    (["--json", "{tmp}"], "is a directory"),
    (["--json", ""], "an empty file name"),
    (["--plot", "{tmp}/mi.xyz"], "unknown format '.xyz'"),
], ids=["few-trials", "fewer-trials-than-folds", "one-fold", "filters", "not-a-number", "negative-seed",
        "nan-seed", "no-directory", "a-directory", "empty-name", "unknown-picture-format"])
def test_bad_input_is_one_line_and_status_2(run_example, args, message, tmp_path):
    if "--plot" in args:
        pytest.importorskip("matplotlib")
    result = run_example("motor_imagery.py", *(str(a).format(tmp=tmp_path) for a in args))
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.count("\n") == 1 and message in result.stderr, result.stderr
