#!/usr/bin/env python3
"""Runs vorlisk-load-bench one subject per process and prints its tables:
Paced, Busy, Bursts, Blocked, Bound, and the targets that run meets.

Run the binary (raw runs go to --save when given):
    bench/load.py --binary build/bench/bench/vorlisk-load-bench [--taskset 0,1]
                  [--repetitions 3] [--cases Paced,Busy,Burst,Blocked,Bound]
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
not the one they measure. Repetitions are interleaved: every process once,
then every process again in a rotated order, and so on. Each figure is the
median over the repetitions, with the spread (min-max) beside it. Most
targets compare medians; the Busy targets take the ratio within each
repetition (vorlisk's process of repetition i over the peer's of repetition
i, which ran beside it) and then the median of those ratios, so that a slow
stretch of the machine weighs on both sides of a ratio at once.
"""

import argparse
import ctypes
import json
import math
import os
import re
import signal
import statistics
import subprocess
import sys
import time

from tables import ratio, table

SUBJECTS = ["vorlisk", "onetbb", "asio", "thread-per-task"]
PAUSES = [0, 20, 100, 500, 2000]
# The busy rows' shapes, (work, pause) in us: Busy<work>_<pause>, each held
# to the Yield_<pause> row of vorlisk.
BUSY_SHAPES = [(2000, 2000), (1000, 500), (200, 2000)]
BURSTS = ["Burst10k", "Burst100k"]
BLOCKED = ["BlockedFanout", "BlockedChain"]
BOUNDS = ["Bound", "BoundAllWorkers"]
# --cases takes these groups, or single case names such as Paced20.
CASE_PATTERNS = {
    "Paced": "Paced[0-9]+",
    "Busy": "Busy[0-9]+_[0-9]+|Yield_[0-9]+",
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
BUSY_FIGURES = [
    ("first_p50_us", "first start p50, us"),
    ("first_p90_us", "first start p90, us"),
    ("first_p99_us", "first start p99, us"),
    ("second_p50_us", "second start p50, us"),
    ("second_p90_us", "second start p90, us"),
    ("second_p99_us", "second start p99, us"),
    ("caller_p50_us", "caller cost p50, us"),
    ("cpu_per_emit_us", "CPU per emission, us"),
]
# Cases whose rows run in a process of their own, apart from the subject's
# other rows.
APART = re.compile(r"Yield_[0-9]+")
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


def case_regex(cases):
    if not cases:
        return "[^/]+"
    chosen = [CASE_PATTERNS.get(name, escape(name)) for name in cases.split(",") if name]
    return "(" + "|".join(chosen) + ")"


def list_rows(binary):
    """(case, subject) of every row the binary has, in its order."""
    listing = subprocess.run([binary, "--benchmark_list_tests=true"], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
    rows = []
    for line in listing.splitlines():
        names = line.strip().split("/")
        if len(names) >= 3 and names[0] == "Load" and (names[1], names[2]) not in rows:
            rows.append((names[1], names[2]))
    return rows


def list_processes(binary, cases):
    """The subjects the binary was built with, in SUBJECTS order first, and
    the processes a repetition runs: (subject, its cases) for the chosen
    cases, those of APART in a process of their own."""
    rows = list_rows(binary)
    found = []
    for _, subject in rows:
        if subject not in found:
            found.append(subject)
    subjects = [s for s in SUBJECTS if s in found] + [s for s in found if s not in SUBJECTS]
    chosen = re.compile(case_regex(cases))
    processes = []
    for subject in subjects:
        mine = [case for case, owner in rows if owner == subject and chosen.fullmatch(case)]
        for lane in ([c for c in mine if not APART.fullmatch(c)],
                     [c for c in mine if APART.fullmatch(c)]):
            if lane:
                processes.append((subject, lane))
    return subjects, processes


# A loader spins in the interpreter's own loop, which makes no system calls,
# so it holds its core the way a computing process does; its last argument
# only names it in ps.
LOADER = [sys.executable, "-c", "while True: pass", "load.py-loader"]
# Long enough for the loaders' interpreters to start, so that the first
# subject does not run beside loaders still loading.
LOADER_START_S = 0.5
PR_SET_PDEATHSIG = 1
QUOTA_PERIOD_US = 100000


def child_setup(cores=None, cgroup=None):
    """What a loader or, under --load or --quota, a subject process does
    before its exec: it is killed with load.py however load.py ends, even by
    SIGKILL, which no finally clause sees, and then no process of the run
    is left behind."""
    libc = ctypes.CDLL(None, use_errno=True)
    parent = os.getpid()

    def setup():
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        # A load.py that ended before the prctl would send no signal.
        if os.getppid() != parent:
            os._exit(1)
        if cores:
            os.sched_setaffinity(0, cores)
        if cgroup:
            cgroup.join()
    return setup


def start_loaders(cores):
    """One loader per core of `cores`, each allowed on all of them, as the
    subjects are."""
    setup = child_setup(cores=cores)
    loaders = []
    try:
        for _ in cores:
            loaders.append(subprocess.Popen(LOADER, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, preexec_fn=setup))
    except BaseException:
        stop_loaders(loaders)
        raise
    return loaders


def stop_loaders(loaders):
    for loader in loaders:
        loader.kill()
    for loader in loaders:
        loader.wait()


def unescape(path):
    """A path as /proc/self/mountinfo writes it, with octal escapes."""
    return re.sub(r"\\([0-7]{3})", lambda match: chr(int(match.group(1), 8)), path)


class NoQuota(Exception):
    """Why no quota cgroup could be made."""


class QuotaCgroup:
    """A cgroup of load.py's own with a CPU quota, which every subject
    process joins before its exec and which is removed at the end."""

    def __init__(self, path, version):
        self.path = path
        self.version = version

    @staticmethod
    def make(cores):
        if os.geteuid() != 0:
            raise NoQuota("load.py is not root")
        quota_us = round(cores * QUOTA_PERIOD_US)
        name = f"vorlisk-load-{os.getpid()}"
        own = {}
        with open("/proc/self/cgroup", encoding="utf-8") as lines:
            for line in lines:
                _, controllers, path = line.rstrip("\n").split(":", 2)
                for controller in controllers.split(",") if controllers else ["unified"]:
                    own[controller] = path
        v1, v2 = None, None
        with open("/proc/self/mountinfo", encoding="utf-8") as lines:
            for line in lines:
                fields = line.split()
                separator = fields.index("-")
                kind, options = fields[separator + 1], fields[separator + 3]
                if kind == "cgroup" and "cpu" in options.split(","):
                    v1 = (unescape(fields[4]), unescape(fields[3]))
                elif kind == "cgroup2":
                    v2 = (unescape(fields[4]), unescape(fields[3]))
        # The cpu controller is bound to one hierarchy: where a v1 mount
        # holds it, the v2 hierarchy of a hybrid machine has none.
        if v1 is not None:
            parent = QuotaCgroup.below(v1, own.get("cpu", "/"))
            return QuotaCgroup.made(os.path.join(parent, name), "v1", [
                ("cpu.cfs_period_us", str(QUOTA_PERIOD_US)),
                ("cpu.cfs_quota_us", str(quota_us))])
        if v2 is None:
            raise NoQuota("no cgroup hierarchy with the cpu controller is mounted")
        # A cgroup other than the root may not hold processes and hand the
        # cpu controller to its children at once, so load.py's own cgroup
        # often cannot take a child with a quota, and the v2 root is tried
        # next.
        reasons = []
        for parent in dict.fromkeys([QuotaCgroup.below(v2, own.get("unified", "/")), v2[0]]):
            try:
                with open(os.path.join(parent, "cgroup.controllers"), encoding="utf-8") as f:
                    if "cpu" not in f.read().split():
                        raise NoQuota(f"{parent} has no cpu controller")
                with open(os.path.join(parent, "cgroup.subtree_control"), encoding="utf-8") as f:
                    handed = "cpu" in f.read().split()
                if not handed:
                    with open(os.path.join(parent, "cgroup.subtree_control"), "w",
                              encoding="utf-8") as f:
                        f.write("+cpu")
                return QuotaCgroup.made(os.path.join(parent, name), "v2",
                                        [("cpu.max", f"{quota_us} {QUOTA_PERIOD_US}")])
            except (OSError, NoQuota) as failure:
                reasons.append(str(failure))
        raise NoQuota("; ".join(reasons))

    @staticmethod
    def below(mount, path):
        """The directory of a process's cgroup `path` under `mount`, (mount
        point, the cgroup the mount shows). A container's mount may show only
        its own cgroup, whose path is then not below the mount's."""
        point, root = mount
        if root != "/" and (path + "/").startswith(root.rstrip("/") + "/"):
            path = path[len(root.rstrip("/")):]
        elif root != "/":
            path = "/"
        return os.path.join(point, path.lstrip("/"))

    @staticmethod
    def made(path, version, settings):
        # A load.py killed by SIGKILL leaves its cgroup behind, empty, as
        # its subjects die with it; rmdir fails on any cgroup still in use.
        parent, name = os.path.split(path)
        prefix = name[:name.rindex("-") + 1]
        for other in os.listdir(parent):
            if (other.startswith(prefix) and other[len(prefix):].isdigit()
                    and not os.path.exists(f"/proc/{other[len(prefix):]}")):
                try:
                    os.rmdir(os.path.join(parent, other))
                except OSError:
                    pass
        try:
            os.mkdir(path)
        except OSError as failure:
            raise NoQuota(f"cannot make {path}: {failure.strerror}") from failure
        cgroup = QuotaCgroup(path, version)
        try:
            for name, value in settings:
                with open(os.path.join(path, name), "w", encoding="utf-8") as setting:
                    setting.write(value)
        except OSError as failure:
            cgroup.remove()
            raise NoQuota(f"cannot set {name} of {path}: {failure.strerror}") from failure
        return cgroup

    def join(self):
        """For a subject process, before its exec, so that even the runner's
        first look at its cgroup sees the quota."""
        with open(os.path.join(self.path, "cgroup.procs"), "w", encoding="utf-8") as procs:
            procs.write(str(os.getpid()))

    def stat(self):
        """cpu.stat's counters: periods, throttled periods and time."""
        with open(os.path.join(self.path, "cpu.stat"), encoding="utf-8") as lines:
            return {name: int(value) for name, value in
                    (line.split() for line in lines if len(line.split()) == 2)}

    def remove(self):
        # A subject killed on Ctrl-C may still be exiting, and no process but
        # the subjects' ever joins this cgroup.
        for _ in range(100):
            try:
                with open(os.path.join(self.path, "cgroup.procs"), encoding="utf-8") as procs:
                    for pid in procs.read().split():
                        try:
                            os.kill(int(pid), signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                os.rmdir(self.path)
                return
            except FileNotFoundError:
                return
            except OSError:
                time.sleep(0.05)
        print(f"could not remove the cgroup {self.path}", file=sys.stderr)


def run_one(args, subject, cases, repetition, cgroup=None):
    # Google Benchmark appends /iterations:N/manual_time to each name, so the
    # subject is matched as a whole path component rather than at the end.
    pattern = f"^Load/({'|'.join(escape(c) for c in cases)})/{escape(subject)}(/|$)"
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
        subjects, processes = list_processes(args.binary, args.cases)
        if not processes:
            sys.exit(f"no rows of {args.binary} match --cases {args.cases}")
        allowed = cpu_set(args.taskset) if args.taskset else os.sched_getaffinity(0)
        saved = {"meta": {"binary": args.binary, "taskset": args.taskset, "cores": len(allowed),
                          "repetitions": args.repetitions, "cases": args.cases,
                          "subjects": subjects},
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
                saved["runs"].append(run_one(args, subject, cases, repetition, cgroup))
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


def row_key(row):
    """Load/<case>/<subject>, without the suffixes Google Benchmark adds."""
    names = row.get("run_name", row["name"]).split("/")
    return "/".join(n for n in names if ":" not in n and n not in ("manual_time", "real_time"))


def collect(saved):
    """Maps (case, subject) to {"values": {figure: [...]}, "errors": [...],
    "by_repetition": {figure: {repetition: value}}}."""
    found = {}

    def entry_of(case_subject):
        return found.setdefault(case_subject, {"values": {}, "errors": [], "by_repetition": {}})

    for record in saved["runs"]:
        seen = set()
        for row in record.get("output", {}).get("benchmarks", []):
            key = row_key(row)
            names = key.split("/")
            if len(names) != 3 or row.get("run_type", "iteration") != "iteration":
                continue
            entry = entry_of((names[1], names[2]))
            seen.add((names[1], names[2]))
            if row.get("error_occurred"):
                entry["errors"].append(row.get("error_message", "error"))
                continue
            for name, value in row.items():
                if isinstance(value, (int, float)) and name not in BENCHMARK_FIELDS:
                    entry["values"].setdefault(name, []).append(float(value))
                    entry["by_repetition"].setdefault(name, {})[record["repetition"]] = float(value)
        if "failure" in record:
            # A process that died took its remaining rows with it. Files saved
            # before each process named its cases hold one process per subject.
            if "cases" in record:
                lost = [(case, record["subject"]) for case in record["cases"]]
            else:
                lost = [key for key in found if key[1] == record["subject"]]
            for case_subject in lost:
                if case_subject not in seen:
                    entry_of(case_subject)["errors"].append(record["failure"])
    return found


def cores_of(saved):
    cores = int(saved["meta"].get("cores") or 0)
    for record in saved["runs"]:
        context = record.get("output", {}).get("context", {})
        if "vorlisk_allowed_cores" in context:
            cores = int(context["vorlisk_allowed_cores"])
            break
    # The bench counts its affinity mask, which a quota leaves as it is;
    # the targets are those of the cores the quota grants.
    quota = saved["meta"].get("quota")
    if quota:
        granted = math.ceil(quota["cores"])
        cores = min(cores, granted) if cores else granted
    return cores


def cores_text(cores):
    return f"{cores:g} core" + ("" if cores == 1 else "s")


def conditions(meta):
    """What ran beside or around the subjects, for the run's context."""
    said = []
    if meta.get("load"):
        said.append(f"load: {meta['load']} CPU-bound processes beside the suite")
    quota = meta.get("quota")
    if quota:
        text = f"CPU quota: {cores_text(quota['cores'])} (cgroup {quota['cgroup']})"
        stat = quota.get("cpu_stat", {})
        if "nr_periods" in stat:
            text += (f", throttled in {stat.get('nr_throttled', 0):,} of "
                     f"{stat['nr_periods']:,} periods")
        said.append(text)
    return said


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

    def ran(self, cases):
        """True when any of these cases has a row in the saved runs."""
        return any(case == key[0] for case in cases for key in self.found)

    def paired(self, case, subject, other_case, other_subject, figure):
        """The ratios of (case, subject) over (other_case, other_subject),
        repetition by repetition, for the repetitions that measured both."""
        mine = self.found.get((case, subject), {}).get("by_repetition", {}).get(figure, {})
        theirs = (self.found.get((other_case, other_subject), {})
                  .get("by_repetition", {}).get(figure, {}))
        return [mine[r] / theirs[r] for r in sorted(mine) if theirs.get(r)]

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
    for said in conditions(saved["meta"]):
        out[0] += f"; {said}"

    # A group none of whose rows ran (--cases left it out) prints no table
    # and no targets.
    paced_cases = [f"Paced{pause}" for pause in PAUSES]
    busy_cases = [f"Busy{work}_{pause}" for work, pause in BUSY_SHAPES]
    yield_cases = [f"Yield_{pause}" for _, pause in BUSY_SHAPES]
    if figures.ran(paced_cases):
        out += ["Paced: one emission, both handlers waited for, then the pause", ""]
        body = []
        for pause in PAUSES:
            for figure, label in PACED_FIGURES:
                body.append([f"{pause} us", label] +
                            [figures.cell(f"Paced{pause}", s, figure) for s in subjects])
        out += [table(["pause", "figure"] + subjects, body), ""]

    if figures.ran(busy_cases + yield_cases):
        out += ["Busy: one emission, then the caller computes on its own core for the work "
                "(no yield, no sleep), waits for both handlers and sleeps the pause; the last "
                "column is vorlisk with a caller that sleeps the pause at once (Yield_<pause>)",
                ""]
        body = []
        for (work, pause), case in zip(BUSY_SHAPES, busy_cases):
            if not figures.ran([case, f"Yield_{pause}"]):
                continue
            for figure, label in BUSY_FIGURES:
                body.append([f"{work} us work, {pause} us pause", label] +
                            [figures.cell(case, s, figure) for s in subjects] +
                            [figures.cell(f"Yield_{pause}", "vorlisk", figure)])
        out += [table(["caller", "figure"] + subjects + ["vorlisk, yield at once"], body), ""]

    if figures.ran(BURSTS):
        out += ["Bursts: back-to-back emissions of two trivial handlers", ""]
        body = []
        for burst in BURSTS:
            for figure, label in BURST_FIGURES:
                body.append([burst, label] + [figures.cell(burst, s, figure) for s in subjects])
        out += [table(["burst", "figure"] + subjects, body), ""]

    if figures.ran(BLOCKED):
        out += ["Blocked: 1,000 tasks that each wait until all have started", ""]
        body = []
        for case in BLOCKED:
            body.append([case, "last start, ms"] +
                        [figures.cell(case, s, "last_start_ms") for s in subjects])
            body.append([case, "all started"] +
                        [("yes" if figures.ok(case, s) else figures.cell(case, s, "started"))
                         for s in subjects])
        out += [table(["case", "figure"] + subjects, body), ""]

    if figures.ran(BOUNDS):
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

    def paired(name, ratios, limit):
        """A target on the median of paired ratios, shown with their spread."""
        value = statistics.median(ratios) if ratios else None
        shown = (f"{x(value)} ({fmt(min(ratios))}-{fmt(max(ratios))}, "
                 f"{len(ratios)} pairs)" if ratios else None)
        check(name, value, value is not None and value <= limit, shown)

    med = figures.median
    paced_ran = figures.ran(paced_cases)
    for pause in (0, 20) if paced_ran else ():
        case = f"Paced{pause}"
        for figure, name in (("caller_p50_us", "caller cost p50"),
                             ("first_p50_us", "first start p50"),
                             ("second_p50_us", "second start p50")):
            value = ratio(med(case, "vorlisk", figure), med(case, "onetbb", figure))
            check(f"Paced {pause} us: {name} within 2x of onetbb", value,
                  value is not None and value <= 2.0, x(value))
            check(f"Moonshot: Paced {pause} us: {name} level with onetbb (<= 1.0x)", value,
                  value is not None and value <= 1.0, x(value))
    for pause in (100, 500, 2000) if paced_ran else ():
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
    for (work, pause), case in zip(BUSY_SHAPES, busy_cases):
        if not figures.ran([case, f"Yield_{pause}"]):
            continue
        shape = f"Busy {work} us work, {pause} us pause"
        for figure, name in (("second_p50_us", "second start p50"),
                             ("first_p90_us", "first start p90"),
                             ("second_p90_us", "second start p90")):
            paired(f"{shape}: {name} <= 2x asio", figures.paired(
                case, "vorlisk", case, "asio", figure), 2.0)
        paired(f"{shape}: first start p50 <= 1.5x vorlisk yielding at once (Yield_{pause})",
               figures.paired(case, "vorlisk", f"Yield_{pause}", "vorlisk", "first_p50_us"), 1.5)
    two_cores = 0 < cores <= 2
    for burst in BURSTS if figures.ran(BURSTS) else ():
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
    for case in BLOCKED if figures.ran(BLOCKED) else ():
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
    for case in BOUNDS if figures.ran(BOUNDS) else ():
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
            "ratios of medians, vorlisk over the peer; Busy: the median of the ratios "
            "within each repetition, with their spread)", ""]
    out.append(table(["target", "measured", "verdict"], checks))
    return "\n".join(out)


# vorlisk's rows that --compare holds to another run's. Allocations per Emit
# are left out: they count the library's own work, which no quota changes.
COMPARED = ([(f"Paced{pause}", figure, label) for pause in PAUSES
             for figure, label in PACED_FIGURES] +
            [(burst, figure, label) for burst in BURSTS
             for figure, label in BURST_FIGURES if figure != "allocs_per_emit"])
# Figures where more is better, whose ratio --compare takes the other way
# round, so that above 1 always means the first run did worse.
MORE_IS_BETTER = {"emits_per_s"}
COMPARE_WITHIN = 1.5


def describe(saved):
    meta = saved["meta"]
    said = [f"{cores_of(saved)} cores usable"]
    if meta.get("taskset"):
        said.append(f"taskset -c {meta['taskset']}")
    said += conditions(meta)
    said.append(f"repetitions: {meta.get('repetitions')}")
    return "; ".join(said)


def compare(first_path, second_path):
    runs = []
    for path in (first_path, second_path):
        with open(path, encoding="utf-8") as source_file:
            runs.append(json.load(source_file))
    first, second = Figures(runs[0]), Figures(runs[1])
    out = [f"first: {first_path} ({describe(runs[0])})",
           f"second: {second_path} ({describe(runs[1])})", "",
           f"vorlisk's paced and burst rows: the first run's median over the second's "
           f"(emissions/s the other way round, so that above 1 is always the first run "
           f"doing worse); met within {COMPARE_WITHIN:g}x", ""]
    body = []
    verdicts = []
    for case, figure, label in COMPARED:
        mine, theirs = first.median(case, "vorlisk", figure), second.median(case, "vorlisk", figure)
        if mine is None and theirs is None:
            continue
        value = ratio(theirs, mine) if figure in MORE_IS_BETTER else ratio(mine, theirs)
        verdict = "-" if value is None else ("met" if value <= COMPARE_WITHIN else "MISSED")
        verdicts.append(verdict)
        body.append([case, label, first.cell(case, "vorlisk", figure),
                     second.cell(case, "vorlisk", figure),
                     "not measured" if value is None else f"{fmt(value)}x", verdict])
    out.append(table(["row", "figure", "first", "second", "ratio", "verdict"], body))
    out += ["", f"{verdicts.count('met')} of {len(verdicts)} met, "
            f"{verdicts.count('MISSED')} missed, {verdicts.count('-')} not measured"]
    return "\n".join(out)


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
    parser.add_argument("--cases", help="comma-separated groups (Paced, Busy, Burst, "
                        "Blocked, Bound) or case names (e.g. Paced20, Busy1000_500); "
                        "default all")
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

    if (args.load or args.quota is not None) and not args.binary:
        parser.error("--load and --quota go with --binary")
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
