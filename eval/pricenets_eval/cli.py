"""The command line.

  pricenets-eval check PROGRAM FILE...   the check alone
  pricenets-eval PROGRAM FILE...         the check, then the program on each
                                         file and its figures beside the
                                         naive baselines

Every input is checked first; a file with an error gets no verdict. One file
gives the program's whole report; several give one table, a row per file.
"""
import argparse
import csv
import io
import json
import os
import shutil
import signal
import stat
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from concurrent.futures import TimeoutError as FutureTimeout
from dataclasses import dataclass

from . import PROGRAMS, check, closecast, densebase, densetech, files, gnuplot, reading, runner, windows
from .errors import Failure, Interrupted, shown, usage_error
from .figures import MAX_REPORT_BYTES, wrap

USAGE = "usage: pricenets-eval [options] PROGRAM INPUT...\n       pricenets-eval check PROGRAM INPUT...\n" \
        "       pricenets-eval convert PROGRAM FILE [-o OUT] (see convert --help)"

# Long enough for densetech on 100000 rows on a slow machine (a few minutes
# on a current one).
DEFAULT_TIMEOUT = 3600
# The most read from a pipe, a FIFO or a device into the private copy.
MAX_STREAM_BYTES = 1 << 30

HELP = USAGE + """

Runs PROGRAM (densetech, densebase or closecast) on each INPUT and prints the
model's error beside naive baselines computed over exactly the same rows or
days. Each INPUT is first read by PROGRAM's own reading rules and checked;
a file that looks misread gets no verdict. `check` does only that; `convert`
rewrites a portal's, broker's or vendor's file in the layout PROGRAM reads.

  densetech  INPUT is a daily price file (any name; it is copied into a fresh
             directory as 3_month_testing_data.csv). Its MSE, RMSE and MAE
             beside previous close, same-day open and same-day midpoint.
  densebase  The same file. Its predictions for rows 0 and 10 beside the
             same three baselines.
  closecast  INPUT is an intraday bar file. RMSE, MAE and direction accuracy
             over the validation days for the model, persistence (today's
             close) and the training-window mean close.

One INPUT gives the whole report; several give one table, a row per file:
rows or days, the model's RMSE, the best baseline and its RMSE, the skill
score 1 - MSE(model)/MSE(best baseline) and a verdict (beats, loses, flat,
diverged, misread, failed, n/a).

Options:
  --seed SECONDS   run the program with its clock frozen at that second
                   (libfaketime), so that the run repeats byte for byte;
                   without it, the second the run started, printed
  --jobs N         run N programs at once (default: the processors, %d)
  --csv FILE       also write the table as CSV
  --json           print every figure as JSON instead of the text
  --timeout SECS   end a program or gnuplot run after SECS seconds
                   (default %d)
  --report FILE    read a report saved from an earlier run of PROGRAM on INPUT
                   (its standard output) instead of running PROGRAM (one INPUT)
  --plot FILE.png  also draw the figures (gnuplot, %dx%d pixels; one INPUT)
  --windows K      closecast only, one INPUT: K windows of 30 days, the latest
                   first (the file as given, then cut after the day 30, 60,
                   ... days before its last), each window's figures and all
                   of them pooled
  -h, --help       print this help and exit

Exit status: 0 done; 1 a program's run failed (its own status is passed on
for one INPUT) or diverged, or the plot could not be drawn; 2 bad usage, or
a file that cannot be read or does not fit; 3 an input looks misread (no
verdict); 130, 143, 129 interrupted by SIGINT, SIGTERM, SIGHUP.
""" % (os.cpu_count() or 1, DEFAULT_TIMEOUT, gnuplot.PLOT_WIDTH, gnuplot.PLOT_HEIGHT)

