"""Two-class motor imagery decoded with vorla's covariance methods, beside pyriemann.

Imagining a movement of one hand weakens the mu (8-13 Hz) and beta (14-30 Hz)
rhythms over the opposite hemisphere's motor cortex. Band power over C3 and C4
therefore tells a left-hand trial from a right-hand one, and the covariance of a
band-passed trial carries that power. This example simulates a calibration
session of cued left/right imagery over 16 sensorimotor channels at 250 Hz,
band-passes the stream (SosFilter, every channel in one call) block by block as
an amplifier would deliver it, cuts one epoch per trial and decodes the class two
ways:

  - AdaptiveCsp, trained trial by trial as the trials arrive, then the
    log-variance of each spatial filter's output;
  - each epoch's Ledoit-Wolf shrunk covariance (vorla.covariance, one call per
    epoch) projected by TangentSpace at the Riemannian mean of the training
    covariances (vorla.riemannian_mean, one call), every fold's test trials
    mapped in one call (transform_many).

Both feed scikit-learn's LDA under cross-validation (everything fitted inside
each fold), and the same data and folds go through pyriemann's Covariances -> CSP
and Covariances("lwf") -> TangentSpace for comparison. The simulation is a stand-in for
a recording: 1/f background from sources spread over the scalp (so channels are
correlated), an occipital alpha rhythm in the same band, per-trial depth and
onset of the desynchronisation, lapses of attention, drift and mains pickup.

    python examples/motor_imagery.py --plot mi.png --json mi.json

Needs the examples extra (scikit-learn, pyriemann, matplotlib for --plot):
pip install 'vorla[examples]'.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import IO, TYPE_CHECKING, Any, Final

import numpy as np
import numpy.typing as npt

import cli
import vorla

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.tri import TriContourSet

Array = npt.NDArray[np.float64]
Labels = npt.NDArray[np.int64]

FS = 250.0  # Hz
BLOCK = 32  # samples per block from the amplifier
BAND = (8.0, 30.0)  # Hz: mu and beta
EPOCH = (0.5, 3.5)  # s after the cue: the imagery, past the reaction time
TRIAL_SECONDS = 7.0  # cue to next cue (plus up to 1 s): 4 s of imagery, then rest
IMAGERY_SECONDS = 4.0
CLASSES = ("left", "right")  # class 1 and class 2 of AdaptiveCsp

# 10-10 positions over the sensorimotor strip, flattened onto the scalp disc
# (x to the right ear, y to the nose; the ears are at radius 1).
LAYOUT = {
    "FC3": (-0.42, 0.26), "FC1": (-0.2, 0.24), "FC2": (0.2, 0.24), "FC4": (0.42, 0.26),
    "C5": (-0.75, 0.0), "C3": (-0.5, 0.0), "C1": (-0.25, 0.0), "Cz": (0.0, 0.0),
    "C2": (0.25, 0.0), "C4": (0.5, 0.0), "C6": (0.75, 0.0),
    "CP3": (-0.42, -0.26), "CP1": (-0.2, -0.24), "CPz": (0.0, -0.25), "CP2": (0.2, -0.24),
    "CP4": (0.42, -0.26),
}
NAMES = list(LAYOUT)
POSITIONS = np.array(list(LAYOUT.values()))

# Riemannian mean: stop when the mean tangent vector is this small beside the mean.
MEAN_TOLERANCE = 1e-9
MEAN_ITERATIONS = 50
# Covariance shrinkage of the tangent-space pipelines (both sides): Ledoit-Wolf.
SHRINKAGE: Final = "lwf"


PROG = "motor_imagery.py"
FIGURE_FORMATS = (".png", ".pdf", ".svg", ".jpg", ".jpeg", ".tif", ".tiff", ".eps")


# ---- the simulated session ----

@dataclass
class Session:
    eeg: npt.NDArray[np.float32]  # (samples, channels) µV, as recorded
    cues: npt.NDArray[np.int64]  # sample index of each trial's cue
    labels: Labels  # 0 = left hand, 1 = right hand


def coloured_noise(rng: np.random.Generator, n: int, amplitude: Callable[[Array], Array],
                   count: int = 1) -> Array:
    """`count` independent unit-variance signals whose amplitude spectrum is
    amplitude(frequency), shape (n, count)."""
    size = -(-n // 4096) * 4096  # a length whose FFT is fast; a prime one could take minutes
    f = np.fft.rfftfreq(size, 1.0 / FS).astype(np.float64)
    spectrum = rng.standard_normal((count, f.size)) + 1j * rng.standard_normal((count, f.size))
    x = np.fft.irfft(spectrum * amplitude(f), size, axis=1)[:, :n].T
    return np.asarray(x / x.std(axis=0), dtype=np.float64)


def rhythm(rng: np.random.Generator, n: int, centre: float, width: float, count: int = 1) -> Array:
    """Narrow-band noise around `centre` Hz: a rhythm that waxes and wanes."""
    return coloured_noise(rng, n, lambda f: np.exp(-0.5 * ((f - centre) / width) ** 2), count)


def spread(source: Array, width: float) -> Array:
    """Gain of a source at `source` (x, y) on every electrode: volume conduction
    blurs it over neighbours, more for a deeper (wider) source."""
    d2 = ((POSITIONS - source) ** 2).sum(axis=1)
    return np.asarray(np.exp(-0.5 * d2 / width**2), dtype=np.float64)


def simulate(trials_per_class: int, seed: int) -> Session:
    rng = np.random.default_rng(seed)
    labels = rng.permutation(np.repeat(np.arange(2, dtype=np.int64), trials_per_class))
    period = int(TRIAL_SECONDS * FS)
    lead = int(3 * FS)
    cues = lead + np.arange(labels.size, dtype=np.int64) * period + rng.integers(0, int(FS), labels.size)
    n = int(cues[-1]) + period
    t = np.arange(n) / FS

    # Background: 40 sources with 1/f^1.5 power at random places on and beyond
    # the strip, so every channel sees several of them.
    count = 40
    radius = 1.2 * np.sqrt(rng.uniform(0, 1, count))
    angle = rng.uniform(0, 2 * np.pi, count)
    places = np.column_stack([radius * np.cos(angle), radius * np.sin(angle)])
    mixing = np.array([spread(p, w) for p, w in zip(places, rng.uniform(0.25, 0.6, count))])
    background = coloured_noise(rng, n, lambda f: np.maximum(f, 0.5) ** -0.75, count) @ mixing
    eeg = background * (10.0 / np.median(background.std(axis=0)))  # about 10 µV per channel

    # The two hand areas' mu and beta rhythms, their strength drifting slowly;
    # imagery of one hand dampens the opposite hemisphere (and, a little, its own).
    hands = [np.array([-0.5, 0.03]), np.array([0.5, 0.03])]  # under C3 and C4
    mu = rhythm(rng, n, 10.5, 1.0, 2) + 0.6 * rhythm(rng, n, 22.0, 2.5, 2)
    mu *= np.exp(0.15 * rhythm(rng, n, 0.0, 0.15, 2) + 0.25 * rhythm(rng, n, 0.0, 0.05))
    envelope = np.ones((n, 2))
    window = np.arange(period) / FS  # from the cue
    for cue, label in zip(cues.tolist(), labels.tolist()):
        depth = 0.0 if rng.uniform() < 0.05 else rng.beta(5.0, 3.0)  # a lapse, or 0..1
        onset = rng.uniform(0.3, 0.9)
        ramp = np.sin(0.5 * np.pi * np.clip((window - onset) / 0.4, 0, 1)) ** 2
        ramp *= np.cos(0.5 * np.pi * np.clip((window - IMAGERY_SECONDS) / 0.5, 0, 1)) ** 2
        contralateral = 1 - label  # left-hand imagery (0) acts on the right hand area (1)
        envelope[cue : cue + period, contralateral] -= depth * ramp
        envelope[cue : cue + period, 1 - contralateral] -= 0.2 * depth * ramp
    for h in range(2):
        eeg += 7.0 * np.outer(mu[:, h] * envelope[:, h], spread(hands[h], 0.3))

    # Occipital alpha in the same band, unrelated to the task.
    alpha = rhythm(rng, n, 10.0, 0.7)[:, 0] * np.exp(0.5 * rhythm(rng, n, 0.0, 0.1)[:, 0])
    eeg += 12.0 * np.outer(alpha, spread(np.array([0.0, -1.0]), 0.6))

    # Amplifier: offsets, slow drift, mains pickup and sensor noise.
    eeg += rng.uniform(-40, 40, len(NAMES))
    eeg += 15.0 * np.sin(2 * np.pi * 0.03 * t[:, None] + rng.uniform(0, 2 * np.pi, len(NAMES)))
    eeg += 4.0 * np.sin(2 * np.pi * 50.0 * t)[:, None]
    eeg += 1.5 * rng.standard_normal(eeg.shape)
    return Session(eeg.astype(np.float32), cues, labels)


# ---- streaming band-pass and epochs ----

def band_pass(eeg: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
    """The stream filtered block by block, as it would be live, every channel in one
    call; the filter starts settled at the first sample, so the offsets cause no
    start-up transient."""
    band = vorla.SosFilter.butterworth(4, BAND, "bandpass", FS, len(NAMES))
    band.steady_state(eeg[0])
    out = np.empty_like(eeg)
    for start in range(0, len(eeg), BLOCK):
        out[start : start + BLOCK] = band.process(eeg[start : start + BLOCK])
    return out


def epochs(filtered: npt.NDArray[np.float32], cues: npt.NDArray[np.int64]) -> Array:
    """(trials, samples, channels) float64, each trial C-ordered."""
    first, last = (int(s * FS) for s in EPOCH)
    return np.ascontiguousarray(np.stack([filtered[c + first : c + last] for c in cues.tolist()]),
                                dtype=np.float64)


# ---- the four pipelines: fit on training epochs, return a predictor ----

Predictor = Callable[[Array], Labels]


def lda(shrinkage: bool = False) -> Any:
    """Tangent vectors have 136 elements for about as many training trials: their
    class covariance needs shrinking; CSP's few features do not."""
    from sklearn.discriminant_analysis import LinearDiscriminantAnalysis

    return LinearDiscriminantAnalysis(solver="lsqr", shrinkage="auto") if shrinkage \
        else LinearDiscriminantAnalysis()


