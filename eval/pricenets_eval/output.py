"""What the command prints and writes: one file's whole report, the table of
many (as text, CSV or JSON), the check's findings above it and the notes
below, and the standard streams' care (closed ones, a reader gone away,
the one line a failure says)."""
import csv
import io
import json
import os
import sys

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


def write_bytes(data):
    """Bytes on standard output, after the text before them."""
    try:
        sys.stdout.flush()
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
    except BrokenPipeError:
        raise ReaderGone()
    except OSError as e:
        raise Failure("cannot write the output: %s" % (e.strerror or e), 2)


def csv_on_stdout(opts):
    """Whether --csv names standard output, where the CSV then goes in
    place of the text."""
    return opts.csv is not None and files.target(opts.csv).how == files.STDOUT


def write_csv(path, head, body):
    """The table as CSV at path, as files.put writes it (standard output
    through write_bytes)."""
    buf = io.StringIO()
    writer = csv.writer(buf, lineterminator="\n")
    writer.writerow(head)
    writer.writerows(body)
    data = buf.getvalue().encode("utf-8", "backslashreplace")
    files.put(path, data, write_bytes)


def _json(program, entries):
    # ASCII alone (other characters as \u escapes): valid JSON in any locale.
    return json.dumps({"program": program, "files": entries}, indent=2, ensure_ascii=True) + "\n"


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


def _csv_instead(opts, unit, rows):
    """With --csv, the table written there; True when that was standard
    output, which then holds the CSV alone."""
    if opts.csv is None:
        return False
    on_stdout = csv_on_stdout(opts)
    write_csv(opts.csv, *table_rows(unit, rows))
    return on_stdout


def _csv_written(opts):
    if opts.csv is not None and not opts.json:
        write_out("Table written to %s\n" % shown(opts.csv))


def misread_report(opts, unit, row):
    """The findings on one input that looks misread, without a run (with
    --csv its one row too)."""
    if _csv_instead(opts, unit, [row]):
        return
    write_out(json_document(opts.program, [row]) if opts.json else row.item.check.text())
    _csv_written(opts)


def table_report(opts, unit, rows):
    """The table of many files, its findings above and notes below, and
    with --csv its CSV."""
    if _csv_instead(opts, unit, rows):
        return
    head, body = table_rows(unit, rows)
    if opts.json:
        write_out(json_document(opts.program, rows))
    else:
        write_out(findings_above(rows) + format_table(head, body) + "\n" + notes_below(opts.program, rows))
    _csv_written(opts)


def single_report(opts, unit, row, workdir):
    """One file's whole report, its warnings above it, with --csv its
    one-row table and with --plot its picture; returns the status."""
    for line in row.result.warnings:
        sys.stderr.write("%s: %s\n" % (opts.program, line))
    csv_only = _csv_instead(opts, unit, [row])
    if csv_only:
        pass
    elif opts.json:
        write_out(json_document(opts.program, [row]))
    else:
        head = findings_above([row])
        seed = row.seed.words() if row.seed else "Seed: unknown (read from the saved report %s)." % shown(opts.report)
        write_out(head + row.result.text + seed + "\n")
        _csv_written(opts)
    if opts.plot is not None:
        gnuplot.draw(row.result.plot[0], row.result.plot[1], opts.plot, workdir, opts.timeout)
        if not opts.json and not csv_only:
            write_out("Plot written to %s\n" % shown(opts.plot))
    if row.result.status == 1:
        sys.stderr.write("pricenets-eval: %s\n" % row.result.diverged_line)
    return row.result.status
