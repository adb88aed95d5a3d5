#!/usr/bin/env python3
"""Runs vorlisk-load-bench one subject per process and prints its tables:
Paced, PacedWait, Busy, Bursts, InOrder, Backlog, Blocked, Bound, Idle, and
the targets that run meets.

Run the binary (raw runs go to --save when given):
    bench/load.py --binary build/bench/bench/vorlisk-load-bench [--taskset 0,1]
                  [--repetitions 3]
                  [--cases Paced,PacedWait,Busy,Burst,InOrder,Backlog,Blocked,Bound,Idle]
                  [--load] [--quota 2] [--save out.json]
print the tables again from a saved file:
    bench/load.py --json out.json
or hold vorlisk's paced and burst rows of one saved run to another's, such
as a run under --quota 2 to one under --taskset 0,1:
    bench/load.py --compare quota.json taskset.json

--load keeps one CPU-bound process per core the subjects may run on busy
beside the whole suite, on those same cores. --quota N runs every subject
process in a cgroup of its own with a CPU quota of N cores, made (and removed
again) by load.py, which must be root for it; the subjects' affinity mask
still shows every core unless --taskset narrows it, so the runner has to find
the quota itself.

Each subject runs in a process of its own, so that no pool's threads spin or
linger in another subject's figures; vorlisk's Yield rows, the figure its busy
rows are held to, run in one more process, so that the busy rows' runner is
not the one they measure; the Idle rows, vorlisk's Emit after its idle bound
beside a warm one, which run only when --cases names them, in one more.
Repetitions are interleaved: every process once, then every process again in
a rotated order, and so on. Each figure is the median over the repetitions,
with the spread (min-max) beside it. Most targets compare medians; the Busy
targets take the ratio within each repetition (vorlisk's process of
repetition i over the peer's of repetition i, which ran beside it) and then
the median of those ratios, so that a slow stretch of the machine weighs on
both sides of a ratio at once; so does the Idle target, within one process.
"""

# The parts, by what they do: load_catalogue.py reads the binary's cases
# (--list-cases), load_cgroup.py the loaders and the quota cgroup,
# load_run.py runs the processes, load_report.py prints the tables and
# --compare, and load_targets.py holds the targets the report judges.

import argparse
import json

from load_report import COMPARE_WITHIN, compare, report
from load_run import run_all


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--binary", help="the vorlisk-load-bench binary to run")
    source.add_argument("--json", help="a file written by --save, to tabulate again")
    source.add_argument("--compare", nargs=2, metavar=("FIRST", "SECOND"),
                        help="two files written by --save: vorlisk's paced and burst "
                        f"rows of the first held to the second's, within {COMPARE_WITHIN:g}x")
    parser.add_argument("--taskset", help="CPU list to pin every process to, e.g. 0,1")
    parser.add_argument("--repetitions", type=int, default=3,
                        help="processes per subject, interleaved (default 3)")
    parser.add_argument("--cases", help="comma-separated groups (Paced, PacedWait, Busy, Burst, "
                        "InOrder, Backlog, Blocked, Bound, Idle) or case names (e.g. Paced20, "
                        "Busy1000_500), matched whole; default all but Idle")
    parser.add_argument("--subjects", help="comma-separated subjects to run (e.g. "
                        "vorlisk,onetbb); default every one the binary has")
    parser.add_argument("--save", help="where to write every raw run as JSON")
    parser.add_argument("--bound-us", type=float, default=50.0,
                        help="the bound of the Bound target, in us, to which a thread "
                        "start is added (default 50)")
    parser.add_argument("--timeout", type=float, default=900.0,
                        help="seconds after which one subject's process is killed (default 900)")
    parser.add_argument("--load", action="store_true",
                        help="one CPU-bound process per core the subjects may use, on "
                        "those cores, beside the whole suite")
    parser.add_argument("--quota", type=float, metavar="N",
                        help="run every subject in a cgroup with a CPU quota of N cores "
                        "(needs root; without it, says so and runs nothing)")
    args = parser.parse_args()

    if (args.load or args.quota is not None or args.subjects) and not args.binary:
        parser.error("--load, --quota and --subjects go with --binary")
    if args.compare:
        print(compare(*args.compare))
        return
    if args.json:
        with open(args.json, encoding="utf-8") as source_file:
            saved = json.load(source_file)
    else:
        if args.repetitions < 1:
            parser.error("--repetitions must be at least 1")
        if args.quota is not None and args.quota <= 0:
            parser.error("--quota must be above 0")
        saved = run_all(args)
    print(report(saved, args.bound_us))


if __name__ == "__main__":
    main()
