#!/usr/bin/python3
"""Draws the guide's performance charts as SVG from saved benchmark results.

    /usr/bin/python3 bench/charts.py [--data docs/data] [--out docs/charts]

--data holds the saved runs and measured.json, which names the commit they
measured and how; --out receives paced.svg, burst.svg, emit-sync.svg and
producers.svg. The saved runs are those of bench/load.py --save
(load-15c.json, load-2c.json: 15 cores and `--taskset 0,1`; the producers
rows, measured later, in producers-15c.json and producers-2c.json, their
commit under "producers" in measured.json) and of the first suite's JSON
through bench/compare.py --save (first-15c.json, first-2c.json).

Needs matplotlib: Debian's python3-matplotlib, which Debian's own interpreter
(/usr/bin/python3) sees and another python3 first on PATH may not.
"""

import argparse
import json
import os
import statistics
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend is chosen first)
from matplotlib import ticker  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import ns, rows  # noqa: E402
from load_report import collect  # noqa: E402

SUBJECTS = [("vorlisk", "vorlisk"), ("onetbb", "oneTBB"), ("asio", "Boost.Asio"),
            ("thread-per-task", "thread per task")]
PACES = [0, 20, 100, 500, 2000]
SETTINGS = [("15c", "15 cores"), ("2c", "2 cores (taskset -c 0,1)")]
# The floor beside them: one lock-free first-in, first-out line with
# workers that never sleep, what keeping one order across threads costs.
PRODUCER_SUBJECTS = SUBJECTS[:3] + [("fifo-spin", "floor: one first-in, first-out line")]
PRODUCER_COUNTS = [1, 2, 4, 8, 12]
SYNC_PEERS = [("vorlisk", "vorlisk EmitSync"), ("signals2", "Boost.Signals2"),
              ("sigc++", "libsigc++ 3 + mutex")]


def read(path):
    with open(path, encoding="utf-8") as source:
        return json.load(source)


def medians(saved):
    """Maps (case, subject) to {figure: median over the repetitions}."""
    return {key: {name: statistics.median(values) for name, values in entry["values"].items()}
            for key, entry in collect(saved).items() if entry["values"]}


def caption(fig, measured, text):
    """The chart's reading, and where its figures come from, under it."""
    source = (f"Measured at commit {measured['commit']}, {measured['machine']}; "
              f"{measured['conditions']}")
    fig.text(0.01, 0.01, text + "\n" + source, fontsize=7.5, va="bottom", ha="left", wrap=True)


def log_scale(axis):
    """A log axis labelled 1, 2, 5, 10, ... in plain numbers."""
    axis.set_yscale("log")
    axis.yaxis.set_major_locator(ticker.LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
    axis.yaxis.set_major_formatter(ticker.FuncFormatter(lambda value, _: f"{value:g}"))
    axis.yaxis.set_minor_formatter(ticker.NullFormatter())


def legend(fig, axis, bottom):
    """One legend for the figure, in a row above the caption."""
    handles, labels = axis.get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", bbox_to_anchor=(0.5, bottom), ncol=4,
               fontsize=8, frameon=False)


def save(fig, out, name):
    # No date and fixed ids, so that the same data draws the same file.
    fig.savefig(os.path.join(out, name), format="svg", metadata={"Date": None})
    plt.close(fig)


def finish(fig, legend_axis, legend_bottom, title, layout, reading, measured, out, name):
    """The parts every chart ends with: the legend, the title, the layout
    (subplots_adjust's arguments), the caption and the file."""
    legend(fig, legend_axis, legend_bottom)
    fig.suptitle(title)
    fig.subplots_adjust(**layout)
    caption(fig, measured, reading)
    save(fig, out, name)


