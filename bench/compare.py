#!/usr/bin/env python3
"""Prints vorlisk's ratio table (ours against the floor and the peers) from a
vorlisk-bench JSON run, and which targets that run meets.

Either read a saved run:
    bench/compare.py --json run.json
or run the binary (its JSON goes to --save when given):
    bench/compare.py --binary build/bench/bench/vorlisk-bench [--taskset 0,1] [--save run.json]

Without further flags the binary runs five randomly interleaved repetitions
of every benchmark, and the fastest of each (--stat) is compared; flags after
`--` replace those.
"""

import argparse
import json
import subprocess
import sys

from tables import ratio, table

DEFAULT_FLAGS = [
    "--benchmark_repetitions=5",
    "--benchmark_enable_random_interleaving=true",
    "--benchmark_report_aggregates_only=true",
    "--benchmark_min_warmup_time=0.2",
]
TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
SYNC_CASES = ["NoValues", "TwoStrings", "Events64", "LongName", "Threads8"]
SYNC_IMPLS = ["vorlisk", "floor-2map", "floor-1map", "floor-scan-2map", "floor-scan-1map",
              "signals2", "signals2-bare", "sigc++"]
ASYNC_IMPLS = ["vorlisk", "thread-per-task", "std-async", "onetbb"]


def load(args):
    if args.json:
        with open(args.json, encoding="utf-8") as source:
            return json.load(source)
    command = ([] if not args.taskset else ["taskset", "-c", args.taskset]) + [args.binary]
    command += (args.flags or DEFAULT_FLAGS) + ["--benchmark_format=json"]
    print("running:", " ".join(command), file=sys.stderr)
    output = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout
    if args.save:
        with open(args.save, "w", encoding="utf-8") as sink:
            sink.write(output)
    return json.loads(output)


def rows(run, statistic):
    """Maps group/case/impl to its row: the chosen statistic over the
    repetitions when the run has them (the median where a row lacks it),
    otherwise the single measurement."""
    found, aggregates = {}, {}
    for row in run["benchmarks"]:
        if row.get("error_occurred"):
            print("error in", row["name"], ":", row.get("error_message"), file=sys.stderr)
            continue
        key = "/".join(part for part in row.get("run_name", row["name"]).split("/")
                       if part not in ("real_time", "manual_time") and ":" not in part)
        if row.get("run_type") == "aggregate":
            aggregates.setdefault(key, {})[row.get("aggregate_name")] = row
        else:
            found.setdefault(key, row)
    for key, by_name in aggregates.items():
        chosen = by_name.get(statistic) or by_name.get("median")
        if chosen is not None:
            found[key] = chosen
    return found


def ns(row):
    return row["real_time"] * TO_NS[row.get("time_unit", "ns")]


