"""The load bench's cases as vorlisk-load-bench --list-cases prints them from
its case table (bench/load_cases.h), and the order of its subjects."""

import subprocess

# The subjects in the order of the tables' columns; a subject not named here
# follows them.
SUBJECTS = ["vorlisk", "onetbb", "asio", "thread-per-task"]
NUMBERS = ("pause_us", "work_us", "emissions", "producers", "handler_ns")
# The prefix of the suite's own rows. Cases whose rows have another (the
# Idle rows, seconds of idle each) run only when --cases names them, and in
# a process of their own.
SUITE_PREFIX = "Load"


def read(binary):
    """The binary's cases, in the order they run: one dict per case, keyed by
    the listing's header (case, group, pause_us, work_us, emissions,
    subjects, prefix)."""
    listing = subprocess.run([binary, "--list-cases"], check=True, stdout=subprocess.PIPE,
                             text=True).stdout.splitlines()
    header = listing[0].split("\t")
    entries = []
    for line in listing[1:]:
        entry = dict(zip(header, line.split("\t")))
        for number in NUMBERS:
            if number in entry:
                entry[number] = int(entry[number])
        entries.append(entry)
    return entries


class Cases:
    def __init__(self, entries):
        self.entries = entries

    @staticmethod
    def of_saved(saved):
        """The cases a saved run was made with. A file saved before load.py
        kept them is read with those of its binary, when that is still
        there."""
        entries = saved["meta"].get("cases_table")
        if entries is None:
            binary = saved["meta"].get("binary")
            try:
                entries = read(binary)
            except (TypeError, OSError, subprocess.CalledProcessError) as failure:
                raise SystemExit(f"the saved run lists no cases, and its binary ({binary}) "
                                 f"cannot list them: {failure}") from failure
        return Cases(entries)

    def group(self, group):
        """The cases of a group (Paced, PacedWait, Busy, Burst, InOrder, Backlog,
        Bound, Blocked, Producers, Idle)."""
        return [entry for entry in self.entries if entry["group"] == group]

    def names(self, group):
        return [entry["case"] for entry in self.group(group)]

    def yield_of(self, busy):
        """The case a busy case is held to: vorlisk's caller that yields at
        once, at the same pause; None when the binary has no such case."""
        for entry in self.group("Busy"):
            if entry["work_us"] == 0 and entry["pause_us"] == busy["pause_us"]:
                return entry["case"]
        return None

    def busy_with_work(self):
        return [entry for entry in self.group("Busy") if entry["work_us"] > 0]

    def chosen(self, cases):
        """The names --cases picks: its groups' cases and the cases it names,
        each matched whole; every case of the suite's own rows when it is
        empty."""
        picked = [name for name in (cases or "").split(",") if name]
        if not picked:
            return {entry["case"] for entry in self.entries if prefix_of(entry) == SUITE_PREFIX}
        return {entry["case"] for entry in self.entries
                if entry["group"] in picked or entry["case"] in picked}

    def prefixes(self):
        """The rows' prefixes, the suite's first."""
        return [SUITE_PREFIX] + sorted({prefix_of(e) for e in self.entries} - {SUITE_PREFIX})

    @staticmethod
    def lane(entry):
        """Which of a subject's processes runs the case's row: "" for most;
        "yield" for the callers that yield at once, so that the busy rows'
        runner is not the one they measure; "producers" for the producers
        rows, so that the workers other rows leave behind are not what the
        producers meet; its prefix for a row outside the suite's own."""
        if prefix_of(entry) != SUITE_PREFIX:
            return prefix_of(entry)
        if entry["group"] == "Producers":
            return "producers"
        return "yield" if entry["group"] == "Busy" and entry["work_us"] == 0 else ""

    def lane_of(self, name):
        return next((self.lane(e) for e in self.entries if e["case"] == name), "")


def prefix_of(entry):
    """The first part of the case's row names; a table listed before the rows
    had prefixes has the suite's alone."""
    return entry.get("prefix", SUITE_PREFIX)
