"""Pipeline: chaining vorla and Python stages, the copies it hands out and takes back,
stage failures, reset, re-entrant stages and garbage collection of cycles."""

import gc
import inspect
import sys
import weakref

import numpy as np
import pytest

from streaming import assert_identical
import vorla
from vorla import Decimator, Interpolator, Pipeline, ThresholdDetector

F32 = np.float32


class Scale:
    def __init__(self, factor):
        self.factor = F32(factor)
        self.resets = 0
        self.seen = []

    def process(self, x):
        self.seen.append(x)
        return x * self.factor

    def reset(self):
        self.resets += 1


class Returns:
    def __init__(self, value):
        self.value = value

    def process(self, x):
        return self.value(x) if callable(self.value) else self.value


class Raises:
    def __init__(self, exc):
        self.exc = exc
        self.calls = 0

    def process(self, x):
        self.calls += 1
        raise self.exc

    def reset(self):
        self.calls += 1
        raise self.exc


def block(rows=6, channels=3):
    return np.arange(rows * channels, dtype=F32).reshape(rows, channels)


# ---- chaining ----

def test_stages_run_in_order_on_fresh_copies():
    a, b = Scale(2), Scale(3)
    x = block()
    out = Pipeline([a, b]).process(x)
    assert_identical(out, x * 6)
    for stage in (a, b):
        (given,) = stage.seen
        assert given.dtype == F32 and given.flags.c_contiguous and given.flags.writeable and given.flags.owndata
    assert a.seen[0] is not x and not np.shares_memory(a.seen[0], x)
    assert out.flags.c_contiguous and out.flags.owndata


def test_a_stage_may_keep_and_modify_its_array():
    kept = []

    def keep(x):
        kept.append(x)
        return x

    x = block()
    out = Pipeline([Returns(keep)]).process(x)
    kept[0][:] = -1  # the stage owns that array; the pipeline's result is a copy
    assert_identical(out, x)


def test_channel_count_may_change_between_stages():
    seen = []

    def three(x):
        return np.ascontiguousarray(x[:, :3])

    def record(x):
        seen.append(x.shape)
        return x

    x = np.arange(40, dtype=F32).reshape(5, 8)
    out = Pipeline([Returns(three), Returns(record)]).process(x)
    assert seen == [(5, 3)]
    assert_identical(out, x[:, :3])


def test_vorla_stages_mix_with_python_ones(rng):
    x = rng.standard_normal((16, 4)).astype(F32)
    up = Interpolator(1, 4, "linear")
    d = Decimator(1, 4)
    out = Pipeline([Scale(2), up, d, Scale(0.5)]).process(x)
    assert_identical(out, Decimator(1, 4).process(Interpolator(1, 4).process(x * F32(2))) * F32(0.5))


@pytest.mark.parametrize(
    "layout",
    [np.asfortranarray, lambda x: x[::-1].copy()[::-1], lambda x: np.repeat(x, 2, axis=1)[:, ::2]],
    ids=["fortran", "reversed", "column-step"],
)
def test_any_input_and_result_layout(layout):
    x = block(5, 4)
    assert_identical(Pipeline([Scale(1)]).process(layout(x)), x)
    assert_identical(Pipeline([Returns(lambda a: layout(a))]).process(x), x)


def test_empty_blocks_flow_through():
    out = Pipeline([Scale(2), Scale(3)]).process(np.zeros((0, 3), F32))
    assert out.shape == (0, 3) and out.dtype == F32


# ---- failures ----

@pytest.mark.parametrize(
    "exc, text",
    [
        (ValueError("boom"), "ValueError: boom"),
        (KeyError("k"), "KeyError: 'k'"),
        (ZeroDivisionError(), "ZeroDivisionError: "),
        (RuntimeError("Already borrowed"), "RuntimeError: Already borrowed"),
    ],
)
def test_stage_exceptions_become_value_errors(exc, text):
    later = Scale(1)
    with pytest.raises(ValueError) as e:
        Pipeline([Scale(1), Raises(exc), later]).process(block())
    assert str(e.value) == f"Pipeline stage 1 failed: {text}"
    assert type(e.value) is ValueError and e.value.__cause__ is None
    assert later.seen == []  # the pass stops at the failing stage


