#!/usr/bin/env python3
"""The input check of pricenets-eval against the bare program, in one run.

Usage: bench/eval_check.py [BUILD_DIR] [ROUNDS]   (default build/release, 3)

Writes two inputs into a temporary directory: a 100000-row daily history
(tools/gen_daily.py --steady 100000) and a 234000-line intraday file of
one-minute bars over 600 days (390 bars a day, from tools/gen_intraday.py's
random walk); then, ROUNDS times each, times `pricenets-eval check`'s own
work (check_file, in this process, on the file opened as the command opens
it) and the bare program on the same file (densetech in a directory holding
it as 3_month_testing_data.csv, closecast with its path), and prints the
best time of each, their ratio and the aim: the check within a quarter of
densetech's time, and within 0.5 s on the intraday file. One core: the
check is serial and each program single-threaded; run on an idle machine.
"""
import datetime
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "eval"))

from pricenets_eval import check  # noqa: E402

BARS_PER_DAY = 390
DAYS = 600


def tool(name, *args):
    return subprocess.run([sys.executable, os.path.join(ROOT, "tools", name)] + [str(a) for a in args],
                          check=True, stdout=subprocess.PIPE).stdout


def minute_bars():
    """The generated walk's bars, 390 a day from 09:30, over 600 days."""
    lines = tool("gen_intraday.py", (DAYS * BARS_PER_DAY + 77) // 78).split(b"\n")[1:DAYS * BARS_PER_DAY + 1]
    out = [b"Timestamp,Open,High,Low,Close,Volume\n"]
    day = datetime.date(2024, 1, 2)
    for k, line in enumerate(lines):
        if k and k % BARS_PER_DAY == 0:
            day += datetime.timedelta(days=1)
        minute = 9 * 60 + 30 + k % BARS_PER_DAY
        stamp = b"%s %02d:%02d:00" % (day.isoformat().encode(), minute // 60, minute % 60)
        out.append(stamp + line[line.index(b","):] + b"\n")
    return b"".join(out)


def best(rounds, run):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory() as tmp:
        daily = os.path.join(tmp, "3_month_testing_data.csv")
        with open(daily, "wb") as fh:
            fh.write(tool("gen_daily.py", "--steady", 100000))
        bars = os.path.join(tmp, "bars.csv")
        with open(bars, "wb") as fh:
            fh.write(minute_bars())
        cases = [("densetech", daily, [os.path.join(build, "densetech", "densetech")], 0.25, None),
                 ("closecast", bars, [os.path.join(build, "closecast", "closecast"), bars], None, 0.5)]
        print("%-10s %-28s %9s %9s %7s  %s" % ("program", "input", "check s", "program s", "ratio", "aim"))
        for program, path, argv, share, seconds in cases:
            def checked():
                with open(path, "rb") as fh:
                    chk = check.check_file(program, fh, path)
                if chk.errors:
                    raise SystemExit("the benchmark's input is refused:\n" + chk.text())

            def bare():
                # closecast's training diverges on 600 days and it says so
                # with status 1: its time is what counts here.
                subprocess.run(argv, cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

            with open(path, "rb") as fh:
                lines = sum(1 for _ in fh)
            took = best(rounds, checked)
            ran = best(rounds, bare)
            aim = "check <= %g x program" % share if share else "check <= %g s" % seconds
            met = (took <= share * ran) if share else (took <= seconds)
            print("%-10s %-28s %9.3f %9.3f %7.3f  %s: %s" % (program, "%d lines" % lines, took, ran, took / ran,
                                                             aim, "met" if met else "NOT met"))


if __name__ == "__main__":
    main()