def train_csp(trials: Array, labels: Labels, filters: int) -> vorla.AdaptiveCsp:
    """AdaptiveCsp fed one trial at a time, in the order they were recorded."""
    csp = vorla.AdaptiveCsp(len(NAMES), filters)
    for trial, label in zip(trials, labels.tolist()):
        (csp.update_class1 if label == 0 else csp.update_class2)(trial)
    csp.recompute_filters()
    return csp


def log_variance(csp: vorla.AdaptiveCsp, trials: Array) -> Array:
    """Every trial through the spatial filters in one call (the trials end to end),
    then each filter's log-variance per trial, over a copy that puts each trial's
    filter outputs side by side in memory (NumPy's contiguous reduction is the fast one)."""
    count, samples, channels = trials.shape
    filtered = csp.apply_block(trials.reshape(count * samples, channels))
    outputs = np.ascontiguousarray(filtered.reshape(count, samples, -1).transpose(0, 2, 1))
    return np.asarray(np.log(outputs.var(axis=2)), dtype=np.float64)


def vorla_csp(trials: Array, labels: Labels, filters: int) -> Predictor:
    csp = train_csp(trials, labels, filters)
    classifier = lda().fit(log_variance(csp, trials), labels)
    return lambda test: np.asarray(classifier.predict(log_variance(csp, test)), dtype=np.int64)


