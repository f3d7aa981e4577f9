"""Spatial filters and clock conversions against the NumPy expressions (and the
scalar builtin) a caller would otherwise write."""

import math

import numpy as np

import vorla


def block(seed=10, shape=(32, 64)):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def case_car():
    x = block()
    car = vorla.CAR(64)
    return ("CAR.process, (32, 64)", lambda: car.process(x),
            "x - x.mean(axis=1, keepdims=True)", lambda: x - x.mean(axis=1, keepdims=True), 0.5)


def case_laplacian():
    x = block(11)
    lap = vorla.SurfaceLaplacian.linear(64)

    def peer():
        y = x.copy()
        y[:, 1:-1] -= (x[:, :-2] + x[:, 2:]) * np.float32(0.5)
        y[:, 0] -= x[:, 1]
        y[:, -1] -= x[:, -2]
        return y

    return "SurfaceLaplacian.process, (32, 64)", lambda: lap.process(x), "numpy slices (strip)", peer, 0.5


def case_laplacian_matmul():
    x = block(12)
    lap = vorla.SurfaceLaplacian.linear(64)
    w = np.zeros((64, 64), np.float32)
    for i in range(64):
        nb = [j for j in (i - 1, i + 1) if 0 <= j < 64]
        w[nb, i] = 1.0 / len(nb)
    return ("SurfaceLaplacian.process, (32, 64) mm", lambda: lap.process(x), "x - x @ W", lambda: x - x @ w, 0.5)


def case_router():
    x = block(13)
    idx = np.random.default_rng(14).permutation(64)
    router = vorla.ChannelRouter.permute(64, idx.tolist())
    return "ChannelRouter.process, (32, 64)", lambda: router.process(x), "x[:, idx]", lambda: x[:, idx], 0.5


def case_sample_to_time():
    clock = vorla.SampleClock(1.7e9, 250.0)
    f = clock.sample_to_time
    return "SampleClock.sample_to_time", lambda: f(123456), "math.floor(x)", lambda: math.floor(2.5), 2.0


def case_drift_correct():
    drift = vorla.LinearDrift()
    for t in range(10):
        drift.add_measurement(float(t), 1e-3 + 1e-5 * t)
    f = drift.correct
    return "LinearDrift.correct", lambda: f(12.5), "math.floor(x)", lambda: math.floor(2.5), 2.0


CASES = [case_car, case_laplacian, case_laplacian_matmul, case_router, case_sample_to_time, case_drift_correct]
