"""The targets load.py's report holds vorlisk to, as data.

Each entry picks cases of the binary's case table and lists the checks made
on every picked case, in order:
  group        the cases' group;
  pauses       (low, high): only the cases pausing at least low and less than
               high us; pauses below 100 us spin, the rest sleep;
  with_work    only the busy cases whose caller computes;
  cases        only the cases of these names;
  cores        "many": judged only on more than two cores; "two": only on two
               or fewer;
  when         "group": the entry's checks are made, for every picked case,
               once any case of the group ran; "case": for each picked case
               that ran, or whose yielding counterpart did.

A check's kind says what it measures, always on vorlisk's row of the case:
  ratio        vorlisk's median of `figure` over `peer`'s;
  paired       vorlisk's figure over `peer`'s (or over vorlisk's own row of
               the yielding case, when `against` is "yield", or of the case
               `against_case`), repetition by repetition, then the median of
               those ratios;
  per_core     vorlisk's median, held to `per_core` times the cores;
  value        vorlisk's median, judged to `decimals` decimals and shown to
               `shown_decimals`;
  all_started  every handler started, in every repetition;
  bound        the p99 start held to the bound (--bound-us) plus a thread
               start: thread-per-task's p50 on the group's case that every
               subject has.
A check is met at or below `most`, or at or above `least`; `two_cores`
replaces a check's settings on two cores or fewer; a value check with
`judged` false is shown, not judged. Names take {group}, {case}, {pause},
{work} and {yield_case}, and the kinds' own fields.
"""

PACED_TO_ONETBB = [
    check
    for figure, name in (("caller_p50_us", "caller cost p50"),
                         ("first_p50_us", "first start p50"),
                         ("second_p50_us", "second start p50"))
    for check in (
        {"kind": "ratio", "figure": figure, "peer": "onetbb", "most": 2.0,
         "name": f"{{group}} {{pause}} us: {name} within 2x of onetbb"},
        {"kind": "ratio", "figure": figure, "peer": "onetbb", "most": 1.0,
         "name": f"Moonshot: {{group}} {{pause}} us: {name} level with onetbb (<= 1.0x)"},
    )
]

PACED_SLOW = [
    {"kind": "ratio", "figure": "caller_p50_us", "peer": "asio", "most": 0.6,
     "name": "{group} {pause} us: caller cost p50 <= 0.6x asio"},
    {"kind": "ratio", "figure": "first_p50_us", "peer": "asio", "most": 1.0,
     "name": "{group} {pause} us: first start p50 <= asio"},
    {"kind": "ratio", "figure": "first_p50_us", "peer": "thread-per-task", "most": 1.0,
     "name": "{group} {pause} us: first start p50 <= thread-per-task"},
    {"kind": "ratio", "figure": "second_p50_us", "peer": "thread-per-task", "most": 1.0,
     "name": "{group} {pause} us: second start p50 <= thread-per-task"},
    {"kind": "ratio", "figure": "cpu_per_emit_us", "peer": "asio", "most": 1.5,
     "name": "{group} {pause} us: CPU per emission <= 1.5x asio"},
]

# Both paced groups, whose callers differ only in how they wait for their
# handlers, are held to the same targets.
PACED_GROUPS = ("Paced", "PacedWait")

BUSY = "Busy {work} us work, {pause} us pause"

PRODUCERS_TO_ONETBB = {"kind": "ratio", "figure": "emits_per_s", "peer": "onetbb", "least": 1.0,
                       "name": "{case}: rate >= onetbb's"}

