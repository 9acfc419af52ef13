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
from dataclasses import dataclass, field

from . import closecast, densebase, densetech, files, gnuplot, inputs, output, results, runner, windows
from .errors import Failure, Interrupted, shown, usage_error

MODULES = {"densetech": densetech, "densebase": densebase, "closecast": closecast}
SIGNALS = {signal.SIGINT: "SIGINT", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP"}
MISREAD = "no verdict: the input looks misread"


@dataclass
class Seed:
    seconds: int
    frozen: bool  # the program's clock was frozen at it

    def words(self, count=1):
        seeds = "" if count == 1 else " --seeds %d" % count
        if self.frozen:
            return "Seed: %d (--seed %d%s repeats this run)." % (self.seconds, self.seconds, seeds)
        return "Seed: %d, the second the run started (not frozen: libfaketime is not installed)." % self.seconds


def seed_for(opts, library):
    """The command's one Seed: --seed, or the second it started (frozen
    only with libfaketime's library; None: not installed)."""
    if opts.seed is not None:
        return Seed(opts.seed, True)
    return Seed(int(time.time()), library is not None)


def clock_at(seed, k, library):
    """The k-th seed after seed (0: itself) and the program's environment
    for it: its clock frozen there, or None when it cannot be."""
    seconds = Seed(seed.seconds + k, seed.frozen)
    return seconds, runner.frozen_clock(library, seconds.seconds) if seed.frozen else None


@dataclass
class Outcome:
    """One run of the program on one input, at one seed."""
    seed: Seed = None  # None: read from a saved report
    result: object = None  # the Evaluation
    failure: Failure = None


@dataclass
class Row:
    """One input's outcome at each of its seeds: a row of the table, or
    the whole report."""
    item: inputs.Input
    outcomes: list = field(default_factory=list)


# ---------------------------------------------------------------------------
# One file's run

def run_and_evaluate(opts, item, command_path, workdir, env, cuts=None, jobs=None):
    """The Evaluation of opts.program on one checked input (cuts: its
    windows, for --windows or --train-days)."""
    if cuts is not None:  # --windows or --train-days
        found = runner.find_program(opts.program, command_path)
        texts = windows.run(cuts[0], found, workdir, opts.timeout, env, jobs)
        return windows.evaluate(cuts[0], texts, cuts[1], item.shown, shown(os.path.basename(item.path)))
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


def plan_windows(opts, item):
    """The input's windows and its days closecast does not read, planned
    once for all its seeds."""
    return windows.plan(inputs.read_whole(item), opts.windows or 1, item.shown, item.check.scan, opts.train_days)


def evaluate_all(opts, items, seed, command_path, workdir, library):
    """Every checked input run at each seed (seed, seed+1, ...), file x
    seed tasks spread over opts.jobs threads; a failure is the row's
    unless there is only the one run."""
    count = opts.seeds or 1
    rows = [Row(item) for item in items]
    todo = [row for row in rows if not row.item.check.errors]
    # Each file's windows, planned before any run (a file too short for them
    # is refused at once).
    plans = [plan_windows(opts, row.item) if opts.windows is not None or opts.train_days is not None else None
             for row in todo]
    cuts = {id(row): plan for row, plan in zip(todo, plans)}
    tasks = [(row, k) for row in todo for k in range(count)]
    for row in todo:
        row.outcomes = [Outcome() for _ in range(count)]
    # A file's windows run in the task's own pool, the threads shared out.
    inner = max(1, opts.jobs // len(tasks)) if tasks else 1

    def one(number, row, k):
        folder = os.path.join(workdir, "run-%d" % number)
        os.mkdir(folder)
        outcome = row.outcomes[k]
        env = None
        if opts.report is None:
            outcome.seed, env = clock_at(seed, k, library)
        try:
            outcome.result = run_and_evaluate(opts, row.item, command_path, folder, env, cuts[id(row)], inner)
        except Failure as f:
            # One run's failure is the command's, but for --json, whose
            # results say it (so that a file's JSON is there for `table`);
            # bad usage is the command's always.
            if len(tasks) == 1 and (not opts.json or f.status == 2):
                raise
            outcome.failure = f

    # The progress line counts the program's runs: a window's is one.
    progress = output.Progress(0 if opts.report is not None else
                               sum(len(cuts[id(row)][0]) if cuts[id(row)] else 1 for row, _ in tasks))
    runner.on_run_end(progress.step)
    try:
        _run_tasks(opts, tasks, one)
    finally:
        runner.on_run_end(None)
        progress.close()
    return rows


def _run_tasks(opts, tasks, one):
    if len(tasks) <= 1:
        for number, (row, k) in enumerate(tasks):
            one(number, row, k)
        return
    pool = ThreadPoolExecutor(max_workers=min(opts.jobs, len(tasks)))
    try:
        futures = [pool.submit(one, number, row, k) for number, (row, k) in enumerate(tasks)]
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


# ---------------------------------------------------------------------------
# The command

def run(opts, command_path, workdir):
    """The check of every input, then (unless opts.check_only) the runs and
    their report; returns the status."""
    if opts.table:
        if opts.csv is not None:
            files.check_target(opts.csv)
            for path in opts.inputs:
                if os.path.exists(path) and os.path.exists(opts.csv) and os.path.samefile(path, opts.csv):
                    raise usage_error("--csv %s would write over the results it reads" % shown(opts.csv))
        output.table_report(opts, results.merge(opts.inputs))
        return 0
    if opts.plot is not None:
        gnuplot.check_target(opts.plot)
        gnuplot.find_gnuplot(opts.plot)
    if opts.csv is not None:
        files.check_target(opts.csv)
    library = None
    if opts.report is None and not opts.check_only:
        # The package manager is asked where libfaketime is (a quarter of a
        # second) while the inputs are read and checked.
        lookup = ThreadPoolExecutor(max_workers=1)
        found = lookup.submit(runner.faketime_library)
        lookup.shutdown(wait=False)
    items = [inputs.open_input(path, workdir, k, opts.timeout) for k, path in enumerate(opts.inputs)]
    for item in items:
        inputs.check_input(opts.program, item)
    if opts.report is None and not opts.check_only:
        library = found.result()
        if opts.seed is not None and library is None:
            raise usage_error("--seed needs libfaketime to freeze the program's clock (Debian package "
                              "libfaketime)")
        if (opts.seeds or 1) > 1 and library is None:
            raise usage_error("--seeds needs libfaketime to run the program at each seed (Debian package "
                              "libfaketime)")
    misread = any(item.check.errors for item in items)
    if opts.check_only:
        output.check_report(opts, items)
        return 3 if misread else 0
    if len(items) == 1 and misread:
        output.misread_report(opts, results.document(opts, None, MODULES[opts.program], [Row(items[0])]),
                              items[0])
        raise Failure(MISREAD, 3)
    output.early_report(opts, items, _ignored_days(opts, items))
    seed = seed_for(opts, library) if opts.report is None else None
    rows = evaluate_all(opts, items, seed, command_path, workdir, library)
    document = results.document(opts, seed, MODULES[opts.program], rows)
    if len(rows) == 1:
        return output.single_report(opts, rows[0], document, workdir)
    output.table_report(opts, document)
    if opts.plot is not None:
        output.skill_picture(opts, document, workdir)
    if misread:
        return 3
    return 1 if any(o.failure is not None or o.result.summary.diverged for row in rows for o in row.outcomes) else 0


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
