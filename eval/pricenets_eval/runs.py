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
from concurrent.futures import ThreadPoolExecutor
from concurrent.futures import TimeoutError as FutureTimeout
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

def run_and_evaluate(opts, item, command_path, workdir, env):
    """The Evaluation of opts.program on one checked input."""
    if opts.windows is not None or opts.train_days is not None:
        return evaluate_windows(opts, item, command_path, workdir, env)
    module = MODULES[opts.program]
    if opts.report is not None:
        text = inputs.read_report(opts.report)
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
    cuts, not_read = windows.plan(data, opts.windows or 1, item.shown, item.check.scan, opts.train_days)
    found = runner.find_program(opts.program, command_path)
    texts = windows.run(cuts, found, workdir, opts.timeout, env, opts.jobs)
    return windows.evaluate(cuts, texts, not_read, item.shown, shown(os.path.basename(item.path)))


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


# ---------------------------------------------------------------------------
# The command

def run(opts, command_path, workdir):
    """The check of every input, then (unless opts.check_only) the runs and
    their report; returns the status."""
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
    items = [inputs.open_input(path, workdir, k, opts.timeout) for k, path in enumerate(opts.inputs)]
    for item in items:
        inputs.check_input(opts.program, item)
    misread = any(item.check.errors for item in items)
    if opts.check_only:
        output.check_report(opts, items)
        return 3 if misread else 0
    if len(items) == 1 and misread:
        output.misread_report(opts, Row(items[0]))
        raise Failure(MISREAD, 3)
    early = [Row(item) for item in items]
    output.early_report(opts, early, _ignored_days(opts, items))
    progress = output.Progress(0 if opts.report is not None else
                               sum(opts.windows or 1 for item in items if not item.check.errors))
    runner.on_run_end(progress.step)
    try:
        rows = evaluate_all(opts, items, command_path, workdir, library)
    finally:
        runner.on_run_end(None)
        progress.close()
    if len(rows) == 1:
        return output.single_report(opts, rows[0], workdir)
    output.table_report(opts, MODULES[opts.program].UNIT, rows)
    if opts.plot is not None:
        output.skill_picture(opts, rows, workdir)
    if misread:
        return 3
    return 1 if any(row.verdict in ("failed", "diverged") for row in rows) else 0


def _ignored_days(opts, items):
    """(file as shown, first, last day not read) for each closecast input
    longer than the days closecast reads, unless --train-days takes the
    latest days instead."""
    if opts.program != "closecast" or opts.train_days is not None or opts.report is not None:
        return []
    out = []
    for item in items:
        if not item.check.errors and item.check.scan.not_read:
            span = windows.ignored_days(inputs.read_whole(item), item.check.scan)
            if span is not None:
                out.append((item.shown,) + span)
    return out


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