def test_first_stage_failure_names_index_zero():
    with pytest.raises(ValueError) as e:
        Pipeline([Raises(ValueError("boom"))]).process(block())
    assert str(e.value) == "Pipeline stage 0 failed: ValueError: boom"


def test_missing_process_and_vorla_errors_surface_as_stage_failures():
    with pytest.raises(ValueError) as e:
        Pipeline([Scale(1), object()]).process(block())
    assert str(e.value) == "Pipeline stage 1 failed: AttributeError: 'object' object has no attribute 'process'"
    with pytest.raises(ValueError) as e:
        Pipeline([Decimator(1, 5)]).process(block(4, 3))
    assert str(e.value) == ("Pipeline stage 0 failed: ValueError: Channel count mismatch: "
                            "Decimator configured for 5 channels, got 3")


def test_unprintable_exception():
    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(ValueError) as e:
        Pipeline([Raises(Unprintable())]).process(block())
    assert str(e.value) == "Pipeline stage 0 failed: Unprintable: <exception str() failed>"


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()],
                         ids=["KeyboardInterrupt", "SystemExit", "GeneratorExit"])
def test_base_exceptions_propagate_unchanged(exc):
    stage = Raises(exc)
    with pytest.raises(type(exc)) as e:
        Pipeline([stage]).process(block())
    assert e.value is exc
    stage.calls = 0
    with pytest.raises(type(exc)) as e:
        Pipeline([stage, Scale(1)]).reset()
    assert e.value is exc


@pytest.mark.parametrize(
    "result, error",
    [
        ([[1.0]], "TypeError: 'list' object cannot be converted to '2-D float32 array'"),
        (np.zeros((6, 3)), "TypeError: 'ndarray' object cannot be converted to '2-D float32 array'"),
        (np.zeros(6, F32), "TypeError: 'ndarray' object cannot be converted to '2-D float32 array'"),
        (None, "TypeError: 'NoneType' object cannot be converted to '2-D float32 array'"),
    ],
    ids=["list", "float64", "one-dim", "none"],
)
def test_result_that_is_not_a_2d_float32_array(result, error):
    with pytest.raises(ValueError) as e:
        Pipeline([Scale(1), Returns(result)]).process(block())
    assert str(e.value) == f"Pipeline stage 1 did not return a 2D float32 array: {error}"


def test_changing_the_sample_count_is_refused():
    with pytest.raises(ValueError) as e:
        Pipeline([Scale(1), Decimator(2, 3)]).process(block(6, 3))
    assert str(e.value) == "Pipeline stage 1 changed sample count: expected 6, got 3"
    with pytest.raises(ValueError) as e:
        Pipeline([Interpolator(2, 3)]).process(block(6, 3))
    assert str(e.value) == "Pipeline stage 0 changed sample count: expected 6, got 12"


# ---- reset ----

def test_reset_reaches_every_stage_and_skips_failures():
    a, c = Scale(1), Scale(1)
    failing = Raises(ValueError("no"))
    assert Pipeline([a, object(), failing, c]).reset() is None
    assert a.resets == 1 and c.resets == 1 and failing.calls == 1


def test_reset_restores_vorla_stages():
    up = Interpolator(1, 3, "linear")
    pipe = Pipeline([up])
    x = block()
    first = pipe.process(x)
    pipe.reset()
    assert_identical(pipe.process(x), first)


# ---- re-entrancy ----

def test_stage_may_query_and_reset_its_own_pipeline():
    seen = []

    class Curious:
        def process(self, x):
            seen.append((pipe.n_stages, len(pipe), repr(pipe)))
            pipe.reset()
            return x

        def reset(self):
            seen.append("reset")

    pipe = Pipeline([Curious(), Scale(1)])
    assert_identical(pipe.process(block()), block())
    assert seen == [(2, 2, "Pipeline(n_stages=2)"), "reset"]


def test_stage_may_run_its_own_pipeline_again():
    depth = []

    class Nested:
        def process(self, x):
            depth.append(len(depth))
            if len(depth) < 3:
                return pipe.process(x) + F32(1)
            return x

    pipe = Pipeline([Nested()])
    assert_identical(pipe.process(block()), block() + F32(2))


def test_unbounded_recursion_is_an_ordinary_error():
    class Forever:
        def process(self, x):
            return pipe.process(x)

    pipe = Pipeline([Forever()])
    with pytest.raises((ValueError, RecursionError)):
        pipe.process(block(1, 1))
    assert_identical(Pipeline([Scale(1)]).process(block()), block())


