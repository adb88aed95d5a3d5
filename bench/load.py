#!/usr/bin/env python3
"""Runs vorlisk-load-bench one subject per process and prints its tables:
Paced, Bursts, Blocked, Bound, and the targets that run meets.

Run the binary (raw runs go to --save when given):
    bench/load.py --binary build/bench/bench/vorlisk-load-bench [--taskset 0,1]
                  [--repetitions 3] [--cases Paced,Burst,Blocked,Bound] [--save out.json]
or print the tables again from a saved file:
    bench/load.py --json out.json

Each subject runs in a process of its own, so that no pool's threads spin or
linger in another subject's figures. Repetitions are interleaved: every
subject once, then every subject again in a rotated order, and so on. Each
figure is the median over the repetitions, with the spread (min-max) beside
it; the targets compare medians.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

from tables import ratio, table

SUBJECTS = ["vorlisk", "onetbb", "asio", "thread-per-task"]
PAUSES = [0, 20, 100, 500, 2000]
BURSTS = ["Burst10k", "Burst100k"]
BLOCKED = ["BlockedFanout", "BlockedChain"]
BOUNDS = ["Bound", "BoundAllWorkers"]
# --cases takes these groups, or single case names such as Paced20.
CASE_PATTERNS = {
    "Paced": "Paced[0-9]+",
    "Burst": "Burst[0-9]+k",
    "Blocked": "Blocked[A-Za-z]+",
    "Bound": "Bound[A-Za-z]*",
}
PACED_FIGURES = [
    ("caller_p50_us", "caller cost p50, us"),
    ("first_p50_us", "first start p50, us"),
    ("first_p99_us", "first start p99, us"),
    ("second_p50_us", "second start p50, us"),
    ("second_p99_us", "second start p99, us"),
    ("cpu_per_emit_us", "CPU per emission, us"),
]
BURST_FIGURES = [
    ("time_ms", "time until all ran, ms"),
    ("emits_per_s", "emissions/s"),
    ("peak_threads", "peak threads"),
    ("allocs_per_emit", "allocations per Emit"),
]
BOUND_FIGURES = [("p50_us", "start p50, us"), ("p99_us", "start p99, us"),
                 ("blockers", "blockers")]
# Google Benchmark's own numeric fields; every other number is a counter.
BENCHMARK_FIELDS = {"family_index", "per_family_instance_index", "repetitions",
                    "repetition_index", "threads", "iterations", "real_time", "cpu_time"}


def cpu_count(cpu_list):
    """Cores named by a taskset list such as 0,1 or 0-3,8."""
    cores = set()
    for item in cpu_list.split(","):
        if "-" in item:
            low, high = item.split("-")
            cores.update(range(int(low), int(high) + 1))
        elif item:
            cores.add(int(item))
    return len(cores)


def escape(name):
    """Escapes a name for Google Benchmark's regex, which, unlike Python's
    re.escape, must not see a backslash before a hyphen."""
    return re.sub(r"([.^$*+?()\[\]{}|\\])", r"\\\1", name)


def case_regex(cases):
    if not cases:
        return "[^/]+"
    chosen = [CASE_PATTERNS.get(name, escape(name)) for name in cases.split(",") if name]
    return "(" + "|".join(chosen) + ")"


def list_subjects(binary):
    """The subjects the binary was built with, in SUBJECTS order first."""
    listing = subprocess.run([binary, "--benchmark_list_tests=true"], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
    found = []
    for line in listing.splitlines():
        names = line.strip().split("/")
        if len(names) >= 3 and names[0] == "Load" and names[2] not in found:
            found.append(names[2])
    return [s for s in SUBJECTS if s in found] + [s for s in found if s not in SUBJECTS]


def run_one(args, subject, repetition):
    # Google Benchmark appends /iterations:N/manual_time to each name, so the
    # subject is matched as a whole path component rather than at the end.
    pattern = f"^Load/{case_regex(args.cases)}/{escape(subject)}(/|$)"
    command = ([] if not args.taskset else ["taskset", "-c", args.taskset])
    command += [args.binary, f"--benchmark_filter={pattern}", "--benchmark_format=json"]
    print(f"rep {repetition + 1}, {subject}: {' '.join(command)}", file=sys.stderr, flush=True)
    began = time.monotonic()
    record = {"subject": subject, "repetition": repetition, "command": command}
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=args.timeout)
        record["returncode"] = done.returncode
        record["stderr"] = done.stderr[-4000:]
        try:
            record["output"] = json.loads(done.stdout)
        except json.JSONDecodeError as failure:
            record["failure"] = f"no JSON from the run ({failure})"
        if done.returncode != 0:
            record["failure"] = f"exit status {done.returncode}"
    except subprocess.TimeoutExpired:
        record["failure"] = f"killed after {args.timeout} s"
    record["seconds"] = time.monotonic() - began
    print(f"  {record['seconds']:.1f} s{'; ' + record['failure'] if 'failure' in record else ''}",
          file=sys.stderr, flush=True)
    if "failure" in record and record.get("stderr"):
        print(record["stderr"], file=sys.stderr, flush=True)
    return record


def run_all(args):
    subjects = list_subjects(args.binary)
    cores = cpu_count(args.taskset) if args.taskset else len(os.sched_getaffinity(0))
    saved = {"meta": {"binary": args.binary, "taskset": args.taskset, "cores": cores,
                      "repetitions": args.repetitions, "cases": args.cases,
                      "subjects": subjects},
             "runs": []}
    began = time.monotonic()
    for repetition in range(args.repetitions):
        shift = repetition % len(subjects)
        for subject in subjects[shift:] + subjects[:shift]:
            saved["runs"].append(run_one(args, subject, repetition))
            if args.save:
                # Kept up to date after every process, so an interrupted
                # suite still leaves what it measured.
                with open(args.save, "w", encoding="utf-8") as sink:
                    json.dump(saved, sink, indent=1)
    saved["meta"]["seconds"] = time.monotonic() - began
    if args.save:
        with open(args.save, "w", encoding="utf-8") as sink:
            json.dump(saved, sink, indent=1)
    return saved


def row_key(row):
    """Load/<case>/<subject>, without the suffixes Google Benchmark adds."""
    names = row.get("run_name", row["name"]).split("/")
    return "/".join(n for n in names if ":" not in n and n not in ("manual_time", "real_time"))


def collect(saved):
    """Maps (case, subject) to {"values": {figure: [...]}, "errors": [...]}."""
    found = {}
    for record in saved["runs"]:
        seen = set()
        for row in record.get("output", {}).get("benchmarks", []):
            key = row_key(row)
            names = key.split("/")
            if len(names) != 3 or row.get("run_type", "iteration") != "iteration":
                continue
            entry = found.setdefault((names[1], names[2]), {"values": {}, "errors": []})
            seen.add((names[1], names[2]))
            if row.get("error_occurred"):
                entry["errors"].append(row.get("error_message", "error"))
                continue
            for name, value in row.items():
                if isinstance(value, (int, float)) and name not in BENCHMARK_FIELDS:
                    entry["values"].setdefault(name, []).append(float(value))
        if "failure" in record:
            # A process that died took its remaining rows with it.
            for case_subject, entry in found.items():
                if case_subject[1] == record["subject"] and case_subject not in seen:
                    entry["errors"].append(record["failure"])
    return found


def cores_of(saved):
    for record in saved["runs"]:
        context = record.get("output", {}).get("context", {})
        if "vorlisk_allowed_cores" in context:
            return int(context["vorlisk_allowed_cores"])
    return int(saved["meta"].get("cores") or 0)


def fmt(value):
    if value is None:
        return "-"
    magnitude = abs(value)
    if magnitude >= 1000:
        return f"{value:,.0f}"
    if magnitude >= 100:
        return f"{value:.0f}"
    if magnitude >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def short_error(message):
    match = re.search(r"only (\d+) of (\d+)", message)
    if message.startswith("timeout") and match:
        return f"timeout ({match.group(1)}/{match.group(2)} started)"
    if message.startswith("timeout"):
        return "timeout (probe)"
    return message if len(message) <= 40 else message[:37] + "..."


class Figures:
    def __init__(self, saved):
        self.found = collect(saved)

    def values(self, case, subject, figure):
        entry = self.found.get((case, subject))
        return [] if entry is None else entry["values"].get(figure, [])

    def median(self, case, subject, figure):
        values = self.values(case, subject, figure)
        return statistics.median(values) if values else None

    def errors(self, case, subject):
        entry = self.found.get((case, subject))
        return [] if entry is None else entry["errors"]

    def ok(self, case, subject):
        """True when the row ran in every repetition without an error."""
        entry = self.found.get((case, subject))
        return entry is not None and not entry["errors"] and bool(entry["values"])

    def cell(self, case, subject, figure):
        values = self.values(case, subject, figure)
        errors = self.errors(case, subject)
        if not values:
            return short_error(errors[0]) if errors else "-"
        text = fmt(statistics.median(values))
        if len(values) > 1:
            text += f" ({fmt(min(values))}-{fmt(max(values))})"
        if errors:
            text += f" [{len(errors)} failed]"
        return text


def report(saved, bound_us):
    figures = Figures(saved)
    subjects = saved["meta"].get("subjects", SUBJECTS)
    cores = cores_of(saved)
    repetitions = saved["meta"].get("repetitions")
    skipped = "unknown"
    for record in saved["runs"]:
        skipped = record.get("output", {}).get("context", {}).get("vorlisk_skipped_peers", skipped)
    out = [f"Cores usable by the run: {cores}; repetitions: {repetitions}; peers skipped: "
           f"{skipped}; each cell: median (min-max) over the repetitions", ""]
    seconds = saved["meta"].get("seconds")
    if seconds is not None:
        out[0] += f"; suite took {seconds:.0f} s"

    out += ["Paced: one emission, both handlers waited for, then the pause", ""]
    body = []
    for pause in PAUSES:
        for figure, label in PACED_FIGURES:
            body.append([f"{pause} us", label] +
                        [figures.cell(f"Paced{pause}", s, figure) for s in subjects])
    out += [table(["pause", "figure"] + subjects, body), ""]

    out += ["Bursts: back-to-back emissions of two trivial handlers", ""]
    body = []
    for burst in BURSTS:
        for figure, label in BURST_FIGURES:
            body.append([burst, label] + [figures.cell(burst, s, figure) for s in subjects])
    out += [table(["burst", "figure"] + subjects, body), ""]

    out += ["Blocked: 1,000 tasks that each wait until all have started", ""]
    body = []
    for case in BLOCKED:
        body.append([case, "last start, ms"] +
                    [figures.cell(case, s, "last_start_ms") for s in subjects])
        body.append([case, "all started"] +
                    [("yes" if figures.ok(case, s) else figures.cell(case, s, "started"))
                     for s in subjects])
    out += [table(["case", "figure"] + subjects, body), ""]

    out += ["Bound: start of one more task while blockers hold their threads "
            "(Bound: 2 x cores blockers; BoundAllWorkers: vorlisk's workers + 1)", ""]
    body = []
    for case in BOUNDS:
        for figure, label in BOUND_FIGURES:
            body.append([case, label] + [figures.cell(case, s, figure) for s in subjects])
    out += [table(["case", "figure"] + subjects, body), ""]

    checks = []

    def check(name, value, passed, shown):
        checks.append([name, shown if value is not None else "not measured",
                       "-" if value is None else ("met" if passed else "MISSED")])

    def x(value):
        return f"{fmt(value)}x"

    med = figures.median
    for pause in (0, 20):
        case = f"Paced{pause}"
        for figure, name in (("caller_p50_us", "caller cost p50"),
                             ("first_p50_us", "first start p50"),
                             ("second_p50_us", "second start p50")):
            value = ratio(med(case, "vorlisk", figure), med(case, "onetbb", figure))
            check(f"Paced {pause} us: {name} within 2x of onetbb", value,
                  value is not None and value <= 2.0, x(value))
            check(f"Moonshot: Paced {pause} us: {name} level with onetbb (<= 1.0x)", value,
                  value is not None and value <= 1.0, x(value))
    for pause in (100, 500, 2000):
        case = f"Paced{pause}"
        value = ratio(med(case, "vorlisk", "caller_p50_us"), med(case, "asio", "caller_p50_us"))
        check(f"Paced {pause} us: caller cost p50 <= 0.6x asio", value,
              value is not None and value <= 0.6, x(value))
        for peer in ("asio", "thread-per-task"):
            value = ratio(med(case, "vorlisk", "first_p50_us"), med(case, peer, "first_p50_us"))
            check(f"Paced {pause} us: first start p50 <= {peer}", value,
                  value is not None and value <= 1.0, x(value))
        value = ratio(med(case, "vorlisk", "second_p50_us"),
                      med(case, "thread-per-task", "second_p50_us"))
        check(f"Paced {pause} us: second start p50 <= thread-per-task", value,
              value is not None and value <= 1.0, x(value))
        value = ratio(med(case, "vorlisk", "cpu_per_emit_us"), med(case, "asio", "cpu_per_emit_us"))
        check(f"Paced {pause} us: CPU per emission <= 1.5x asio", value,
              value is not None and value <= 1.5, x(value))
    two_cores = 0 < cores <= 2
    for burst in BURSTS:
        value = med(burst, "vorlisk", "peak_threads")
        check(f"{burst}: peak threads <= 2 x cores ({2 * cores})", value,
              value is not None and value <= 2 * cores, fmt(value))
        need = 0.5 if two_cores else 0.9
        wording = ">= 0.5x onetbb (2 cores)" if two_cores else "level with onetbb (>= 0.9x)"
        value = ratio(med(burst, "vorlisk", "emits_per_s"), med(burst, "onetbb", "emits_per_s"))
        check(f"{burst}: throughput {wording}", value, value is not None and value >= need,
              x(value))
        value = med(burst, "vorlisk", "allocs_per_emit")
        # Judged to two decimals: the queue's ring and the threads a cold
        # runner starts add a handful of allocations per burst, not per Emit.
        check(f"{burst}: allocations per Emit <= 4 (to two decimals)", value,
              value is not None and round(value, 2) <= 4, f"{value:.4f}" if value else fmt(value))
    for case in BLOCKED:
        errors = figures.errors(case, "vorlisk")
        if figures.ok(case, "vorlisk"):
            checks.append([f"{case}: every handler starts", "all, every repetition", "met"])
        elif errors:
            checks.append([f"{case}: every handler starts", short_error(errors[0]), "MISSED"])
        else:
            checks.append([f"{case}: every handler starts", "not measured", "-"])
        value = ratio(med(case, "vorlisk", "last_start_ms"),
                      med(case, "thread-per-task", "last_start_ms"))
        check(f"{case}: last start <= 2x thread-per-task", value,
              value is not None and value <= 2.0, x(value))
    thread_start = med("Bound", "thread-per-task", "p50_us")
    for case in BOUNDS:
        value = med(case, "vorlisk", "p99_us")
        limit = None if thread_start is None else bound_us + thread_start
        errors = figures.errors(case, "vorlisk")
        if value is None and errors:
            checks.append([f"{case}: p99 <= bound + a thread start", short_error(errors[0]),
                           "MISSED"])
            continue
        check(f"{case}: p99 <= {fmt(bound_us)} us bound + a thread start "
              f"({fmt(thread_start)} us, thread-per-task Bound p50)",
              None if limit is None else value,
              value is not None and limit is not None and value <= limit,
              f"{fmt(value)} us (limit {fmt(limit)} us)")
    out += [f"Targets ({'2-core' if two_cores else f'{cores}-core'} thresholds; "
            "ratios of medians, vorlisk over the peer)", ""]
    out.append(table(["target", "measured", "verdict"], checks))
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--binary", help="the vorlisk-load-bench binary to run")
    source.add_argument("--json", help="a file written by --save, to tabulate again")
    parser.add_argument("--taskset", help="CPU list to pin every process to, e.g. 0,1")
    parser.add_argument("--repetitions", type=int, default=3,
                        help="processes per subject, interleaved (default 3)")
    parser.add_argument("--cases", help="comma-separated groups (Paced, Burst, Blocked, "
                        "Bound) or case names (e.g. Paced20); default all")
    parser.add_argument("--save", help="where to write every raw run as JSON")
    parser.add_argument("--bound-us", type=float, default=50.0,
                        help="the bound of the Bound target, in us, to which a thread "
                        "start is added (default 50)")
    parser.add_argument("--timeout", type=float, default=900.0,
                        help="seconds after which one subject's process is killed (default 900)")
    args = parser.parse_args()

    if args.json:
        with open(args.json, encoding="utf-8") as source_file:
            saved = json.load(source_file)
    else:
        if args.repetitions < 1:
            parser.error("--repetitions must be at least 1")
        saved = run_all(args)
    print(report(saved, args.bound_us))


if __name__ == "__main__":
    main()