MODULES = {"densetech": densetech, "densebase": densebase, "closecast": closecast}
SIGNALS = {signal.SIGINT: "SIGINT", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP"}
MISREAD = "no verdict: the input looks misread"


def _on_signal(signum, frame):
    for s in SIGNALS:
        signal.signal(s, signal.SIG_IGN)
    # While a child is being started and recorded the signal is only noted:
    # the start raises it once the child can be ended.
    if runner.hold_signal(signum):
        return
    raise Interrupted(signum)


# ---------------------------------------------------------------------------
# Options

class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise usage_error("%s (see --help)" % message)


def _file_name(option):
    def check_name(value):
        if value == "":
            raise argparse.ArgumentTypeError("%s needs a file name" % option)
        return value
    return check_name


def _positive(kind, option):
    def check_number(value):
        try:
            number = kind(value)
        except ValueError:
            raise argparse.ArgumentTypeError("%s needs a number, not %r" % (option, shown(value)))
        if not number > 0 or number != number or number == float("inf"):
            raise argparse.ArgumentTypeError("%s needs a number above 0" % option)
        return number
    return check_number


def _seed(value):
    try:
        seconds = int(value)
    except ValueError:
        raise argparse.ArgumentTypeError("--seed needs a whole number of seconds, not %r" % shown(value))
    if not 0 <= seconds < 1 << 33:
        raise argparse.ArgumentTypeError("--seed needs seconds from 0 to %d" % ((1 << 33) - 1))
    return seconds


def _window_count(value):
    if not value.isdigit() or int(value) < 1:
        raise argparse.ArgumentTypeError("--windows needs a whole number of windows, 1 or more: %r" % shown(value))
    return int(value)


def parse_args(argv):
    parser = _Parser(prog="pricenets-eval", add_help=False, allow_abbrev=False)
    parser.add_argument("-h", "--help", action="store_true")
    parser.add_argument("--report", type=_file_name("--report"))
    parser.add_argument("--plot", type=_file_name("--plot"))
    parser.add_argument("--csv", type=_file_name("--csv"))
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--seed", type=_seed)
    parser.add_argument("--jobs", type=_positive(int, "--jobs"), default=os.cpu_count() or 1)
    parser.add_argument("--timeout", type=_positive(float, "--timeout"), default=DEFAULT_TIMEOUT)
    parser.add_argument("--windows", type=_window_count)
    parser.add_argument("words", nargs="*")
    opts = parser.parse_intermixed_args(argv)
    if opts.help:
        return None
    words = opts.words
    opts.check_only = bool(words) and words[0] == "check"
    if opts.check_only:
        words = words[1:]
    if len(words) < 2:
        raise usage_error("expected PROGRAM and INPUT (%s)" % USAGE.split("\n")[opts.check_only])
    if words[0] not in PROGRAMS:
        raise usage_error("unknown program %r: pricenets-eval evaluates %s"
                          % (shown(words[0]), ", ".join(PROGRAMS)))
    opts.program, opts.inputs = words[0], words[1:]
    for option in ("report", "plot", "windows"):
        if getattr(opts, option) is not None and len(opts.inputs) > 1:
            raise usage_error("--%s takes one INPUT, not %d" % (option, len(opts.inputs)))
    if opts.check_only:
        given = [o for o in ("report", "plot", "csv", "seed", "windows") if getattr(opts, o) is not None]
        if given:
            raise usage_error("check runs no program: --%s does not apply" % given[0])
    if opts.report is not None and opts.seed is not None:
        raise usage_error("--seed runs the program; --report reads a saved run instead")
    if opts.windows is not None and opts.program != "closecast":
        raise usage_error("--windows is for closecast: %s forecasts no days" % opts.program)
    if opts.windows is not None and opts.report is not None:
        raise usage_error("--windows runs closecast once per window; it takes no --report")
    return opts


# ---------------------------------------------------------------------------
# The inputs

@dataclass
class Input:
    path: str  # as given
    local: str  # where it is read and handed to the program from
    shown: str  # as printed
    check: object = None  # its check.Check, once read


def local_copy(path, dest, timeout):
    """A pipe, a FIFO or a device is read once, into dest, in a thread (a
    FIFO without a writer would block its open for ever): past `timeout`
    seconds the command gives up."""
    outcome = {}

    def copy():
        try:
            with open(path, "rb") as src, open(dest, "wb") as out:
                total = 0
                while True:
                    line = src.readline(reading.MAX_LINE_BYTES + 1)
                    if not line:
                        break
                    reading.bound_line(line, None)
                    total += len(line)
                    if total > MAX_STREAM_BYTES:
                        raise usage_error("more than %d bytes, more than pricenets-eval reads from a pipe"
                                          % MAX_STREAM_BYTES)
                    out.write(line)
        except Failure as f:
            outcome["failure"] = usage_error("%s: %s" % (shown(path), f))
        except OSError as e:
            outcome["failure"] = usage_error("cannot copy %s into %s: %s" % (shown(path), shown(dest),
                                                                               e.strerror or e))
        except Exception as e:  # noqa: B902  (reported by the main thread)
            outcome["failure"] = usage_error("cannot read %s: %s" % (shown(path), e))

    worker = threading.Thread(target=copy, daemon=True)
    worker.start()
    worker.join(timeout)
    if worker.is_alive():
        raise usage_error("%s gave no end of file within %g seconds (see --timeout)" % (shown(path), timeout))
    if "failure" in outcome:
        raise outcome["failure"]


def open_input(path, workdir, number, timeout):
    try:
        info = os.stat(path)
    except OSError as e:
        raise usage_error("cannot read %s: %s" % (shown(path), e.strerror or e))
    if stat.S_ISDIR(info.st_mode):
        raise usage_error("%s: is a directory, not a file" % shown(path))
    # A name under /dev or /proc (/dev/stdin, /dev/fd/63) may mean another
    # file to the program, whose descriptors are not this command's: such an
    # input is copied like a pipe.
    by_descriptor = os.path.abspath(path).startswith(("/dev/", "/proc/"))
    if stat.S_ISREG(info.st_mode) and not by_descriptor:
        if not os.access(path, os.R_OK):
            raise usage_error("cannot read %s: Permission denied" % shown(path))
        return Input(path, path, shown(path))
    copy = os.path.join(workdir, "input-%d" % number)
    local_copy(path, copy, timeout)
    return Input(path, copy, shown(path))


def check_input(program, item):
    try:
        with open(item.local, "rb") as fh:
            item.check = check.check_file(program, fh, item.shown)
    except Failure as f:
        raise usage_error("%s: %s" % (item.shown, f))
    except OSError as e:
        raise usage_error("cannot read %s: %s" % (item.shown, e.strerror or e))


def read_report(path):
    try:
        with open(path, "rb") as fh:
            text = fh.read(MAX_REPORT_BYTES + 1)
    except IsADirectoryError:
        raise usage_error("%s: is a directory, not a file" % shown(path))
    except OSError as e:
        raise usage_error("cannot read %s: %s" % (shown(path), e.strerror or e))
    if len(text) > MAX_REPORT_BYTES:
        raise usage_error("%s is larger than any report the programs print" % shown(path))
    return text.decode("latin-1")


# ---------------------------------------------------------------------------
# One file's run

@dataclass
class Seed:
    seconds: int
    frozen: bool  # the program's clock was frozen at it

    def words(self):
        if self.frozen:
            return "Seed: %d (--seed %d repeats this run)." % (self.seconds, self.seconds)
        return "Seed: %d, the second the run started (not frozen: libfaketime is not installed)." % self.seconds


def run_and_evaluate(opts, item, command_path, workdir, env):
    """The Evaluation of opts.program on one checked input."""
    if opts.windows is not None:
        return evaluate_windows(opts, item, command_path, workdir, env)
    if opts.report is not None:
        text = read_report(opts.report)
        warnings = []
    else:
        found = runner.find_program(opts.program, command_path)
        text, warnings = runner.run_program(opts.program, found, item.local, workdir, opts.timeout, env)
    scan = item.check.scan
    source = [d.values() for d in scan.days] if opts.program == "closecast" else scan.rows
    result = MODULES[opts.program].evaluate(text, source, item.shown,
                                            shown(os.path.basename(item.path)))
    result.warnings = warnings
    return result


def evaluate_windows(opts, item, command_path, workdir, env):
    """closecast on each of the input's opts.windows windows, pooled."""
    try:
        with open(item.local, "rb") as fh:
            data = fh.read(MAX_STREAM_BYTES + 1)
    except OSError as e:
        raise usage_error("cannot read %s: %s" % (item.shown, e.strerror or e))
    if len(data) > MAX_STREAM_BYTES:
        raise usage_error("%s: more than %d bytes, more than pricenets-eval cuts into windows"
                          % (item.shown, MAX_STREAM_BYTES))
    cuts, not_read = windows.plan(data, opts.windows, item.shown, item.check.scan)
    found = runner.find_program(opts.program, command_path)
    texts = windows.run(cuts, found, workdir, opts.timeout, env, opts.jobs)
    return windows.evaluate(cuts, texts, not_read, item.shown, shown(os.path.basename(item.path)))


@dataclass
class Row:
    item: Input
    seed: Seed = None
    result: object = None  # the Evaluation
    failure: Failure = None

    @property
    def verdict(self):
        if self.item.check.errors:
            return "misread"
        if self.failure is not None:
            return "failed"
        return self.result.summary.verdict


# ---------------------------------------------------------------------------
# Output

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


def _number(fmt, value):
    if value is None:
        return "-"
    if value != value:
        return "nan"
    return fmt % value


def table_rows(opts, rows):
    unit = "days" if opts.program == "closecast" else "rows"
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


def notes_below(opts, rows):
    """The failed runs and the programs' warnings, and what the skill is."""
    out = []
    for row in rows:
        if row.failure is not None:
            out += wrap("%s: %s" % (row.item.shown, row.failure), hang="    ")
        for line in row.result.warnings if row.result is not None else []:
            out += wrap("%s: %s: %s" % (row.item.shown, opts.program, line), hang="    ")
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


def json_document(opts, rows):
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
                          "model_rmse": _json_number("%.6f", s.model_rmse), "best_baseline": s.best_name,
                          "best_baseline_rmse": _json_number("%.6f", s.best_rmse),
                          "skill": _json_number("%.4f", s.skill)})
        entries.append(entry)
    return json.dumps({"program": opts.program, "files": entries}, indent=2, ensure_ascii=False) + "\n"