def covariances(trials: Array) -> Array:
    """Each trial's shrunk covariance, one call per epoch."""
    return np.stack([vorla.covariance(trial, SHRINKAGE) for trial in trials])


def vorla_tangent(trials: Array, labels: Labels, filters: int) -> Predictor:
    ts = vorla.TangentSpace(len(NAMES))
    covs = covariances(trials)
    ts.fit(vorla.riemannian_mean(covs, tol=MEAN_TOLERANCE, max_iter=MEAN_ITERATIONS))
    classifier = lda(shrinkage=True).fit(ts.transform_many(covs), labels)

    def predict(test: Array) -> Labels:
        return np.asarray(classifier.predict(ts.transform_many(covariances(test))), dtype=np.int64)

    return predict


def to_channels_first(trials: Array) -> Array:
    return np.ascontiguousarray(trials.transpose(0, 2, 1))  # pyriemann takes (trials, channels, samples)


def pyriemann_csp(trials: Array, labels: Labels, filters: int) -> Predictor:
    from pyriemann.estimation import Covariances
    from pyriemann.spatialfilters import CSP
    from sklearn.pipeline import make_pipeline

    model = make_pipeline(Covariances("cov"), CSP(nfilter=filters, log=True), lda())
    model.fit(to_channels_first(trials), labels)
    return lambda test: np.asarray(model.predict(to_channels_first(test)), dtype=np.int64)