def test_stage_holding_a_vorla_object_exclusively_reports_the_borrow():
    det = ThresholdDetector(3, 0.5, 0)

    class Inner:
        def process(self, x):
            return det.process(x)  # returns a list: refused as a result

    with pytest.raises(ValueError, match="^Pipeline stage 0 did not return a 2D float32 array: TypeError: 'list'"):
        Pipeline([Inner()]).process(block())


# ---- construction ----

def test_construction():
    stages = [Scale(1), Scale(2)]
    pipe = Pipeline(stages)
    stages.append(Scale(3))  # the pipeline keeps its own list
    assert len(pipe) == 2 and pipe.n_stages == 2
    assert repr(pipe) == "Pipeline(n_stages=2)"
    assert Pipeline((Scale(1),)).n_stages == 1
    assert Pipeline(processors=[Scale(1)]).n_stages == 1


@pytest.mark.parametrize(
    "value, exc, text",
    [
        ([], ValueError, "Pipeline requires at least one processor"),
        ((), ValueError, "Pipeline requires at least one processor"),
        ("ab", TypeError, "argument 'processors': a 'str' cannot be taken as a sequence of values"),
        (5, TypeError, "argument 'processors': 'int' object cannot be converted to 'Sequence'"),
        ({1: 2}, TypeError, "argument 'processors': 'dict' object cannot be converted to 'Sequence'"),
        (iter([1]), TypeError, "argument 'processors': 'list_iterator' object cannot be converted to 'Sequence'"),
    ],
    ids=["empty-list", "empty-tuple", "str", "int", "dict", "iterator"],
)
def test_construction_refusals(value, exc, text):
    with pytest.raises(exc) as e:
        Pipeline(value)
    assert str(e.value) == text


def test_too_many_processors_refused_before_any_is_read():
    class Huge:
        def __len__(self):
            return 2**20 + 1

        def __getitem__(self, i):
            raise AssertionError("read an item")

    with pytest.raises(ValueError) as e:
        Pipeline(Huge())
    assert str(e.value) == "processors must have at most 1048576 elements"


def test_sequence_that_shrinks_while_read():
    class Shrinking:
        def __len__(self):
            return 3

        def __getitem__(self, i):
            if i >= 1:
                raise IndexError("gone")
            return Scale(1)

    with pytest.raises(IndexError):
        Pipeline(Shrinking())


def test_signature_and_docs():
    assert str(inspect.signature(Pipeline)) == "(processors)"
    assert Pipeline.n_stages.__doc__ == "Get the number of stages in the pipeline."
    assert ".reset()" in Pipeline.reset.__doc__
    assert "channels" in Pipeline.__doc__ and "ValueError" in Pipeline.process.__doc__


# ---- garbage collection ----

def test_cycle_through_a_stage_is_collected():
    class BackRef:
        def __init__(self):
            self.pipe = None

        def process(self, x):
            return x

    stage = BackRef()
    pipe = Pipeline([stage])
    stage.pipe = pipe
    alive = weakref.ref(stage)
    del stage, pipe
    gc.collect()
    assert alive() is None


def test_stage_references_are_released():
    stage = Scale(1)
    before = sys.getrefcount(stage)
    pipe = Pipeline([stage, stage])
    assert sys.getrefcount(stage) == before + 2
    pipe.process(block())
    pipe.reset()
    assert sys.getrefcount(stage) == before + 2
    del pipe
    assert sys.getrefcount(stage) == before


def test_pipeline_is_tracked_by_the_collector():
    pipe = Pipeline([Scale(1)])
    assert gc.is_tracked(pipe)
    stage = Scale(1)
    p2 = Pipeline([stage])
    assert p2 in gc.get_referrers(stage)


def test_collection_while_a_stage_runs():
    class Collector:
        def process(self, x):
            gc.collect()
            return x

    for _ in range(3):
        assert_identical(Pipeline([Collector(), Scale(1)]).process(block()), block())


def test_module_registration_order():
    names = vorla.__all__
    assert names.index("Pipeline") < names.index("OnlineStats")
    assert names.index("ZeroCrossingDetector") < names.index("Decimator") < names.index("Interpolator")
