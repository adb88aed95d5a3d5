"""The report of a run: its tables, its targets (load_targets.py) and the
comparison of two saved runs."""

import json
import math
import re
import statistics

from load_catalogue import SUBJECTS, Cases
from load_cgroup import cores_text
from load_targets import TARGETS
from tables import ratio, table

PACED_FIGURES = [
    ("caller_p50_us", "caller cost p50, us"),
    ("first_p50_us", "first start p50, us"),
    ("first_p99_us", "first start p99, us"),
    ("second_p50_us", "second start p50, us"),
    ("second_p99_us", "second start p99, us"),
    ("cpu_per_emit_us", "CPU per emission, us"),
]
PACED_TITLES = [
    ("Paced", "Paced: one emission, both handlers waited for, then the pause"),
    ("PacedWait", "PacedWait: one emission, both handlers waited for in rounds of 64 pause "
     "instructions and a yield, then the pause"),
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
BURST_FIGURES = [
    ("time_ms", "time until all ran, ms"),
    ("emits_per_s", "emissions/s"),
    ("peak_threads", "peak threads"),
    ("allocs_per_emit", "allocations per Emit"),
]
IN_ORDER_FIGURES = [
    ("time_ms", "in-order: time until all ran, ms"),
    ("concurrent_ms", "concurrent: time until all ran, ms"),
    ("to_concurrent", "in-order over concurrent, paired"),
    ("allocs_per_emit", "in-order: allocations per Emit"),
]
DRAIN_FIGURES = [
    ("time_ms", "time until all ran, ms"),
    ("producer_ms", "producer's own time, ms"),
    ("allocs_per_emit", "allocations per send"),
]
BACKLOG_FIGURES = [
    ("producer_ms", "producer: first Emit to the last one's return, ms"),
    ("drain_ms", "drain: first Emit to the last run's end, ms"),
    ("drain_to_producer", "drain over producer (median of the bursts' ratios)"),
    ("peak_threads", "peak threads"),
    ("peak_rss_mib", "peak resident set (sampled VmRSS), MiB"),
    ("rss_rise_mib", "resident set's rise over the burst, MiB"),
]
PRODUCER_FIGURES = [
    ("emits_per_s", "emissions/s"),
    ("cpu_per_emit_us", "CPU per emission, us"),
    ("sys_share", "system share of the CPU"),
    ("switches_per_emit", "context switches per emission"),
]
IDLE_FIGURES = [
    ("caller_p50_us", "caller cost p50, us"),
    ("start_p50_us", "start p50, us"),
    ("workers_kept", "workers before an Emit, most seen"),
]
BOUND_FIGURES = [("p50_us", "start p50, us"), ("p99_us", "start p99, us"),
                 ("blockers", "blockers")]
# Google Benchmark's own numeric fields; every other number is a counter.
BENCHMARK_FIELDS = {"family_index", "per_family_instance_index", "repetitions",
                    "repetition_index", "threads", "iterations", "real_time", "cpu_time"}


def row_key(row):
    """<prefix>/<case>/<subject>, without the suffixes Google Benchmark adds."""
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



def x(value):
    return f"{fmt(value)}x"


def verdict_row(name, value, passed, shown):
    """passed: None for a figure only reported, not judged."""
    if value is None:
        verdict = "-"
    elif passed is None:
        verdict = "reported"
    else:
        verdict = "met" if passed else "MISSED"
    return [name, shown if value is not None else "not measured", verdict]


def within(value, check):
    """True when `value` meets the check's `most` or `least`."""
    if value is None:
        return False
    if "most" in check:
        return value <= check["most"]
    return value >= check["least"]


def judge_ratio(figures, case, check, fields):
    figure = check["figure"]
    value = ratio(figures.median(case, "vorlisk", figure),
                  figures.median(case, check["peer"], figure))
    return verdict_row(check["name"].format(**fields), value, within(value, check), x(value))


def judge_paired(figures, case, check, fields):
    """A target on the median of paired ratios, shown with their spread."""
    if check.get("against") == "yield":
        ratios = figures.paired(case, "vorlisk", fields["yield_case"], "vorlisk", check["figure"])
    elif "against_case" in check:
        ratios = figures.paired(case, "vorlisk", check["against_case"], "vorlisk",
                                check["figure"])
    else:
        ratios = figures.paired(case, "vorlisk", case, check["peer"], check["figure"])
    value = statistics.median(ratios) if ratios else None
    shown = (f"{x(value)} ({fmt(min(ratios))}-{fmt(max(ratios))}, "
             f"{len(ratios)} pairs)" if ratios else None)
    return verdict_row(check["name"].format(**fields), value, within(value, check), shown)


def judge_per_core(figures, case, check, fields):
    value = figures.median(case, "vorlisk", check["figure"])
    limit = check["per_core"] * fields["cores"]
    return verdict_row(check["name"].format(limit=limit, **fields), value,
                       value is not None and value <= limit, fmt(value))


def judge_value(figures, case, check, fields):
    value = figures.median(case, "vorlisk", check["figure"])
    if not check.get("judged", True):
        passed = None
    else:
        passed = value is not None and round(value, check["decimals"]) <= check["most"]
    shown = f"{value:.{check['shown_decimals']}f}" if value else fmt(value)
    return verdict_row(check["name"].format(**fields), value, passed, shown)


def judge_all_started(figures, case, check, fields):
    name = check["name"].format(**fields)
    errors = figures.errors(case, "vorlisk")
    if figures.ok(case, "vorlisk"):
        return [name, "all, every repetition", "met"]
    if errors:
        return [name, short_error(errors[0]), "MISSED"]
    return [name, "not measured", "-"]


def judge_bound(figures, case, check, fields):
    reference = fields["reference"]
    thread_start = figures.median(reference, check["peer"], check["peer_figure"])
    value = figures.median(case, "vorlisk", check["figure"])
    limit = None if thread_start is None else fields["bound_us"] + thread_start
    errors = figures.errors(case, "vorlisk")
    if value is None and errors:
        return [check["failed_name"].format(**fields), short_error(errors[0]), "MISSED"]
    name = check["name"].format(bound=fmt(fields["bound_us"]), thread_start=fmt(thread_start),
                                **fields)
    return verdict_row(name, None if limit is None else value,
                       value is not None and limit is not None and value <= limit,
                       f"{fmt(value)} us (limit {fmt(limit)} us)")


JUDGES = {"ratio": judge_ratio, "paired": judge_paired, "per_core": judge_per_core,
          "value": judge_value, "all_started": judge_all_started, "bound": judge_bound}


def picked(cases, target, two_cores):
    if target.get("cores") == ("two" if not two_cores else "many"):
        return []
    entries = cases.group(target["group"])
    if "pauses" in target:
        low, high = target["pauses"]
        entries = [e for e in entries
                   if e["pause_us"] >= low and (high is None or e["pause_us"] < high)]
    if target.get("with_work"):
        entries = [e for e in entries if e["work_us"] > 0]
    if "cases" in target:
        entries = [e for e in entries if e["case"] in target["cases"]]
    return entries


def judge_targets(figures, cases, cores, bound_us):
    """The rows of the targets table: target, measured, verdict."""
    two_cores = 0 < cores <= 2
    rows = []
    for target in TARGETS:
        group = cases.group(target["group"])
        if target["when"] == "group" and not figures.ran([e["case"] for e in group]):
            continue
        # The case every subject has, to which a group's own cases can be held.
        reference = next((e["case"] for e in group if e["subjects"] == "every"), None)
        for entry in picked(cases, target, two_cores):
            case = entry["case"]
            yield_case = cases.yield_of(entry)
            if target["when"] == "case" and not figures.ran([case, yield_case]):
                continue
            fields = {"group": target["group"], "case": case, "pause": entry["pause_us"],
                      "work": entry["work_us"], "yield_case": yield_case,
                      "reference": reference, "cores": cores, "bound_us": bound_us}
            for check in target["checks"]:
                if two_cores and "two_cores" in check:
                    check = {**check, **check["two_cores"]}
                rows.append(JUDGES[check["kind"]](figures, case, check, fields))
    return rows


def burst_table(figures, subjects, names, figure_labels, title):
    """The lines of one table of bursts: a row per case and figure."""
    if not figures.ran(names):
        return []
    body = [[case, label] + [figures.cell(case, s, figure) for s in subjects]
            for case in names for figure, label in figure_labels]
    return [title, "", table(["burst", "figure"] + subjects, body), ""]


def report(saved, bound_us):
    figures = Figures(saved)
    cases = Cases.of_saved(saved)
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
    for group, title in PACED_TITLES:
        if figures.ran(cases.names(group)):
            out += [title, ""]
            body = []
            for entry in cases.group(group):
                for figure, label in PACED_FIGURES:
                    body.append([f"{entry['pause_us']} us", label] +
                                [figures.cell(entry["case"], s, figure) for s in subjects])
            out += [table(["pause", "figure"] + subjects, body), ""]

    if figures.ran(cases.names("Busy")):
        out += ["Busy: one emission, then the caller computes on its own core for the work "
                "(no yield, no sleep), waits for both handlers and sleeps the pause; the last "
                "column is vorlisk with a caller that sleeps the pause at once (Yield_<pause>)",
                ""]
        body = []
        for entry in cases.busy_with_work():
            case, yield_case = entry["case"], cases.yield_of(entry)
            if not figures.ran([case, yield_case]):
                continue
            for figure, label in BUSY_FIGURES:
                body.append([f"{entry['work_us']} us work, {entry['pause_us']} us pause", label] +
                            [figures.cell(case, s, figure) for s in subjects] +
                            [figures.cell(yield_case, "vorlisk", figure)])
        out += [table(["caller", "figure"] + subjects + ["vorlisk, yield at once"], body), ""]

    out += burst_table(figures, subjects, cases.names("Burst"), BURST_FIGURES,
                       "Bursts: back-to-back emissions of two trivial handlers")
    out += burst_table(figures, subjects, cases.names("InOrder"), IN_ORDER_FIGURES,
                       "InOrder: a burst to one in-order trivial handler (asio: a strand of "
                       "its pool), and the same burst to one concurrent handler, alternately "
                       "first")
    out += burst_table(figures, subjects, cases.names("Drain"), DRAIN_FIGURES,
                       "Drain: a burst to one trivial handler whose runs a second thread of "
                       "the program drains (vorlisk: a Loop; asio: an io_context it runs)")

    backlogs = cases.names("Backlog")
    if figures.ran(backlogs):
        out += ["Backlog: one producer emits back to back to one handler that computes for "
                "the work at each run, with one 100-byte string value", ""]
        body = []
        for entry in cases.group("Backlog"):
            case = entry["case"]
            label = f"{entry['emissions']:,} x {entry['work_us']} us"
            for figure, name in BACKLOG_FIGURES:
                body.append([label, name] + [figures.cell(case, s, figure) for s in subjects])
        out += [table(["backlog", "figure"] + subjects, body), ""]

    blocked = cases.names("Blocked")
    if figures.ran(blocked):
        out += ["Blocked: 1,000 tasks that each wait until all have started", ""]
        body = []
        for case in blocked:
            body.append([case, "last start, ms"] +
                        [figures.cell(case, s, "last_start_ms") for s in subjects])
            body.append([case, "all started"] +
                        [("yes" if figures.ok(case, s) else figures.cell(case, s, "started"))
                         for s in subjects])
        out += [table(["case", "figure"] + subjects, body), ""]

    bounds = cases.names("Bound")
    if figures.ran(bounds):
        out += ["Bound: start of one more task while blockers hold their threads "
                "(Bound: 2 x cores blockers; BoundAllWorkers: vorlisk's workers + 1)", ""]
        body = []
        for case in bounds:
            for figure, label in BOUND_FIGURES:
                body.append([case, label] + [figures.cell(case, s, figure) for s in subjects])
        out += [table(["case", "figure"] + subjects, body), ""]

    producers = cases.group("Producers")
    if figures.ran([e["case"] for e in producers]):
        out += ["Producers: threads that emit back to back at once, each to an emitter of its "
                "own or all to one, to one handler per emitter; time from their release until "
                "every run has finished", ""]
        body = []
        for entry in producers:
            work = f", {entry['handler_ns']} ns handler" if entry.get("handler_ns") else ""
            label = f"{entry.get('producers')} x {entry['emissions']:,}, {entry.get('emitters')}{work}"
            for figure, name in PRODUCER_FIGURES:
                body.append([label, name] +
                            [figures.cell(entry["case"], s, figure) for s in subjects])
        out += [table(["producers", "figure"] + subjects, body), ""]

    idle = cases.group("Idle")
    if figures.ran([e["case"] for e in idle]):
        out += ["Idle: one Emit of a trivial handler after each pause, past the runner's idle "
                "bound (set to 100 ms by the row) or short of it; vorlisk alone", ""]
        body = []
        for entry in idle:
            for figure, label in IDLE_FIGURES:
                body.append([f"{entry['case']} ({entry['pause_us'] / 1000:g} ms pause)",
                             label, figures.cell(entry["case"], "vorlisk", figure)])
        out += [table(["case", "figure", "vorlisk"], body), ""]

    two_cores = 0 < cores <= 2
    out += [f"Targets ({'2-core' if two_cores else f'{cores}-core'} thresholds; "
            "ratios of medians, vorlisk over the peer; Busy: the median of the ratios "
            "within each repetition, with their spread)", ""]
    out.append(table(["target", "measured", "verdict"],
                     judge_targets(figures, cases, cores, bound_us)))
    return "\n".join(out)


def compared(cases):
    """vorlisk's rows that --compare holds to another run's. Allocations per
    Emit are left out: they count the library's own work, which no quota
    changes."""
    return ([(case, figure, label) for group, _ in PACED_TITLES for case in cases.names(group)
             for figure, label in PACED_FIGURES] +
            [(burst, figure, label) for burst in cases.names("Burst")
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
    for case, figure, label in compared(Cases.of_saved(runs[0])):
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