def pyriemann_tangent(trials: Array, labels: Labels, filters: int) -> Predictor:
    from pyriemann.estimation import Covariances
    from pyriemann.tangentspace import TangentSpace
    from sklearn.pipeline import make_pipeline

    model = make_pipeline(Covariances(SHRINKAGE), TangentSpace(metric="riemann"), lda(shrinkage=True))
    model.fit(to_channels_first(trials), labels)
    return lambda test: np.asarray(model.predict(to_channels_first(test)), dtype=np.int64)


PIPELINES: dict[str, tuple[str, Callable[[Array, Labels, int], Predictor]]] = {
    "vorla_csp": ("vorla AdaptiveCsp -> log-variance -> LDA", vorla_csp),
    "pyriemann_csp": ("pyriemann Covariances -> CSP -> LDA", pyriemann_csp),
    "vorla_tangent": ("vorla covariance -> TangentSpace -> LDA", vorla_tangent),
    "pyriemann_tangent": ("pyriemann Covariances -> TangentSpace -> LDA", pyriemann_tangent),
}


# Runs of each fold's prediction: the fastest is reported, as a benchmark reports
# the best of several runs. One run of a few milliseconds, on a machine shared with
# other work, can be stretched several times over by one interruption.
PREDICTION_RUNS = 5


@dataclass
class Score:
    accuracy: float  # over all trials, each predicted once, by the fold that left it out
    seconds: float  # fitting and predicting once, all folds
    per_trial_ms: float  # predicting one test trial: each fold's fastest run, over all folds


def cross_validate(fit: Callable[[Array, Labels, int], Predictor], trials: Array, labels: Labels,
                   folds: list[tuple[Labels, Labels]], filters: int) -> Score:
    correct = 0
    total = predicting = 0.0
    for train, test in folds:
        # The fold's trials are taken out before any clock starts: the copy is no
        # pipeline's work.
        train_trials, test_trials = trials[train], trials[test]
        t0 = time.perf_counter()
        predict = fit(train_trials, labels[train], filters)
        t1 = time.perf_counter()
        predicted = predict(test_trials)
        t2 = time.perf_counter()
        correct += int((predicted == labels[test]).sum())
        total += t2 - t0
        fastest = t2 - t1
        for _ in range(PREDICTION_RUNS - 1):
            start = time.perf_counter()
            predict(test_trials)
            fastest = min(fastest, time.perf_counter() - start)
        predicting += fastest
    return Score(correct / len(labels), total, 1e3 * predicting / len(labels))


# ---- the picture ----

def head(ax: Axes, title: str) -> None:
    """A head seen from above, nose up, ears at radius 1."""
    circle = np.linspace(0, 2 * np.pi, 200)
    ax.plot(np.cos(circle), np.sin(circle), "k", linewidth=1)
    ax.plot([-0.09, 0, 0.09], [0.995, 1.1, 0.995], "k", linewidth=1)  # nose
    for side in (-1, 1):  # ears
        ax.plot(side * (1 + 0.05 * np.sin(circle[:100])), 0.12 * np.cos(circle[:100] * 2), "k", linewidth=1)
    ax.set_xlim(-1.15, 1.15)
    ax.set_ylim(-1.05, 1.15)
    ax.set_aspect("equal")
    ax.axis("off")
    ax.set_title(title, fontsize=9)


