"""The runs of one command: the inputs checked, the program run on each
(its clock frozen at a seed), at once on several in a pool of threads, the
figures handed to the output; and around it all the command's life: its
signals, its private directory, every child ended and the directory
removed however it stops, and the one status it ends with."""
import os
import shutil
import signal
import tempfile
import time
from dataclasses import dataclass

from . import closecast, densebase, densetech, files, gnuplot, inputs, output, runner, windows
from .errors import Failure, Interrupted, shown, usage_error

MODULES = {"densetech": densetech, "densebase": densebase, "closecast": closecast}
SIGNALS = {signal.SIGINT: "SIGINT", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP"}
MISREAD = "no verdict: the input looks misread"


@dataclass
class Seed:
    seconds: int
    frozen: bool  # the program's clock was frozen at it

    def words(self):
        if self.frozen:
            return "Seed: %d (--seed %d repeats this run)." % (self.seconds, self.seconds)
        return "Seed: %d, the second the run started (not frozen: libfaketime is not installed)." % self.seconds


def seed_for(opts, library):
    """(Seed, the program's environment) for a run starting now, with
    libfaketime's library (None: not installed)."""
    if opts.seed is not None:
        return Seed(opts.seed, True), runner.frozen_clock(library, opts.seed)
    now = int(time.time())
    if library is None:
        return Seed(now, False), None
    return Seed(now, True), runner.frozen_clock(library, now)


@dataclass
class Row:
    """One input's outcome: a row of the table, or the whole report."""
    item: inputs.Input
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
# One file's run

def run_and_evaluate(opts, item, command_path, workdir, env, report=None):
    """The Evaluation of opts.program on one checked input (or of the saved
    report's text, read from opts.report unless given)."""
    if opts.windows is not None:
        return evaluate_windows(opts, item, command_path, workdir, env)
    module = MODULES[opts.program]
    if report is None and opts.report is not None:
        report = inputs.read_report(opts.report, workdir, opts.timeout)
    if report is not None:
        text = report
        warnings = []
    else:
        found = runner.find_program(opts.program, command_path)
        text, warnings = runner.run_program(module, found, item.local, workdir, opts.timeout, env)
    result = module.evaluate(text, module.from_scan(item.check.scan), item.shown,
                             shown(os.path.basename(item.path)))
    result.warnings = warnings
    return result


def evaluate_windows(opts, item, command_path, workdir, env):
    """closecast on each of the input's opts.windows windows, pooled."""
    data = inputs.read_whole(item)
    cuts, not_read = windows.plan(data, opts.windows, item.shown, item.check.scan)
    found = runner.find_program(opts.program, command_path)
    texts = windows.run(cuts, found, workdir, opts.timeout, env, opts.jobs)
    return windows.evaluate(cuts, texts, not_read, item.shown, shown(os.path.basename(item.path)))


def evaluate_all(opts, items, command_path, workdir, library, report=None):
    rows = [Row(item) for item in items]
    todo = [row for row in rows if not row.item.check.errors]

    def one(k, row):
        folder = os.path.join(workdir, "run-%d" % k)
        os.mkdir(folder)
        if report is None:
            row.seed, env = seed_for(opts, library)
        else:
            env = None
        try:
            row.result = run_and_evaluate(opts, row.item, command_path, folder, env, report)
        except Failure as f:
            if len(rows) == 1:
                raise
            row.failure = f

    runner.run_each([lambda k=k, row=row: one(k, row) for k, row in enumerate(todo)], opts.jobs)
    return rows


# ---------------------------------------------------------------------------
# The command

def check_names(opts):
    """Before anything is read or run: a working directory that is gone
    (where a name is relative to it), and the output names, each one that
    can be written and none the same file as an input or as the other."""
    given = opts.inputs + [p for p in (opts.report, opts.csv, opts.plot) if p not in (None, files.STANDARD_OUTPUT)]
    if any(not os.path.isabs(p) for p in given):
        try:
            os.getcwd()
        except FileNotFoundError:
            raise usage_error("the working directory is gone (removed): the names given relative to it "
                              "lead nowhere")
        except OSError:
            pass  # too long a name for the system to give: relative names still lead there
    targets = []
    if opts.plot is not None:
        targets.append(("--plot", gnuplot.check_target(opts.plot)))
    if opts.csv is not None:
        where = files.check_target(opts.csv)
        if where.how == files.STDOUT and opts.json:
            raise usage_error("--csv %s and --json both go to standard output" % shown(opts.csv))
        targets.append(("--csv", where))
    sources = [(path, files.identities(path)) for path in opts.inputs + ([opts.report] if opts.report else [])]
    for k, (option, where) in enumerate(targets):
        if where.how == files.STDOUT:
            continue
        for path, same in sources:
            if where.same & same:
                raise usage_error("%s %s is the input %s: pricenets-eval never writes over an input"
                                  % (option, shown(where.path), shown(path)))
        for other_option, other in targets[:k]:
            if where.clashes(other):
                raise usage_error("%s %s is the same file as %s %s" % (option, shown(where.path), other_option,
                                                                     shown(other.path)))
    if opts.plot is not None:
        gnuplot.find_gnuplot(opts.plot)


def run(opts, command_path, workdir):
    """The check of every input, then (unless opts.check_only) the runs and
    their report; returns the status."""
    check_names(opts)
    library = None
    if opts.report is None and not opts.check_only:
        library = runner.faketime_library()
        if opts.seed is not None and library is None:
            raise usage_error("--seed needs libfaketime to freeze the program's clock (Debian package "
                              "libfaketime)")
    items = [inputs.open_input(path, workdir, k, opts.timeout) for k, path in enumerate(opts.inputs)]
    for item in items:
        inputs.check_input(opts.program, item)
    misread = any(item.check.errors for item in items)
    if opts.check_only:
        output.check_report(opts, items)
        return 3 if misread else 0
    unit = MODULES[opts.program].UNIT
    if len(items) == 1 and misread:
        output.misread_report(opts, unit, Row(items[0]))
        raise Failure(MISREAD, 3)
    report = None
    if opts.report is not None:
        report = inputs.read_report(opts.report, workdir, opts.timeout)
    rows = evaluate_all(opts, items, command_path, workdir, library, report)
    if len(rows) == 1:
        return output.single_report(opts, unit, rows[0], workdir)
    output.table_report(opts, unit, rows)
    if misread:
        return 3
    return 1 if any(row.verdict in ("failed", "diverged") for row in rows) else 0


def _on_signal(signum, frame):
    for s in SIGNALS:
        signal.signal(s, signal.SIG_IGN)
    # While a child is being started and recorded the signal is only noted:
    # the start raises it once the child can be ended.
    if runner.hold_signal(signum):
        return
    raise Interrupted(signum)


def command(parse, help_text, command_path):
    """Runs the command whose options parse() gives (None: print help_text);
    returns the exit status. The signals' handlers are this command's while
    it runs and given back after."""
    previous = {signum: signal.getsignal(signum) for signum in SIGNALS}
    try:
        return _command(parse, help_text, command_path)
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def _command(parse, help_text, command_path):
    for signum in SIGNALS:
        signal.signal(signum, _on_signal)
    runner.allow_children()
    workdir = None
    try:
        try:
            output.standard_streams()
            opts = parse()
            if opts is None:
                output.write_out(help_text)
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
        output.say("interrupted by %s" % SIGNALS.get(stop.signum, stop.signum))
        return 128 + stop.signum
    except output.ReaderGone:
        output.quiet_stdout()
        return 1
    except Failure as f:
        if f.status == 2 and str(f).startswith("cannot write the output"):
            output.quiet_stdout()
        output.say(str(f))
        return f.status
    except Exception as e:  # noqa: B902  (no traceback reaches the user)
        output.say("internal error: %s: %s" % (type(e).__name__, e))
        return 2
