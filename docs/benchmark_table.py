"""Turns a recorded `make bench` run (docs/benchmark-results.txt, as printed) into
reStructuredText tables for the performance page: one row per case, and the
end-to-end chain's per-block percentiles in a table of their own. A line of another
shape is an error, so no row is ever dropped unseen.
"""

import re

CASE = re.compile(
    r"(?P<case>\S.*?)\s+(?P<ours>[\d.]+ [nµm]?s)\s+(?P<peer>[\d.]+ [nµm]?s)"
    r"\s+(?P<ratio>[\d.]+)\s+(?P<goal>[<≤][\d.]+)\s+(?P<against>\S.*)"
)
# The indented lines under the end-to-end case: a header, then three percentiles a row.
VALUE = r"[\d.]+(?: [nµm]?s)?"
DETAIL_HEAD = re.compile(r"\s+(?P<label>per block.*?)\s+median\s+p99\s+p99\.9")
DETAIL = re.compile(rf"\s+(?P<label>\S.*?)\s+(?P<a>{VALUE})\s+(?P<b>{VALUE})\s+(?P<c>{VALUE})(?:\s+goals: (?P<goals>.*))?")
RULE = re.compile(r"-+")


def escape(text: str) -> str:
    """Text shown as written: reST markup characters taken literally."""
    return re.sub(r"([\\`*_|\[\]<>])", r"\\\1", text)


def list_table(rows: list[list[str]], css_class: str) -> list[str]:
    lines = [".. list-table::", "   :header-rows: 1", f"   :class: {css_class}", ""]
    for row in rows:
        lines += [f"   {'*' if i == 0 else ' '} - {escape(cell) if cell else '..'}" for i, cell in enumerate(row)]
    return lines + [""]


def rst_tables(text: str) -> str:
    lines = text.splitlines()
    caption, header, rule = lines[:3]
    if not header.startswith("case") or not RULE.fullmatch(rule):
        raise ValueError(f"benchmark results: the header is not a table header: {header!r}")
    cases = [["Case", "vorla", "Peer", "Ratio", "Goal", "Peer (same work)"]]
    details: list[list[str]] = []
    notes = []
    for line in lines[3:]:
        if not line.strip():
            continue
        if m := DETAIL_HEAD.fullmatch(line):
            details.append([m["label"], "median", "p99", "p99.9", "Goals"])
        elif details and (m := DETAIL.fullmatch(line)):
            details.append([" ".join(m["label"].split()), m["a"], m["b"], m["c"], m["goals"] or ""])
        elif m := CASE.fullmatch(line):
            cases.append([m["case"], m["ours"], m["peer"], m["ratio"], m["goal"], m["against"]])
        elif not line.startswith(" ") and len(line) < 60 and "  " not in line:
            notes.append(line)  # a closing remark such as "all goals met"
        else:
            raise ValueError(f"benchmark results: a line of unknown shape: {line!r}")
    out = [f"Recorded with {escape(caption)}.", ""] + list_table(cases, "benchmarks")
    if details:
        out += ["The end-to-end case, block by block:", ""] + list_table(details, "benchmarks")
    out += [escape(note[0].upper() + note[1:]) + "." for note in notes]
    return "\n".join(out) + "\n"
