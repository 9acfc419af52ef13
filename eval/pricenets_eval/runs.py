"""The runs of one command: the inputs checked, the program run on each
(its clock frozen at a seed), at once on several in a pool of threads, the
figures handed to the output; and around it all the command's life: its
signals, its private directory, every child ended and the directory
removed however it stops, and the one status it ends with."""
import os
import signal
import threading
import time

from . import files, inputs, output, runner
from .errors import Failure, Interrupted, shown, usage_error
from .records import field, record


def module_of(program):
    """The module of a program's facts (densetech, densebase, closecast).
    Each module not every run needs (another program's, the windows', the
    results', the picture's) is imported where it is first used, so that
    the program starts the sooner."""
    return __import__("%s.%s" % (__package__, program), fromlist=["NAME"])


SIGNALS = {signal.SIGINT: "SIGINT", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP"}
MISREAD = "no verdict: the input looks misread"


NOT_INSTALLED = "libfaketime is not installed"
PROBE_SECONDS = 1 << 30  # 2004-01-10 13:37:04 UTC


@record
class Seed:
    seconds: int
    frozen: bool  # the program's clock was frozen at it
    why: str = NOT_INSTALLED  # why not

    def words(self, count=1):
        seeds = "" if count == 1 else " --seeds %d" % count
        if self.frozen:
            return "Seed: %d (--seed %d%s repeats this run)." % (self.seconds, self.seconds, seeds)
        return "Seed: %d, the second the run started (not frozen: %s)." % (self.seconds, self.why)


def seed_for(opts, library, why=NOT_INSTALLED):
    """The command's one Seed: --seed, or the second it started (frozen
    only with libfaketime's library; None: not to be used, for the reason
    why)."""
    if opts.seed is not None:
        return Seed(opts.seed, True)
    return Seed(int(time.time()), library is not None, why)


def clock_at(seed, k, library, environment=None):
    """The k-th seed after seed (0: itself) and the program's environment
    for it (made from environment, by default this command's): its clock
    frozen there, or free of libfaketime when it cannot be."""
    seconds = Seed(seed.seconds + k, seed.frozen, seed.why)
    return seconds, (runner.frozen_clock(library, seconds.seconds, environment) if seed.frozen else
                     runner.unfrozen(environment))


@record
class Outcome:
    """One run of the program on one input, at one seed."""
    seed: Seed = None  # None: read from a saved report
    result: object = None  # the Evaluation
    failure: Failure = None


def find_library(opts):
    """libfaketime's library and why not when it is None. With --seed or
    --seeds, none is a failure (status 2)."""
    library = runner.faketime_library()
    if library is None:
        if opts.seed is not None:
            raise usage_error("--seed needs libfaketime to freeze the program's clock (Debian package "
                              "libfaketime)")
        if (opts.seeds or 1) > 1:
            raise usage_error("--seeds needs libfaketime to run the program at each seed (Debian package "
                              "libfaketime)")
        return None, NOT_INSTALLED
    return library, None


def clock_probe(opts, library, workdir):
    """The probe of libfaketime's frozen clock, at the seed, or at a second
    long past where a running clock could show the same."""
    seconds = opts.seed if opts.seed is not None and abs(opts.seed - time.time()) > 3600 else PROBE_SECONDS
    return runner.ClockProbe(library, seconds, workdir, opts.timeout)


def not_frozen(opts, failed):
    """Why the clock was not frozen (the probe's reason, failed), where that
    is no failure; with --seed or --seeds it is one (status 2)."""
    if opts.seed is not None or (opts.seeds or 1) > 1:
        raise usage_error("--seed%s cannot freeze the program's clock: %s" % ("s" if opts.seed is None else "", failed))
    return "libfaketime did not freeze the clock: %s" % failed


@record
class Row:
    """One input's outcome at each of its seeds: a row of the table, or
    the whole report."""
    item: inputs.Input
    outcomes: list = field(default_factory=list)
    checked: object = field(default_factory=threading.Event)  # set once item.check is there (or never will be)


# ---------------------------------------------------------------------------
# One file's run

def run_and_evaluate(opts, item, command_path, workdir, env, cuts=None, jobs=None, report=None, checked=None,
                     started=None):
    """The Evaluation of opts.program on one input (cuts: its windows, for
    --windows or --train-days; report: the saved report's text, read from
    opts.report unless given; checked: an Event set once the input's check
    is done, if it may not be yet; started: the run, started already by
    start_run)."""
    if cuts is not None:  # --windows or --train-days
        found = runner.find_program(opts.program, command_path)
        from . import windows
        texts, said = windows.run(cuts[0], found, workdir, opts.timeout, env, jobs)
        for line in said:
            output.warn(line)
        return windows.evaluate(cuts[0], texts, cuts[1], item.shown, shown(os.path.basename(item.path)))
    module = module_of(opts.program)
    if report is None and opts.report is not None:
        report = inputs.read_report(opts.report, workdir, opts.timeout)
    if report is not None:
        text = report
        warnings = []
    elif started is not None:
        text, warnings = started.finish()
    else:
        found = runner.find_program(opts.program, command_path)
        text, warnings = runner.run_program(module, found, item.local, workdir, opts.timeout, env)
    if checked is not None:
        checked.wait()
        if item.check is None or item.check.errors:
            raise Failure("no check of %s to evaluate its run against" % item.shown, 1)  # (the command ends)
    result = module.evaluate(text, module.from_scan(item.check.scan), item.shown,
                             shown(os.path.basename(item.path)))
    result.warnings = warnings
    return result


def start_run(opts, item, command_path, workdir, env):
    """opts.program started on one input, as run_and_evaluate runs it."""
    found = runner.find_program(opts.program, command_path)
    return runner.start_program(module_of(opts.program), found, item.local, workdir, opts.timeout, env)


def plan_windows(opts, item):
    """The input's windows and its days closecast does not read, planned
    once for all its seeds."""
    from . import windows
    return windows.plan(inputs.read_whole(item), opts.windows or 1, item.shown, item.check.scan, opts.train_days)


def check_all(opts, items):
    """Every input checked, several at once in opts.jobs threads (the
    findings kept in the order of the inputs); the first failure in input
    order is the command's."""
    runner.run_each([lambda item=item: inputs.check_input(opts.program, item) for item in items], opts.jobs)


def evaluate_all(opts, items, seed, command_path, workdir, library, report=None, again=False):
    """Every input run at each seed (seed, seed+1, ...), file x seed tasks,
    at most opts.jobs programs at once; a failure is the row's unless there
    is only the one run. Inputs not yet checked are checked here, in input
    order: of many, each file's runs start as soon as its check is done and
    its findings are printed; the runs of one start as it is checked, and
    are ended should it look misread (Misread is raised). again: the runs
    made a second time (in directories of their own)."""
    count = opts.seeds or 1
    rows = [Row(item) for item in items]
    for row in rows:
        if row.item.check is not None:
            row.checked.set()
    single = len(items) == 1 and count == 1
    checking = any(item.check is None for item in items)
    # Each file's windows, planned before any run (a file too short for them
    # is refused at once): inputs checked already.
    planned = opts.windows is not None or opts.train_days is not None
    cuts = {id(row): plan_windows(opts, row.item) if planned and not row.item.check.errors else None
            for row in rows} if not checking else {}
    todo = len([row for row in rows if checking or not row.item.check.errors]) * count
    # A file's windows run in the task's own pool, the threads shared out.
    inner = max(1, opts.jobs // todo) if todo else 1

    environment = dict(os.environ)  # (read once: os.environ decodes every variable each time)

    def one(number, row, k, check=None):
        folder = os.path.join(workdir, ("again-%d" if again else "run-%d") % number)
        os.mkdir(folder)
        outcome = row.outcomes[k]
        env = None
        if opts.report is None:
            outcome.seed, env = clock_at(seed, k, library, environment)
        try:
            started = None
            if check is not None:
                # The one run started, then its input checked while it runs.
                started = start_run(opts, row.item, command_path, folder, env)
                try:
                    check(row)
                except BaseException:
                    started.abandon()  # (the program is ended with the others)
                    raise
            outcome.result = run_and_evaluate(opts, row.item, command_path, folder, env, cuts.get(id(row)), inner,
                                              report, row.checked, started)
        except Failure as f:
            # One run's failure is the command's, but for --json, whose
            # results say it (so that a file's JSON is there for `table`);
            # bad usage is the command's always.
            if single and (not opts.json or f.status == 2):
                raise
            outcome.failure = f
        finally:
            if not single:
                # Its programs have ended and their files are read: removed
                # now, while the other runs go on, not all at the end.
                import shutil
                shutil.rmtree(folder, ignore_errors=True)

    def check(row):
        """row's input checked, its findings printed; Misread raised for one
        input that looks misread, whose runs have started."""
        try:
            inputs.check_input(opts.program, row.item)
        finally:
            row.checked.set()
        ignored = _ignored_days(opts, [row.item])
        output.early_findings(opts, row.item, ignored[0][1:] if ignored else None, many=len(rows) > 1)
        if row.item.check.errors:
            if len(rows) == 1:
                raise Misread()
            progress.add(-count)

    def feed(add):
        number = 0
        for row in rows:
            ahead = len(rows) == 1 and row.item.check is None
            if ahead and single:
                row.outcomes = [Outcome()]
                try:
                    one(0, row, 0, check)
                except Failure as f:
                    # The command's, but raised once this is done: from
                    # here it would end the children (the clock's probe
                    # among them) as an interruption does.
                    failed.append(f)
                return
            if ahead:
                number = add_runs(add, number, row)
            if row.item.check is None:
                check(row)
            if not (ahead or row.item.check.errors):
                number = add_runs(add, number, row)
        if checking and len(rows) > 1:
            output.findings_end(opts, items)

    def add_runs(add, number, row):
        row.outcomes = [Outcome() for _ in range(count)]
        for k in range(count):
            add(lambda number=number, row=row, k=k: one(number, row, k))
            number += 1
        return number

    # The progress line counts the program's runs: a window's is one.
    progress = output.Progress(0 if opts.report is not None else
                               sum(len(cuts[id(row)][0]) if cuts.get(id(row)) else 1
                                   for row in rows if checking or not row.item.check.errors) * count)
    runner.on_run_end(progress.step)
    # Threads beyond the programs' places: each prepares its next run, or
    # reads a report, while the others' programs run.
    runner.limit_programs(opts.jobs)
    try:
        failed = []
        if not single:
            runner.serve_starts()
        runner.run_fed(feed, 1 if single else 2 * opts.jobs)
        if failed:
            raise failed[0]
    finally:
        runner.stop_serving()
        runner.limit_programs(None)
        runner.on_run_end(None)
        progress.close()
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
        from . import gnuplot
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
    if opts.table:
        if opts.csv is not None:
            files.check_target(opts.csv)
            for path in opts.inputs:
                if os.path.exists(path) and os.path.exists(opts.csv) and os.path.samefile(path, opts.csv):
                    raise usage_error("--csv %s would write over the results it reads" % shown(opts.csv))
        from . import results
        output.table_report(opts, results.merge(opts.inputs))
        return 0
    check_names(opts)
    library, why = None, NOT_INSTALLED
    if opts.report is None and not opts.check_only:
        library, why = find_library(opts)
    items = [inputs.open_input(path, workdir, k, opts.timeout) for k, path in enumerate(opts.inputs)]
    if opts.convert:
        for k, item in enumerate(items):
            notes = inputs.convert_input(opts.program, item, workdir, k)
            output.say("converted %s for %s (--convert):" % (item.shown, opts.program))
            output.notes_of_convert(notes)
    # The inputs are checked as their runs go (see evaluate_all), unless the
    # windows of each must be planned first or no program runs.
    if opts.check_only or opts.windows is not None or opts.train_days is not None or opts.report is not None:
        check_all(opts, items)
        misread = any(item.check.errors for item in items)
        if opts.check_only:
            output.check_report(opts, items)
            return 3 if misread else 0
        if len(items) == 1 and misread:
            _misread(opts, items[0])
        output.early_report(opts, items, _ignored_days(opts, items))
    report = None
    if opts.report is not None:
        report = inputs.read_report(opts.report, workdir, opts.timeout)
        rows = evaluate_all(opts, items, None, command_path, workdir, None, report)
    else:
        try:
            seed, rows = _frozen_runs(opts, items, command_path, workdir, library, why)
        except Misread:
            _misread(opts, items[0])
    misread = any(item.check.errors for item in items)
    from . import results
    document = results.document(opts, seed if opts.report is None else None, module_of(opts.program), rows)
    if len(rows) == 1:
        return output.single_report(opts, rows[0], document, workdir)
    output.table_report(opts, document)
    if opts.plot is not None:
        output.skill_picture(opts, document, workdir)
    if misread:
        return 3
    return 1 if any(o.failure is not None or o.result.summary.diverged for row in rows for o in row.outcomes) else 0


def _frozen_runs(opts, items, command_path, workdir, library, why):
    """The seed and every input's runs at it, the program's clock frozen
    there where libfaketime is found. The probe that tells whether
    libfaketime does freeze the clock runs beside the first program, not
    before it; should it find that it does not, the runs made under it are
    done again with the clock running (or, with --seed or --seeds, the
    command fails)."""
    probe = clock_probe(opts, library, workdir) if library is not None else None
    seed = seed_for(opts, library, why)
    if probe is not None:
        runner.on_start(probe.start)
    try:
        try:
            rows = evaluate_all(opts, items, seed, command_path, workdir, library)
        except Failure:
            if probe is None or probe.outcome() is None:
                raise
        failed = probe.outcome() if probe is not None else None
    finally:
        runner.on_start(None)
    if failed is None:
        return seed, rows
    seed = seed_for(opts, None, not_frozen(opts, failed))
    return seed, evaluate_all(opts, items, seed, command_path, workdir, None, again=True)


class Misread(Exception):
    """The one input looks misread: its runs, started as it was checked, are
    ended, and it gets no verdict."""


def _misread(opts, item):
    from . import results
    output.misread_report(opts, results.document(opts, None, module_of(opts.program), [Row(item)]), item)
    raise Failure(MISREAD, 3)


def _ignored_days(opts, items):
    """(file as shown, first, last day not read) for each closecast input
    longer than the days closecast reads, unless --train-days takes the
    latest days instead."""
    if opts.program != "closecast" or opts.train_days is not None or opts.report is not None:
        return []
    out = []
    for item in items:
        if not item.check.errors and item.check.scan.not_read:
            from . import windows
            span = windows.ignored_days(inputs.read_whole(item), item.check.scan)
            if span is not None:
                out.append((item.shown,) + span)
    return out


def private_directory(prefix="pricenets-eval-"):
    """A new directory that only this user may enter, in the first of the
    places for temporary files (TMPDIR, TEMP, TMP, /tmp, /var/tmp, /usr/tmp,
    the working directory) where one can be made; the first place's error
    when none can. (As tempfile.mkdtemp, without tempfile's imports.)"""
    places = [os.environ.get(name) for name in ("TMPDIR", "TEMP", "TMP")] + ["/tmp", "/var/tmp", "/usr/tmp"]
    try:
        places.append(os.getcwd())
    except OSError:
        pass
    first = None
    for place in filter(None, places):
        for _ in range(100):
            path = os.path.join(os.path.abspath(place), prefix + os.urandom(5).hex())
            try:
                os.mkdir(path, 0o700)
                return path
            except FileExistsError:
                continue
            except OSError as e:
                first = first or e
                break
    raise first or FileExistsError("no unused name for a temporary directory")


def _on_signal(signum, frame):
    for s in SIGNALS:
        signal.signal(s, signal.SIG_IGN)
    # While a child is being started and recorded the signal is only noted:
    # the start raises it once the child can be ended.
    if runner.hold_signal(signum):
        return
    raise Interrupted(signum)


def command(parse, help_text, command_path):
    """Runs the command whose options parse() gives (None: print help_text());
    returns the exit status. The signals' handlers are this command's while
    it runs and given back after; after an interruption they stay ignored,
    so that a second signal cannot end the process (its earlier handlers
    exit at once) with its own status in place of the first's."""
    previous = {signum: signal.getsignal(signum) for signum in SIGNALS}
    give_back = True
    try:
        status, interrupted = _command(parse, help_text, command_path)
        give_back = not interrupted
        return status
    finally:
        if give_back:
            for signum, handler in previous.items():
                signal.signal(signum, handler)


def _command(parse, help_text, command_path):
    """The command's status, and whether a signal ended it."""
    try:
        return _statused(parse, help_text, command_path), False
    except Interrupted as stop:
        output.say("interrupted by %s" % SIGNALS.get(stop.signum, stop.signum))
        return 128 + stop.signum, True


def _statused(parse, help_text, command_path):
    for signum in SIGNALS:
        signal.signal(signum, _on_signal)
    runner.allow_children()
    workdir = None
    try:
        try:
            output.standard_streams()
            opts = parse()
            if opts is None:
                output.write_out(help_text())
                return 0
            try:
                with runner.signals_held():  # made and recorded, so always removed
                    workdir = private_directory()
            except OSError as e:
                raise Failure("cannot make a temporary directory: %s" % (e.strerror or e), 2)
            return run(opts, command_path, workdir)
        finally:
            # Nothing stops the cleaning up, not even a second signal; a
            # first one taken here is raised when it is done.
            with runner.signals_held():
                for signum in SIGNALS:
                    signal.signal(signum, signal.SIG_IGN)
                runner.end_children()
                if workdir is not None:
                    import shutil  # (not needed before: its import would only delay the first run)
                    shutil.rmtree(workdir, ignore_errors=True)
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
