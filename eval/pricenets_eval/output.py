"""What the command prints and writes: one file's whole report, the table of
many (as text, CSV or JSON), the check's findings above it and the notes
below, and the standard streams' care (closed ones, a reader gone away,
the one line a failure says)."""
import csv
import io
import json
import os
import sys
import threading
import time

from . import files, gnuplot
from .errors import Failure, shown
from .scoring import as_printed, wrap


class ReaderGone(Exception):
    """The reader of the output went away (`| head`): the command stops
    quietly."""


def write_out(text):
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError:
        raise ReaderGone()
    except OSError as e:
        raise Failure("cannot write the output: %s" % (e.strerror or e), 2)


def standard_streams():
    """Standard input and error, if closed, are /dev/null from here on, so
    no file the command opens takes their place; standard output, if
    closed, is a failure: there is nowhere to print the result."""
    closed_out = False
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
            closed_out = closed_out or fd == 1
    if sys.stderr is None:
        sys.stderr = open(2, "w", closefd=False)
    if sys.stdout is None:
        sys.stdout = open(1, "w", closefd=False)
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(errors="backslashreplace")
        except (AttributeError, OSError):
            pass
    if closed_out:
        raise Failure("cannot write the output: standard output is closed", 2)


def quiet_stdout():
    """After a failed write, standard output goes to /dev/null, so that the
    interpreter's last flush finds nothing to complain about."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)
    except OSError:
        pass


def say(line):
    """The command's one line on standard error."""
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        quiet_stdout()
    try:
        sys.stderr.write("pricenets-eval: %s\n" % line)
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


class Progress:
    """One line on standard error while the programs run, when it is a
    terminal: runs done of the total, the time so far and an estimate of
    the time left, rewritten in place each second and as each run ends, and
    cleared at the end. Not a terminal: nothing is written."""

    def __init__(self, total, stream=None):
        self.stream = sys.stderr if stream is None else stream
        self.total, self.done, self.start = total, 0, time.monotonic()
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        try:
            self.shown = total > 0 and self.stream.isatty()
        except (AttributeError, OSError, ValueError):
            self.shown = False
        if self.shown:
            self._draw()
            threading.Thread(target=self._tick, daemon=True).start()

    def _tick(self):
        while not self.stopped.wait(1.0):
            self._draw()

    def _draw(self, text=None):
        with self.lock:
            if text is None:
                if self.stopped.is_set():
                    return
                elapsed = time.monotonic() - self.start
                left = "about %s left" % _clock(elapsed / self.done * (self.total - self.done)) if self.done \
                    else "time left not known yet"
                text = "pricenets-eval: %d of %d runs done, %s elapsed, %s" % (self.done, self.total,
                                                                               _clock(elapsed), left)
            try:
                self.stream.write("\r%s\x1b[K" % text)
                self.stream.flush()
            except (OSError, ValueError):
                self.shown = False
                self.stopped.set()

    def step(self):
        """One more run done (from any thread)."""
        with self.lock:
            self.done += 1
        if self.shown:
            self._draw()

    def close(self):
        """The line cleared; no more drawing."""
        if self.shown and not self.stopped.is_set():
            self.stopped.set()
            self._draw("")


def _clock(seconds):
    seconds = int(seconds + 0.5)
    return "%d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60) if seconds >= 3600 \
        else "%d:%02d" % (seconds // 60, seconds % 60)


def early_report(opts, rows, ignored):
    """What is known before any run, on standard error: the files closecast
    reads only in part (ignored: (file as shown, first, last) with (number,
    date) each) and, for one file, the check's warnings that its training is
    known to diverge (its findings come above its report); for many, the
    check's findings that head the table, on standard output."""
    if len(rows) == 1:
        for f in rows[0].item.check.warnings:
            if "known to diverge" in f.text:
                say("%s: %s" % (rows[0].item.shown, f.line()))
    for shown_name, first, last in ignored:
        days = "day %d (%s) is" % first if first == last else "days %d-%d (%s to %s) are" % (
            first[0], last[0], first[1], last[1])
        say("warning: closecast reads only the first %d days of %s: %s not used and not scored; --train-days N "
            "runs it on the N days before the file's latest 30" % (first[0], shown_name, days))
    if len(rows) > 1 and not opts.json:
        write_out(findings_above(rows))


# ---------------------------------------------------------------------------
# The table of many files; rows are runs.Row, one per input

def _number(fmt, value):
    if value is None:
        return "-"
    if value != value:
        return "nan"
    return fmt % value


def table_rows(unit, rows):
    """The table's head and body, as text cells; unit: rows or days."""
    head = ["file", "seed", unit, "model RMSE", "best baseline", "its RMSE", "skill", "verdict"]
    body = []
    for row in rows:
        seed = "%d" % row.seed.seconds if row.seed else "-"
        if row.result is None:
            body.append([row.item.shown, seed, "%d" % row.item.check.kept, "-", "-", "-", "-", row.verdict])
            continue
        s = row.result.summary
        if row.verdict == "n/a":  # nothing scored
            body.append([row.item.shown, seed, "%d" % s.count, "-", "-", "-", "-", row.verdict])
            continue
        body.append([row.item.shown, seed, "%d" % s.count, _number("%.6f", s.model_rmse), s.best_name,
                     _number("%.6f", s.best_rmse), _number("%.4f", s.skill), row.verdict])
    return head, body


