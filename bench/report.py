#!/usr/bin/env python3
"""Runs every bench of bench/benches.list against its peer and prints one table of their figures:

  figure | ours | peer | ratio | goal

ours and peer are each the median of the rounds with their range and count, ratio is ours over the peer
(medians), goal is the bench's own with whether it was met. Each bench's whole output goes to a log file
beside the table; what it prints is followed on standard error while it runs.

Usage: bench/report.py [--before CORE] [BUILD] [NAME...]
  BUILD: the Release build folder, build-bench by default; NAMEs: only these benches of the list.
  --before CORE: an older vesmark-core binary that the benches which start the core as a process measure in
  the same rounds as ours (VESMARK_BEFORE). The table then has its figure and ours over it, marked "worse"
  where ours is more than 10% on the wrong side of it by the figure's goal: this host's speed drifts by a
  factor of two within minutes, so tables from two runs do not show a regression, and rounds side by side do.
"""
import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read_list():
    benches = []
    with open(os.path.join(ROOT, "bench", "benches.list")) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, _, command = line.partition("|")
            benches.append((name.strip(), command.strip()))
    return benches


class Figure:
    def __init__(self, name):
        self.name = name
        self.ours = []
        self.peer = []
        self.before = []
        self.peer_name = ""
        self.goal = ""


def parse(lines, figures, order, checks, bench):
    for line in lines:
        kind, _, rest = line.partition(" ")
        fields = [x.strip() for x in rest.split("|")]
        if kind == "@bench" and len(fields) == 3:
            name, side, value = fields
            try:
                v = float(value)
            except ValueError:
                continue
            f = figures.get(name)
            if f is None:
                f = figures[name] = Figure(name)
                order.append((bench, name))
            if side == "ours":
                f.ours.append(v)
            elif side == "before":
                f.before.append(v)
            elif side.startswith("peer"):
                f.peer.append(v)
                f.peer_name = side[4:].strip()
        elif kind == "@goal" and len(fields) == 2:
            f = figures.get(fields[0])
            if f is None:
                f = figures[fields[0]] = Figure(fields[0])
                order.append((bench, fields[0]))
            f.goal = fields[1]
        elif kind == "@check" and len(fields) == 2:
            checks.append((bench, fields[0], fields[1]))


def number(v):
    if v == 0:
        return "0"
    if abs(v) >= 100:
        return "%.0f" % v
    if abs(v) >= 10:
        return "%.1f" % v
    if abs(v) >= 1:
        return "%.2f" % v
    return "%.3g" % v


def rounds(values):
    if not values:
        return "-"
    m = statistics.median(values)
    if len(values) == 1:
        return "%s (1 round)" % number(m)
    return "%s (%s-%s, %d rounds)" % (number(m), number(min(values)), number(max(values)), len(values))


GOAL = re.compile(r"^(ratio|ours)\s*(>=|<=|<|>)\s*([0-9.]+)$")


def judge(f, ratio):
    g = GOAL.match(f.goal)
    if not g:
        return f.goal or "-"
    what, op, limit = g.group(1), g.group(2), float(g.group(3))
    value = ratio if what == "ratio" else (statistics.median(f.ours) if f.ours else None)
    if value is None:
        return f.goal + ": no figure"
    met = {">=": value >= limit, "<=": value <= limit, "<": value < limit, ">": value > limit}[op]
    return "%s: %s" % (f.goal, "met" if met else "MISSED")


def against_before(f):
    """Ours over the older core's figure, marked when it moved the wrong way by more than the noise allows."""
    if not f.ours or not f.before or statistics.median(f.before) == 0:
        return "-"
    r = statistics.median(f.ours) / statistics.median(f.before)
    g = GOAL.match(f.goal)
    worse = g is not None and ((g.group(2) in (">=", ">") and r < 0.9) or (g.group(2) in ("<=", "<") and r > 1.1))
    return number(r) + "x" + (" worse" if worse else "")


def table(figures, order, checks, failures, before=None):
    """The report's lines: one row a figure, then the checks and the benches that failed."""
    out = []
    with_before = any(figures[n].before for _, n in order)
    if with_before:
        out.append("before: %s, in the same rounds" % before)
        out.append("| figure | ours | peer | ratio | goal | before | ours / before |")
        out.append("|---|---|---|---|---|---|---|")
    else:
        out.append("| figure | ours | peer | ratio | goal |")
        out.append("|---|---|---|---|---|")
    for bench, name in order:
        f = figures[name]
        ratio = None
        if f.ours and f.peer and statistics.median(f.peer) != 0:
            ratio = statistics.median(f.ours) / statistics.median(f.peer)
        peer = rounds(f.peer)
        if f.peer and f.peer_name:
            peer = f.peer_name + " " + peer
        row = "| %s | %s | %s | %s | %s |" % (name, rounds(f.ours), peer,
                                            number(ratio) + "x" if ratio is not None else "-", judge(f, ratio))
        if with_before:
            row += " %s | %s |" % (rounds(f.before), against_before(f))
        out.append(row)
    empty = " | |" if with_before else ""
    for bench, name, result in checks:
        out.append("| check (%s): %s | %s | | | |%s" % (bench, name, result, empty))
    for name, code, log in failures:
        out.append("| bench %s FAILED (exit %d): %s | | | | |%s" % (name, code, log, empty))
    return out


def main():
    args = sys.argv[1:]
    before = None
    if len(args) >= 2 and args[0] == "--before":
        before = os.path.abspath(args[1])
        args = args[2:]
    build = os.path.abspath(args[0] if args else os.path.join(ROOT, "build-bench"))
    only = set(args[1:])
    logs = os.path.join(build, "bench-report", time.strftime("%Y%m%d-%H%M%S"))
    os.makedirs(logs, exist_ok=True)
    env = dict(os.environ, BUILD=build, ROOT=ROOT)
    if before:
        env["VESMARK_BEFORE"] = before
    figures, order, checks, failures = {}, [], [], []
    started = time.monotonic()
    for name, command in read_list():
        if only and name not in only:
            continue
        log = os.path.join(logs, name + ".log")
        sys.stderr.write("== %s: %s\n" % (name, command))
        t0 = time.monotonic()
        lines = []
        with open(log, "w") as out:
            p = subprocess.Popen(["bash", "-c", command], cwd=ROOT, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, errors="replace")
            for line in p.stdout:
                out.write(line)
                sys.stderr.write("   " + line)
                lines.append(line.rstrip("\n"))
            code = p.wait()
        sys.stderr.write("== %s: exit %d after %.0f s, log %s\n" % (name, code, time.monotonic() - t0, log))
        if code != 0:
            failures.append((name, code, log))
        parse(lines, figures, order, checks, name)

    print("\n".join(table(figures, order, checks, failures, before)))
    print("\n%d figures from %d benches in %.0f s; logs in %s" % (len(order), len({b for b, _ in order}),
                                                                time.monotonic() - started, logs))
    return 1 if failures or any(not r.startswith("pass") for _, _, r in checks) else 0


if __name__ == "__main__":
    sys.exit(main())