def _json_number(fmt, value):
    if value is None or value != value or value in (float("inf"), float("-inf")):
        return None
    return float(fmt % value)


# ---------------------------------------------------------------------------
# The command

def seed_for(opts, library):
    """(Seed, the program's environment) for a run starting now, with
    libfaketime's library (None: not installed)."""
    if opts.seed is not None:
        return Seed(opts.seed, True), runner.frozen_clock(library, opts.seed)
    now = int(time.time())
    if library is None:
        return Seed(now, False), None
    return Seed(now, True), runner.frozen_clock(library, now)


def evaluate_all(opts, items, command_path, workdir, library):
    rows = [Row(item) for item in items]
    todo = [row for row in rows if not row.item.check.errors]

    def one(k, row):
        folder = os.path.join(workdir, "run-%d" % k)
        os.mkdir(folder)
        if opts.report is None:
            row.seed, env = seed_for(opts, library)
        else:
            env = None
        try:
            row.result = run_and_evaluate(opts, row.item, command_path, folder, env)
        except Failure as f:
            if len(rows) == 1:
                raise
            row.failure = f

    if len(todo) <= 1:
        for k, row in enumerate(todo):
            one(k, row)
        return rows
    pool = ThreadPoolExecutor(max_workers=min(opts.jobs, len(todo)))
    try:
        futures = [pool.submit(one, k, row) for k, row in enumerate(todo)]
        for future in futures:
            # A short wait at a time, so that a signal is taken at once.
            while True:
                try:
                    future.result(timeout=0.5)
                    break
                except FutureTimeout:
                    continue
    except BaseException:
        # Interrupted, or a fault: the running programs are ended before the
        # workers are waited for.
        runner.end_children()
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    pool.shutdown(wait=True)
    return rows