def fmt(value, digits=1):
    if value is None:
        return "-"
    return f"{value:,.{digits}f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--json", help="a saved --benchmark_format=json run")
    source.add_argument("--binary", help="the vorlisk-bench binary to run")
    parser.add_argument("--taskset", help="CPU list to pin the run to, e.g. 0,1")
    parser.add_argument("--save", help="where to keep the JSON of a run")
    parser.add_argument("--stat", choices=["min", "median", "mean"], default="min",
                        help="statistic over repetitions (default min: on a shared machine "
                        "the least disturbed repetition is the truest figure)")
    parser.add_argument("flags", nargs="*", help="benchmark flags, after --")
    args = parser.parse_args()

    run = load(args)
    found = rows(run, args.stat)
    context = run.get("context", {})
    cores = int(context.get("vorlisk_allowed_cores", context.get("num_cpus", 0)))

    def get(group, case, impl, field=None):
        row = found.get(f"{group}/{case}/{impl}")
        if row is None:
            return None
        return ns(row) if field is None else row.get(field)

    out = [f"Cores usable by the run: {cores}; statistic: {args.stat}; peers skipped: "
           f"{context.get('vorlisk_skipped_peers', 'unknown')}", ""]

    out.append("EmitSync, ns per emission (Threads8: wall time per emission, 8 threads)")
    out.append("")
    body = []
    for case in SYNC_CASES:
        times = {impl: get("EmitSync", case, impl) for impl in SYNC_IMPLS}
        ours = times["vorlisk"]
        body.append([case] + [fmt(times[i]) for i in SYNC_IMPLS] + [
            fmt(ratio(ours, times["floor-2map"]), 2),
            fmt(ratio(ours, times["floor-1map"]), 2),
            fmt(ratio(ours, times["floor-scan-2map"]), 2),
            fmt(ratio(times["signals2"], ours), 2),
            fmt(ratio(times["signals2-bare"], ours), 2),
            fmt(ratio(times["sigc++"], ours), 2)])
    out.append(table(["case"] + SYNC_IMPLS + ["ours/floor-2map", "ours/floor-1map",
                                               "ours/floor-scan-2map", "signals2/ours", "signals2-bare/ours",
                                               "sigc++/ours"], body))
    out.append("")

    out.append("Emit, two handlers, two short strings")
    out.append("")
    body = []
    caller = {i: get("Emit", "CallerCost", i) for i in ASYNC_IMPLS}
    body.append(["caller cost, ns/call"] + [fmt(caller[i]) for i in ASYNC_IMPLS])
    # From the time per burst, which the statistic picks consistently; a
    # rate's minimum would be the slowest repetition instead.
    burst = int(context.get("vorlisk_emit_burst", 100))
    thru = {i: None if get("Emit", "Throughput", i) is None else
            burst * 1e9 / get("Emit", "Throughput", i) for i in ASYNC_IMPLS}
    body.append(["throughput, emissions/s"] + [fmt(thru[i], 0) for i in ASYNC_IMPLS])
    latency = {}
    for case in ("LatencyWarm", "LatencyIdle"):
        for field in ("p50_us", "p99_us"):
            latency[case, field] = {i: get("Emit", case, i, field) for i in ASYNC_IMPLS}
            body.append([f"{case} {field[:3]}, us"] +
                        [fmt(latency[case, field][i], 2) for i in ASYNC_IMPLS])
    out.append(table(["measure"] + ASYNC_IMPLS, body))
    out.append("")

    out.append("Emit to 100 trivial handlers, then wait for all, ns per round")
    out.append("")
    fan = {i: get("Wait", "FanOut100", i) for i in ("WaitForTasks", "latch")}
    out.append(table(["WaitForTasks", "countdown latch", "WaitForTasks/latch"],
                     [[fmt(fan["WaitForTasks"]), fmt(fan["latch"]),
                       fmt(ratio(fan["WaitForTasks"], fan["latch"]), 2)]]))
    out.append("")

    out.append("Allocations per operation (all threads)")
    out.append("")
    allocs = {}
    body = []
    for key in sorted(k for k in found if k.startswith("Allocs/")):
        allocs[key] = found[key].get("allocs/op")
        body.append([key[len("Allocs/"):], fmt(allocs[key], 4)])
    out.append(table(["operation", "allocs/op"], body))
    out.append("")

    out.append("Typed handlers: EmitSync of two strings to three of them, by name and through a key")
    out.append("")
    forms = ("raw", "typed", "key")
    typed = {form: get("Typed", "EmitSync", form) for form in forms}
    typed_allocs = {form: get("Typed", "EmitSync", form, "allocs/op") for form in forms}
    out.append(table(["handlers", "ns per emission", "allocs/op", "ratio to typed by name"],
                     [[form, fmt(typed[form]), fmt(typed_allocs[form], 4),
                       fmt(ratio(typed[form], typed["typed"]), 2)] for form in forms]))
    out.append("")

    two_cores = 0 < cores <= 2
    checks = []

    def check(name, value, passed, shown):
        checks.append([name, shown if value is not None else "not measured",
                       "-" if value is None else ("met" if passed else "MISSED")])

    need = 3.0 if two_cores else 20.0
    value = ratio(thru["vorlisk"], thru["thread-per-task"])
    check(f"Emit throughput >= {need:g}x thread per task", value,
          value is not None and value >= need, f"{fmt(value, 1)}x")
    value = ratio(caller["thread-per-task"], caller["vorlisk"])
    check("Emit caller cost >= 20x lower than thread per task", value,
          value is not None and value >= 20, f"{fmt(value, 1)}x")
    value = latency["LatencyWarm", "p50_us"]["vorlisk"]
    check("Emit warm start latency p50 < 15 us", value, value is not None and value < 15,
          f"{fmt(value, 2)} us")
    for case in ("NoValues", "TwoStrings", "Threads8"):
        value = ratio(get("EmitSync", case, "vorlisk"), get("EmitSync", case, "floor-2map"))
        check(f"EmitSync {case} within 1.10x of the two-map floor", value,
              value is not None and value <= 1.10, f"{fmt(value, 2)}x")
    # The scanned floor where the maps are small, one hashed lookup where
    # they hold 65 names, the one-map loop from eight threads.
    for case, floor in (("NoValues", "floor-scan-2map"), ("TwoStrings", "floor-scan-2map"),
                        ("LongName", "floor-scan-2map"), ("Events64", "floor-1map"),
                        ("Threads8", "floor-1map")):
        value = ratio(get("EmitSync", case, "vorlisk"), get("EmitSync", case, floor))
        check(f"EmitSync {case} within 1.10x of {floor}", value,
              value is not None and value <= 1.10, f"{fmt(value, 2)}x")
    for peer in ("signals2", "signals2-bare"):
        value = ratio(get("EmitSync", "NoValues", peer), get("EmitSync", "NoValues", "vorlisk"))
        check(f"EmitSync NoValues >= 4.5x faster than {peer}", value,
              value is not None and value >= 4.5, f"{fmt(value, 2)}x")
    value = ratio(fan["WaitForTasks"], fan["latch"])
    check("Fan-out of 100: WaitForTasks within 1.2x of a countdown latch", value,
          value is not None and value <= 1.2, f"{fmt(value, 2)}x")
    limits = [("EmitSync/NoValues/vorlisk", 0, "EmitSync no values, short name: none"),
              ("EmitSync/LongName/vorlisk", 0, "EmitSync no values, 37-char name: none"),
              ("EmitSync/TwoStrings/vorlisk", 3, "EmitSync two short strings: 3"),
              ("Emit/TwoStrings/vorlisk", 4, "Emit 2 handlers + two strings, warm: <= 4"),
              ("On/ExistingEvent/vorlisk", 0.01, "On into an existing event: about none")]
    for key, limit, name in limits:
        value = allocs.get("Allocs/" + key)
        check("Allocations, " + name, value, value is not None and value <= limit + 1e-3,
              f"{fmt(value, 4)}")
    value = ratio(typed["key"], typed["typed"])
    check("EmitSync through a key within 1.10x of by name to Typed handlers", value,
          value is not None and value <= 1.10, f"{fmt(value, 2)}x")
    value = typed_allocs["key"]
    check("Allocations, EmitSync through a key: as many as by name", value,
          value is not None and typed_allocs["typed"] is not None
          and abs(value - typed_allocs["typed"]) < 1e-3,
          f"{fmt(value, 4)} and {fmt(typed_allocs['typed'], 4)}")
    value = ratio(thru["vorlisk"], thru["onetbb"])
    check("Moonshot: Emit throughput level with oneTBB (>= 0.9x)", value,
          value is not None and value >= 0.9, f"{fmt(value, 2)}x")
    value = ratio(latency["LatencyWarm", "p50_us"]["vorlisk"],
                  latency["LatencyWarm", "p50_us"]["onetbb"])
    check("Moonshot: warm latency p50 within 2x of oneTBB", value,
          value is not None and value <= 2.0, f"{fmt(value, 2)}x")
    for case in ("NoValues", "TwoStrings", "Threads8"):
        value = ratio(get("EmitSync", case, "vorlisk"), get("EmitSync", case, "floor-1map"))
        check(f"Moonshot: EmitSync {case} within 1.15x of the one-map floor", value,
              value is not None and value <= 1.15, f"{fmt(value, 2)}x")
    out.append(f"Targets ({'2-core' if two_cores else 'all-core'} thresholds)")
    out.append("")
    out.append(table(["target", "measured", "verdict"], checks))
    print("\n".join(out))


if __name__ == "__main__":
    main()