def format_table(head, body):
    widths = [max(len(r[k]) for r in [head] + body) for k in range(len(head))]
    right = {1, 2, 3, 5, 6}
    lines = []
    for r in [head] + body:
        cells = [c.rjust(w) if k in right else c.ljust(w) for k, (c, w) in enumerate(zip(r, widths))]
        lines.append("  ".join(cells).rstrip())
    return "\n".join(lines) + "\n"


def findings_above(rows):
    """The check's findings of every file, printed above the table."""
    out = []
    for row in rows:
        for f in row.item.check.errors + row.item.check.warnings:
            out += wrap("%s: %s" % (row.item.shown, f.line()), hang="    ")
    return "".join(line + "\n" for line in out) + ("\n" if out else "")


def notes_below(program, rows):
    """The failed runs and the programs' warnings, and what the skill is."""
    out = []
    for row in rows:
        if row.failure is not None:
            out += wrap("%s: %s" % (row.item.shown, row.failure), hang="    ")
        for line in row.result.warnings if row.result is not None else []:
            out += wrap("%s: %s: %s" % (row.item.shown, program, line), hang="    ")
    out += wrap("skill = 1 - MSE(model) / MSE(best baseline): above 0 the model beats the best naive guess, "
                "below 0 it is worse.")
    return "\n".join(out) + "\n"


def write_csv(path, head, body):
    buf = io.StringIO()
    writer = csv.writer(buf, lineterminator="\n")
    writer.writerow(head)
    writer.writerows(body)
    data = buf.getvalue().encode("utf-8", "backslashreplace")
    files.replace_whole(path, lambda fh, _: fh.write(data))


def _json(program, entries):
    return json.dumps({"program": program, "files": entries}, indent=2, ensure_ascii=False) + "\n"


def json_document(program, rows):
    entries = []
    for row in rows:
        entry = {"file": row.item.shown, "seed": row.seed.seconds if row.seed else None,
                 "clock_frozen": row.seed.frozen if row.seed else None,
                 "verdict": row.verdict, "check": row.item.check.as_json()}
        if row.failure is not None:
            entry["failure"] = str(row.failure)
        if row.result is not None:
            s = row.result.summary
            entry.update({"figures": row.result.figures,
                          "model_rmse": as_printed("%.6f", s.model_rmse), "best_baseline": s.best_name,
                          "best_baseline_rmse": as_printed("%.6f", s.best_rmse),
                          "skill": as_printed("%.4f", s.skill)})
        entries.append(entry)
    return _json(program, entries)


def check_report(opts, items):
    """The check's findings on every input, alone."""
    if opts.json:
        write_out(_json(opts.program, [dict(file=item.shown, **item.check.as_json()) for item in items]))
    else:
        write_out("\n".join(item.check.text() for item in items))


def misread_report(opts, row):
    """The findings on one input that looks misread, without a run."""
    write_out(json_document(opts.program, [row]) if opts.json else row.item.check.text())


def table_report(opts, unit, rows):
    """The table of many files, its findings above and notes below, and
    with --csv its CSV."""
    head, body = table_rows(unit, rows)
    if opts.csv is not None:
        write_csv(opts.csv, head, body)
    if opts.json:
        write_out(json_document(opts.program, rows))
    else:
        write_out(format_table(head, body) + "\n" + notes_below(opts.program, rows))
        if opts.csv is not None:
            write_out("Table written to %s\n" % shown(opts.csv))


def skills_of(row):
    """The skill of each run of a row's file (one run: one skill)."""
    return [row.result.summary.skill]


def skill_picture(opts, rows, workdir):
    """With --plot, the picture of every file's skill: the median over its
    runs and their range, against zero; files without a skill are named
    under the title."""
    names, spans, left_out = [], [], {}
    for row in rows:
        skills = sorted(s for s in (skills_of(row) if row.result is not None else []) if s == s)
        if not skills:
            left_out[row.verdict] = left_out.get(row.verdict, 0) + 1
            continue
        k = len(skills)
        middle = skills[k // 2] if k % 2 else (skills[k // 2 - 1] + skills[k // 2]) / 2
        names.append(row.item.shown)
        spans.append((middle, skills[0], skills[-1]))
    subtitle = "%d file%s with a skill: the point its median over the runs, the bar their range" % (
        len(names), "" if len(names) == 1 else "s")
    if left_out:
        subtitle += "; not drawn: " + ", ".join("%d %s" % (c, v) for v, c in sorted(left_out.items()))
    script, args, data = gnuplot.skill_chart(names, spans, "%s on %d files: skill against the best baseline"
                                             % (opts.program, len(rows)), subtitle)
    gnuplot.draw(script, args, opts.plot, workdir, opts.timeout, data)
    if not opts.json:
        write_out("Plot written to %s\n" % shown(opts.plot))


def single_report(opts, row, workdir):
    """One file's whole report, its warnings above it, and with --plot its
    picture; returns the status."""
    for line in row.result.warnings:
        sys.stderr.write("%s: %s\n" % (opts.program, line))
    if opts.json:
        write_out(json_document(opts.program, [row]))
    else:
        head = findings_above([row])
        seed = row.seed.words() if row.seed else "Seed: unknown (read from the saved report %s)." % shown(opts.report)
        write_out(head + row.result.text + seed + "\n")
    if opts.plot is not None:
        gnuplot.draw(row.result.plot[0], row.result.plot[1], opts.plot, workdir, opts.timeout)
        if not opts.json:
            write_out("Plot written to %s\n" % shown(opts.plot))
    if row.result.status == 1:
        sys.stderr.write("pricenets-eval: %s\n" % row.result.diverged_line)
    return row.result.status