def single_report(opts, row, workdir):
    """One file's whole report, its warnings above it; returns the status."""
    item = row.item
    for line in row.result.warnings:
        sys.stderr.write("%s: %s\n" % (opts.program, line))
    if opts.json:
        write_out(json_document(opts, [row]))
    else:
        head = findings_above([row])
        seed = row.seed.words() if row.seed else "Seed: unknown (read from the saved report %s)." % shown(opts.report)
        write_out(head + row.result.text + seed + "\n")
    if opts.plot is not None:
        gnuplot.draw(row.result.plot[0], row.result.plot[1], opts.plot, workdir, opts.timeout)
        if not opts.json:
            write_out("Plot written to %s\n" % shown(opts.plot))
    if row.result.status == 1 and opts.windows is not None:
        sys.stderr.write("pricenets-eval: closecast's training diverged in %s; its forecasts there are "
                         "not finite (status 1)\n" % windows.diverged_windows(row.result.figures))
    elif row.result.status == 1:
        sys.stderr.write("pricenets-eval: %s's training diverged; its %s not finite (status 1)\n"
                         % (opts.program, "forecasts are" if opts.program == "closecast" else "figures are"))
    return row.result.status


def run(opts, command_path, workdir):
    if opts.plot is not None:
        gnuplot.check_target(opts.plot)
        gnuplot.find_gnuplot(opts.plot)
    if opts.csv is not None:
        files.check_target(opts.csv)
    library = None
    if opts.report is None and not opts.check_only:
        library = runner.faketime_library()
        if opts.seed is not None and library is None:
            raise usage_error("--seed needs libfaketime to freeze the program's clock (Debian package "
                              "libfaketime)")
    items = [open_input(path, workdir, k, opts.timeout) for k, path in enumerate(opts.inputs)]
    for item in items:
        check_input(opts.program, item)
    misread = any(item.check.errors for item in items)
    if opts.check_only:
        if opts.json:
            write_out(json.dumps({"program": opts.program, "files": [
                dict(file=item.shown, **item.check.as_json()) for item in items]}, indent=2,
                ensure_ascii=False) + "\n")
        else:
            write_out("\n".join(item.check.text() for item in items))
        return 3 if misread else 0
    if len(items) == 1 and misread:
        if opts.json:
            write_out(json_document(opts, [Row(items[0])]))
        else:
            write_out(items[0].check.text())
        raise Failure(MISREAD, 3)
    rows = evaluate_all(opts, items, command_path, workdir, library)
    if len(rows) == 1:
        return single_report(opts, rows[0], workdir)
    head, body = table_rows(opts, rows)
    if opts.csv is not None:
        write_csv(opts.csv, head, body)
    if opts.json:
        write_out(json_document(opts, rows))
    else:
        write_out(findings_above(rows) + format_table(head, body) + "\n" + notes_below(opts, rows))
        if opts.csv is not None:
            write_out("Table written to %s\n" % shown(opts.csv))
    if misread:
        return 3
    return 1 if any(row.verdict in ("failed", "diverged") for row in rows) else 0