def topomap(ax: Axes, values: Array, title: str) -> TriContourSet:
    """Values over the electrode strip, scaled to a peak of +1 (a filter's sign is arbitrary)."""
    import matplotlib.tri as mtri

    values = values / values[np.abs(values).argmax()]
    x, y = POSITIONS[:, 0], POSITIONS[:, 1]
    grid = mtri.Triangulation(x, y)
    filled = ax.tricontourf(grid, values, levels=np.linspace(-1, 1, 21), cmap="RdBu_r")
    ax.plot(x, y, "k.", markersize=3)
    head(ax, title)
    return filled


def plot(path: str, csp: vorla.AdaptiveCsp, trials: Array, labels: Labels, scores: dict[str, Score]) -> None:
    from matplotlib.figure import Figure  # no pyplot: nothing is shown, the Agg canvas draws

    filters = np.asarray(csp.filters())
    k = len(filters)
    composite = np.mean([np.cov(trial.T) for trial in trials], axis=0)
    # The pattern of a filter is the field its source makes on the scalp.
    patterns = (composite @ filters.T @ np.linalg.inv(filters @ composite @ filters.T)).T
    features = log_variance(csp, trials)

    # Laid out by hand in inches (a layout engine costs seconds with this many titles).
    width, height = 2.5 + 1.9 * k + 4.6, 5.4
    fig = Figure(figsize=(width, height))

    def box(left: float, bottom: float, w: float, h: float) -> tuple[float, float, float, float]:
        return (left / width, bottom / height, w / width, h / height)

    electrodes = fig.add_axes(box(0.1, 2.0, 2.34, 1.17))  # 1.3 inches per unit of the layout
    electrodes.set_xlim(-0.9, 0.9)
    electrodes.set_ylim(-0.45, 0.45)
    electrodes.axis("off")
    electrodes.set_title("electrodes\n(nose up)", fontsize=9)
    for name, (x, y) in LAYOUT.items():
        electrodes.text(x, y, name, fontsize=8, ha="center", va="center")
    for i in range(k):
        louder, softer = CLASSES if i < k // 2 else CLASSES[::-1]
        left = 2.5 + 1.9 * i
        topomap(fig.add_axes(box(left, 2.75, 1.8, 1.65)), filters[i], f"filter {i + 1}\n{louder} > {softer}")
        filled = topomap(fig.add_axes(box(left, 0.8, 1.8, 1.65)), patterns[i], f"pattern {i + 1}")
    bar = fig.add_axes(box(2.5 + 1.9 * k / 2 - 1.5, 0.45, 3.0, 0.12))
    fig.colorbar(filled, cax=bar, orientation="horizontal", ticks=[-1, 0, 1],
                 label="weight, relative to the largest")
    scatter = fig.add_axes(box(width - 3.8, 0.6, 3.55, 3.7))
    for c, (name, colour) in enumerate(zip(CLASSES, ("tab:blue", "tab:orange"))):
        chosen = labels == c
        scatter.scatter(features[chosen, 0], features[chosen, -1], s=14, color=colour, alpha=0.8,
                        label=f"{name} hand imagery")
    scatter.set_xlabel("log variance of filter 1 (log µV²)")
    scatter.set_ylabel(f"log variance of filter {k} (log µV²)")
    scatter.set_title("one dot per trial", fontsize=10)
    scatter.legend(loc="lower center", bbox_to_anchor=(0.5, 1.07), ncol=2, frameon=False, fontsize=9)
    fig.suptitle(f"AdaptiveCsp on {len(labels)} simulated trials ({len(NAMES)} channels, "
                 f"{BAND[0]:g}-{BAND[1]:g} Hz): spatial filters (variance in left- vs right-hand "
                 f"trials), their scalp patterns and the features; cross-validated accuracy "
                 f"{scores['vorla_csp'].accuracy:.2f}", y=0.97)
    cli.write_atomic(path, lambda f: fig.savefig(f, format=cli.extension(path)[1:], dpi=110), binary=True,
                     prog=PROG)