def paced_chart(load, measured, out):
    fig, axes = plt.subplots(2, 2, figsize=(10, 7.4), sharex=True)
    figures = [("first_p50_us", "first handler's start, p50 (µs)"),
               ("caller_p50_us", "caller's cost of Emit, p50 (µs)")]
    for column, (setting, title) in enumerate(SETTINGS):
        figures_of = load[setting]
        for row, (figure, label) in enumerate(figures):
            axis = axes[row][column]
            for subject, name in SUBJECTS:
                values = [figures_of[(f"Paced{pace}", subject)][figure] for pace in PACES]
                axis.plot(range(len(PACES)), values, marker="o", label=name)
            log_scale(axis)
            axis.set_xticks(range(len(PACES)), [f"{pace}" for pace in PACES])
            axis.grid(True, which="both", alpha=0.3)
            axis.set_ylabel(label)
            if row == 0:
                axis.set_title(title)
            else:
                axis.set_xlabel("pause between emissions (µs)")
    finish(fig, axes[0][0], 0.065,
           "Emit of two trivial handlers, one emission at a time, by pace",
           {"bottom": 0.19, "top": 0.91, "hspace": 0.12},
           "Lower is better. Read: where vorlisk's line sits below the peers' at each pace; "
           "medians of three interleaved runs, one process per subject.",
           measured, out, "paced.svg")


def burst_chart(load, measured, out):
    fig, (rate, threads) = plt.subplots(1, 2, figsize=(10, 4.6))
    width = 0.8 / len(SUBJECTS)
    for index, (subject, name) in enumerate(SUBJECTS):
        xs = [column + (index - (len(SUBJECTS) - 1) / 2) * width
              for column in range(len(SETTINGS))]
        figures = [load[setting][("Burst100k", subject)] for setting, _ in SETTINGS]
        bars = rate.bar(xs, [f["emits_per_s"] / 1e3 for f in figures], width, label=name)
        rate.bar_label(bars, fmt="%.0f", fontsize=7)
        bars = threads.bar(xs, [f["peak_threads"] for f in figures], width, label=name)
        threads.bar_label(bars, fmt="%.0f", fontsize=7)
    for axis, label in ((rate, "emissions per second (thousands), log scale"),
                        (threads, "peak threads of the runner or pool, log scale")):
        axis.set_xticks(range(len(SETTINGS)), [title for _, title in SETTINGS])
        axis.set_ylabel(label)
        axis.grid(True, axis="y", alpha=0.3)
        log_scale(axis)
        axis.margins(y=0.15)
    finish(fig, rate, 0.1,
           "A burst of 100,000 back-to-back Emits of two trivial handlers",
           {"bottom": 0.3, "top": 0.88, "wspace": 0.3},
           "Read: the left, higher is better; the right, how many threads each ran the "
           "burst on (fewer is better at equal throughput). Medians of three runs.",
           measured, out, "burst.svg")


def sync_chart(first, measured, out):
    fig, (plain, strings) = plt.subplots(1, 2, figsize=(10, 4.6))
    width = 0.8 / len(SYNC_PEERS)
    for axis, case, title in ((plain, "NoValues", "no values"),
                              (strings, "TwoStrings", "two short strings")):
        for index, (impl, name) in enumerate(SYNC_PEERS):
            xs = [column + (index - (len(SYNC_PEERS) - 1) / 2) * width
                  for column in range(len(SETTINGS))]
            times = []
            for setting, _ in SETTINGS:
                times.append(ns(first[setting][f"EmitSync/{case}/{impl}"]))
            bars = axis.bar(xs, times, width, label=name)
            axis.bar_label(bars, fmt="%.1f", fontsize=7)
        axis.set_xticks(range(len(SETTINGS)), [label for _, label in SETTINGS])
        axis.set_ylabel("ns per emission to 3 handlers")
        axis.set_title(title)
        axis.grid(True, axis="y", alpha=0.3)
        axis.margins(y=0.1)
    finish(fig, plain, 0.1,
           "EmitSync against Boost.Signals2 and libsigc++, fastest of three runs",
           {"bottom": 0.3, "top": 0.85, "wspace": 0.3},
           "Lower is better. Read: the height of each peer's bar over vorlisk's is what the "
           "same synchronous call costs there.",
           measured, out, "emit-sync.svg")


