"""Markdown tables and ratios, shared by bench/compare.py and bench/load.py."""


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def table(header, body):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(cells) + " |" for cells in body]
    return "\n".join(lines)