def main() -> int:
    parser = cli.Parser(prog=PROG, description="Decode simulated two-class motor imagery with vorla's "
                                               "AdaptiveCsp and TangentSpace, beside pyriemann, under "
                                               "cross-validation.")
    parser.add_argument("--trials", type=cli.number(10, 100000, integer=True), default=100, metavar="N",
                        help="trials per class (default 100)")
    parser.add_argument("--folds", type=cli.number(2, 20, integer=True), default=5, metavar="K",
                        help="cross-validation folds (default 5)")
    parser.add_argument("--filters", type=int, default=6, choices=(2, 4, 6),
                        help="CSP filters (default 6)")
    parser.add_argument("--seed", type=cli.number(0, 2**32 - 1, integer=True), default=1,
                        help="simulation and fold seed, 0 to 4294967295 (default 1)")
    parser.add_argument("--plot", metavar="FILE.png", help="draw the CSP filters, patterns and features")
    parser.add_argument("--json", metavar="FILE", help="write the four accuracies as JSON")
    args = parser.parse_args()
    return cli.run_main(PROG, lambda: run(args))


def run(args: argparse.Namespace) -> int:
    args.trials, args.folds, args.seed = int(args.trials), int(args.folds), int(args.seed)
    if args.trials < args.folds:
        raise cli.UsageError(f"--trials must be at least --folds ({args.folds}) per class")
    cli.output_path(args.plot, "--plot", FIGURE_FORMATS)
    cli.output_path(args.json, "--json")
    try:
        if args.plot:
            import matplotlib  # noqa: F401
        from sklearn.model_selection import StratifiedKFold
        import pyriemann  # noqa: F401
    except ImportError as e:
        raise cli.UsageError(f"needs {e.name}: pip install 'vorla[examples]'") from None

    t0 = time.perf_counter()
    session = simulate(args.trials, args.seed)
    t1 = time.perf_counter()
    filtered = band_pass(session.eeg)
    t2 = time.perf_counter()
    trials, labels = epochs(filtered, session.cues), session.labels
    seconds = len(session.eeg) / FS
    print(f"vorla {vorla.__version__}: {len(labels)} simulated trials ({args.trials} per class), "
          f"{len(NAMES)} channels at {FS:g} Hz, {seconds / 60:.1f} min ({t1 - t0:.1f} s to simulate)")
    print(f"SosFilter band-pass {BAND[0]:g}-{BAND[1]:g} Hz, all channels in {BLOCK}-sample blocks: {t2 - t1:.2f} s "
          f"({seconds / (t2 - t1):,.0f}x real time); epochs {EPOCH[0]:g}-{EPOCH[1]:g} s after each cue")
    print(f"{args.folds}-fold cross-validation, the same folds for every pipeline; chance is 0.50; "
          f"per test trial: each fold's test trials predicted in one call, the fastest of "
          f"{PREDICTION_RUNS} runs")
    print()

    splitter = StratifiedKFold(args.folds, shuffle=True, random_state=args.seed)
    folds = [(np.sort(train), test) for train, test in splitter.split(trials, labels)]
    scores: dict[str, Score] = {}
    print(f"{'pipeline':<46} accuracy   all folds   per test trial")
    for key, (title, fit) in PIPELINES.items():
        scores[key] = cross_validate(fit, trials, labels, folds, args.filters)
        s = scores[key]
        print(f"{title:<46} {s.accuracy:8.3f}   {s.seconds:7.2f} s   {s.per_trial_ms:9.2f} ms", flush=True)

    if args.json:
        summary = {key: round(s.accuracy, 4) for key, s in scores.items()}
        cli.write_atomic(args.json, lambda f: _dump(f, summary), prog=PROG)
    if args.plot:
        plot(args.plot, train_csp(trials, labels, args.filters), trials, labels, scores)
        print(f"\nfigure: {args.plot}")
    return 0


def _dump(f: IO[str], summary: dict[str, float]) -> None:
    json.dump(summary, f, indent=2)
    f.write("\n")


if __name__ == "__main__":
    sys.exit(main())