def producers_chart(producers, measured, out):
    fig, axes = plt.subplots(1, 2, figsize=(10, 4.6))
    for axis, (setting, title) in zip(axes, SETTINGS):
        for subject, name in PRODUCER_SUBJECTS:
            rates = [producers[setting][(f"Producers{count}", subject)]["emits_per_s"] / 1e6
                     for count in PRODUCER_COUNTS]
            axis.plot(PRODUCER_COUNTS, rates, marker="o", label=name)
        axis.set_title(title, fontsize=10)
        axis.set_xticks(PRODUCER_COUNTS)
        axis.set_xlabel("threads emitting at once, each to an emitter of its own")
        axis.set_ylabel("emissions per second (millions)")
        axis.set_ylim(bottom=0)
        axis.grid(True, alpha=0.3)
    finish(fig, axes[0], 0.1,
           "Producers: 100,000 Emits each to one trivial handler, until every run ends",
           {"bottom": 0.3, "top": 0.86, "wspace": 0.3},
           "Higher is better. Read: whether a line rises with the producers, and how "
           "close vorlisk's comes to the floor's, which hands tasks out in one order "
           "as vorlisk does. Medians of two runs.",
           measured["producers"], out, "producers.svg")


def missing_producers(producers):
    return [f"Producers{count}/{subject} emits_per_s ({setting})"
            for setting, _ in SETTINGS for subject, _ in PRODUCER_SUBJECTS
            for count in PRODUCER_COUNTS
            if "emits_per_s" not in producers[setting].get((f"Producers{count}", subject), {})]


def missing(load, first):
    """The figures a chart needs that the saved runs lack, so that a chart is
    never drawn with a series silently left out."""
    lacking = []
    for setting, _ in SETTINGS:
        for subject, _ in SUBJECTS:
            for case, figure in ([(f"Paced{pace}", "first_p50_us") for pace in PACES] +
                                 [(f"Paced{pace}", "caller_p50_us") for pace in PACES] +
                                 [("Burst100k", "emits_per_s"), ("Burst100k", "peak_threads")]):
                if figure not in load[setting].get((case, subject), {}):
                    lacking.append(f"{case}/{subject} {figure} ({setting})")
        for case in ("NoValues", "TwoStrings"):
            for impl, _ in SYNC_PEERS:
                if f"EmitSync/{case}/{impl}" not in first[setting]:
                    lacking.append(f"EmitSync/{case}/{impl} ({setting})")
    return lacking


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", default=os.path.join(here, "docs", "data"),
                        help="the saved runs and measured.json (default docs/data)")
    parser.add_argument("--out", default=os.path.join(here, "docs", "charts"),
                        help="where the SVG files go (default docs/charts)")
    args = parser.parse_args()
    plt.rcParams["svg.hashsalt"] = "vorlisk"
    # Text stays text, so that a caption can be searched and read as such.
    plt.rcParams["svg.fonttype"] = "none"
    measured = read(os.path.join(args.data, "measured.json"))
    load = {setting: medians(read(os.path.join(args.data, f"load-{setting}.json")))
            for setting, _ in SETTINGS}
    first = {setting: rows(read(os.path.join(args.data, f"first-{setting}.json")), "min")
             for setting, _ in SETTINGS}
    producers = {setting: medians(read(os.path.join(args.data, f"producers-{setting}.json")))
                 for setting, _ in SETTINGS}
    lacking = missing(load, first) + missing_producers(producers)
    if lacking:
        sys.exit(f"charts: {args.data} lacks " + ", ".join(lacking))
    os.makedirs(args.out, exist_ok=True)
    paced_chart(load, measured, args.out)
    burst_chart(load, measured, args.out)
    sync_chart(first, measured, args.out)
    producers_chart(producers, measured, args.out)
    print(f"charts: paced.svg, burst.svg, emit-sync.svg, producers.svg in {args.out}")


if __name__ == "__main__":
    main()
