"""Running the subjects: which processes a repetition runs, one process of
the binary, and the whole interleaved suite."""

import json
import os
import re
import signal
import subprocess
import sys
import time

import load_catalogue
from load_catalogue import SUBJECTS, Cases
from load_cgroup import LOADER_START_S, NoQuota, QuotaCgroup, child_setup, cores_text
from load_cgroup import start_loaders, stop_loaders


def cpu_set(cpu_list):
    """Cores named by a taskset list such as 0,1 or 0-3,8."""
    cores = set()
    for item in cpu_list.split(","):
        if "-" in item:
            low, high = item.split("-")
            cores.update(range(int(low), int(high) + 1))
        elif item:
            cores.add(int(item))
    return cores


def escape(name):
    """Escapes a name for Google Benchmark's regex, which, unlike Python's
    re.escape, must not see a backslash before a hyphen."""
    return re.sub(r"([.^$*+?()\[\]{}|\\])", r"\\\1", name)


def list_rows(binary, prefixes):
    """(case, subject) of every row the binary has under one of `prefixes`,
    in its order."""
    listing = subprocess.run([binary, "--benchmark_list_tests=true"], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
    rows = []
    for line in listing.splitlines():
        names = line.strip().split("/")
        if len(names) >= 3 and names[0] in prefixes and (names[1], names[2]) not in rows:
            rows.append((names[1], names[2]))
    return rows


def list_processes(binary, cases, chosen_text, only=None):
    """The subjects the binary was built with, in SUBJECTS order first (only
    those `only` names, when given), and the processes a repetition runs:
    (subject, its cases) for the cases --cases chose, one process for each
    of the subject's lanes (Cases.lane)."""
    rows = list_rows(binary, cases.prefixes())
    found = []
    for _, subject in rows:
        if subject not in found:
            found.append(subject)
    subjects = [s for s in SUBJECTS if s in found] + [s for s in found if s not in SUBJECTS]
    if only:
        missing = sorted(set(only) - set(subjects))
        if missing:
            sys.exit(f"{binary} has no subject {', '.join(missing)}")
        subjects = [s for s in subjects if s in only]
    chosen = cases.chosen(chosen_text)
    processes = []
    for subject in subjects:
        mine = [case for case, owner in rows if owner == subject and case in chosen]
        lanes = {}
        for case in mine:
            lanes.setdefault(cases.lane_of(case), []).append(case)
        processes += [(subject, lane) for lane in lanes.values()]
    return subjects, processes


def run_one(args, subject, cases, prefixes, repetition, cgroup=None):
    # Google Benchmark appends /iterations:N/manual_time to each name, so the
    # subject is matched as a whole path component rather than at the end.
    pattern = (f"^({'|'.join(escape(p) for p in prefixes)})/"
               f"({'|'.join(escape(c) for c in cases)})/{escape(subject)}(/|$)")
    command = ([] if not args.taskset else ["taskset", "-c", args.taskset])
    command += [args.binary, f"--benchmark_filter={pattern}", "--benchmark_format=json"]
    print(f"rep {repetition + 1}, {subject}: {' '.join(command)}", file=sys.stderr, flush=True)
    began = time.monotonic()
    record = {"subject": subject, "cases": cases, "repetition": repetition, "command": command}
    before = cgroup.stat() if cgroup else None
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=args.timeout,
                              preexec_fn=(child_setup(cgroup=cgroup)
                                          if cgroup or args.load else None))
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
    if cgroup:
        after = cgroup.stat()
        record["cpu_stat"] = {name: after[name] - before.get(name, 0) for name in after}
    print(f"  {record['seconds']:.1f} s{'; ' + record['failure'] if 'failure' in record else ''}",
          file=sys.stderr, flush=True)
    if "failure" in record and record.get("stderr"):
        print(record["stderr"], file=sys.stderr, flush=True)
    return record


def run_all(args):
    cgroup = None
    if args.quota:
        try:
            cgroup = QuotaCgroup.make(args.quota)
        except NoQuota as why:
            # Not a failure: a caller without root gets no quota rows.
            print(f"CPU quota of {cores_text(args.quota)}: rows skipped, {why}")
            sys.exit(0)
    if cgroup or args.load:
        # So that a plain kill, too, ends the loaders and removes the cgroup.
        signal.signal(signal.SIGTERM, lambda signum, _: sys.exit(128 + signum))
    loaders = []
    try:
        table = load_catalogue.read(args.binary)
        subjects, processes = list_processes(args.binary, Cases(table), args.cases,
                                             args.subjects.split(",") if args.subjects else None)
        prefixes = Cases(table).prefixes()
        if not processes:
            sys.exit(f"no rows of {args.binary} match --cases {args.cases}")
        allowed = cpu_set(args.taskset) if args.taskset else os.sched_getaffinity(0)
        saved = {"meta": {"binary": args.binary, "taskset": args.taskset, "cores": len(allowed),
                          "repetitions": args.repetitions, "cases": args.cases,
                          "subjects": subjects, "cases_table": table},
                 "runs": []}
        if cgroup:
            saved["meta"]["quota"] = {"cores": args.quota, "cgroup": cgroup.version,
                                      "path": cgroup.path}
        if args.load:
            loaders = start_loaders(allowed)
            saved["meta"]["load"] = len(loaders)
            time.sleep(LOADER_START_S)
        began = time.monotonic()
        for repetition in range(args.repetitions):
            shift = repetition % len(processes)
            for subject, cases in processes[shift:] + processes[:shift]:
                saved["runs"].append(run_one(args, subject, cases, prefixes, repetition,
                                           cgroup))
                if cgroup:
                    saved["meta"]["quota"]["cpu_stat"] = cgroup.stat()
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
    finally:
        stop_loaders(loaders)
        if cgroup:
            cgroup.remove()