def _standard_streams():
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


def _quiet_stdout():
    """After a failed write, standard output goes to /dev/null, so that the
    interpreter's last flush finds nothing to complain about."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)
    except OSError:
        pass


def main(argv, command_path):
    """Runs the command line argv; returns the exit status. The signals'
    handlers are this command's while it runs and given back after."""
    if argv[:1] == ["convert"]:
        from . import convert
        return convert.main(argv[1:])
    previous = {signum: signal.getsignal(signum) for signum in SIGNALS}
    try:
        return _main(argv, command_path)
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def _main(argv, command_path):
    for signum in SIGNALS:
        signal.signal(signum, _on_signal)
    runner.allow_children()
    workdir = None
    try:
        try:
            _standard_streams()
            opts = parse_args(argv)
            if opts is None:
                write_out(HELP)
                return 0
            try:
                with runner.signals_held():  # made and recorded, so always removed
                    workdir = tempfile.mkdtemp(prefix="pricenets-eval-")
            except OSError as e:
                raise Failure("cannot make a temporary directory: %s" % (e.strerror or e), 2)
            return run(opts, command_path, workdir)
        finally:
            # Nothing stops the cleaning up, not even a second signal.
            for signum in SIGNALS:
                signal.signal(signum, signal.SIG_IGN)
            runner.end_children()
            if workdir is not None:
                shutil.rmtree(workdir, ignore_errors=True)
    except Interrupted as stop:
        _say("interrupted by %s" % SIGNALS.get(stop.signum, stop.signum))
        return 128 + stop.signum
    except ReaderGone:
        _quiet_stdout()
        return 1
    except Failure as f:
        if f.status == 2 and str(f).startswith("cannot write the output"):
            _quiet_stdout()
        _say(str(f))
        return f.status
    except Exception as e:  # noqa: B902  (no traceback reaches the user)
        _say("internal error: %s: %s" % (type(e).__name__, e))
        return 2


def _say(line):
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        _quiet_stdout()
    try:
        sys.stderr.write("pricenets-eval: %s\n" % line)
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