TARGETS = [
    target
    for group in PACED_GROUPS
    for target in (
        {"group": group, "pauses": (0, 100), "when": "group", "checks": PACED_TO_ONETBB},
        {"group": group, "pauses": (100, None), "when": "group", "checks": PACED_SLOW},
    )
] + [
    {"group": "Busy", "with_work": True, "when": "case", "checks": [
        {"kind": "paired", "figure": "second_p50_us", "peer": "asio", "most": 2.0,
         "name": BUSY + ": second start p50 <= 2x asio"},
        {"kind": "paired", "figure": "first_p90_us", "peer": "asio", "most": 2.0,
         "name": BUSY + ": first start p90 <= 2x asio"},
        {"kind": "paired", "figure": "second_p90_us", "peer": "asio", "most": 2.0,
         "name": BUSY + ": second start p90 <= 2x asio"},
        {"kind": "paired", "figure": "first_p50_us", "against": "yield", "most": 1.5,
         "name": BUSY + ": first start p50 <= 1.5x vorlisk yielding at once ({yield_case})"},
    ]},
    {"group": "Burst", "when": "group", "checks": [
        {"kind": "per_core", "figure": "peak_threads", "per_core": 2,
         "name": "{case}: peak threads <= 2 x cores ({limit})"},
        {"kind": "ratio", "figure": "emits_per_s", "peer": "onetbb", "least": 0.9,
         "name": "{case}: throughput level with onetbb (>= 0.9x)",
         "two_cores": {"least": 0.5, "name": "{case}: throughput >= 0.5x onetbb (2 cores)"}},
        # Judged to two decimals: the queue's ring and the threads a cold
        # runner starts add a handful of allocations per burst, not per Emit.
        {"kind": "value", "figure": "allocs_per_emit", "most": 4, "decimals": 2,
         "shown_decimals": 4, "name": "{case}: allocations per Emit <= 4 (to two decimals)"},
    ]},
    {"group": "InOrder", "when": "group", "checks": [
        {"kind": "value", "figure": "to_concurrent", "most": 1.2, "decimals": 2,
         "shown_decimals": 2,
         "name": "{case}: in-order burst <= 1.2x the concurrent one (median of paired ratios)"},
        {"kind": "ratio", "figure": "time_ms", "peer": "asio", "most": 1.0,
         "name": "{case}: in-order burst <= asio's strand"},
    ]},
    {"group": "Drain", "when": "group", "checks": [
        {"kind": "ratio", "figure": "time_ms", "peer": "asio", "most": 1.0,
         "name": "{case}: drained no slower than asio's io_context"},
    ]},
    {"group": "Backlog", "when": "group", "checks": [
        # On two cores the handlers' work alone outlasts a fast producer, so
        # the ratio is shown there, not judged.
        {"kind": "value", "figure": "drain_to_producer", "most": 1.3, "decimals": 2,
         "shown_decimals": 2,
         "name": "{case}: drain within 1.3x the producer's own time (median of the ratios)",
         "two_cores": {"judged": False,
                       "name": "{case}: drain over the producer's own time (2 cores: "
                               "reported, not judged)"}},
    ]},
    {"group": "Blocked", "when": "group", "checks": [
        {"kind": "all_started", "name": "{case}: every handler starts"},
        {"kind": "ratio", "figure": "last_start_ms", "peer": "thread-per-task", "most": 2.0,
         "name": "{case}: last start <= 2x thread-per-task"},
    ]},
    {"group": "Producers", "cores": "many", "when": "group",
     "cases": tuple(f"Producers{count}{emitters}{work}" for count in (4, 12)
                    for emitters in ("", "Shared") for work in ("", "_200ns")),
     "checks": [PRODUCERS_TO_ONETBB]},
    {"group": "Producers", "cores": "two", "when": "group",
     "cases": tuple(f"Producers{count}{emitters}{work}" for count in (2, 4)
                    for emitters in ("", "Shared") for work in ("", "_200ns")),
     "checks": [PRODUCERS_TO_ONETBB]},
    {"group": "Producers", "cases": ("Producers1",), "when": "group", "checks": [
        {"kind": "ratio", "figure": "emits_per_s", "peer": "onetbb", "least": 1.5,
         "name": "{case}: one producer, trivial handler, >= 1.5x onetbb's rate"},
    ]},
    {"group": "Idle", "cases": ("EmitAfterIdleBound",), "when": "group", "checks": [
        {"kind": "paired", "figure": "caller_p50_us", "against_case": "EmitWarm", "most": 2.0,
         "name": "{case}: cold start caller p50 <= 2x warm (EmitWarm, same process)"},
    ]},
    {"group": "Bound", "when": "group", "checks": [
        {"kind": "bound", "figure": "p99_us", "peer": "thread-per-task",
         "peer_figure": "p50_us",
         "name": "{case}: p99 <= {bound} us bound + a thread start "
                 "({thread_start} us, thread-per-task {reference} p50)",
         "failed_name": "{case}: p99 <= bound + a thread start"},
    ]},
]
