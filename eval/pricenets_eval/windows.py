"""closecast over several windows of 30 days, the latest first: the file as
given, then the file cut after the day 30 days before its last, then 60, and
so on. Each cut is a file of its own that closecast runs on, so each window
is trained on the days before it exactly as closecast trains on any file.
The report gives each window's figures and the figures pooled over all the
windows' forecasts.

A cut is a prefix of the input ending at a line boundary, placed so that
closecast, reading it by its own day rule, builds exactly the first days it
builds from the whole file: the cut lies just before the line that opens the
next day closecast builds (kept or dropped), so every bar of the window's
last day is in and no converting bar after it. Lines that closecast skips
do not change a day, and the first line (a header or not) is always in.
closecast keeps at most 600 days; the windows are counted back from the
last day it keeps, which for a longer file is not the file's last.

With a number of training days N (--train-days) each window's file is
instead the N + 30 days ending with the window: the header line, if the
file has one, then the lines from the one opening the window's first
training day to the cut after its last day. The days then run to the end of
the file, past the 600 closecast keeps of the whole: each window's file is
read on its own.
"""
import math
import os
import sys

from . import closecast, gnuplot, reading, runner
from .errors import Failure, usage_error
from .records import record
from .scoring import Evaluation, all_finite, as_printed, beats, mse_range, notes, summary, wrap

WINDOW_DAYS = closecast.HOLDOUT_DAYS
# closecast forecasts its last 30 days only from 32 days on: two training
# days (one training pair) before them. With 31 or fewer it trains on all.
MIN_DAYS = WINDOW_DAYS + 2
MIN_TRAIN_DAYS = MIN_DAYS - WINDOW_DAYS
# A window's file is read whole by closecast only up to its day limit.
MAX_TRAIN_DAYS = reading.MAX_DAYS - WINDOW_DAYS

# Up to this many windows, each is named at its foot; more are numbered.
NAMED_WINDOWS = 6
COLOURS = ("#d62728", "#1f77b4", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2", "#17becf")


def most_windows(n):
    """How many windows n days allow: the oldest window's file keeps
    MIN_DAYS."""
    return (n - MIN_DAYS) // WINDOW_DAYS + 1 if n >= MIN_DAYS else 0


@record
class Window:
    number: int  # 1: the latest window, the file as given
    data: bytes  # the file as given, or a prefix of it
    days: list  # the days closecast builds from data: [date, O, H, L, C, V] each
    what: str  # the file as a report names it ("F", "F cut after day 89 (2024-05-06)")
    first: int = 0  # the file's day that is day 0 of this window's file
    whole: list = None  # the file's days, as the report numbers them (None: days)

    @property
    def file_days(self):
        return self.days if self.whole is None else self.whole


def _line_starts(data, numbers):
    """The byte offset at which each line (numbered from 1) begins."""
    starts = {}
    pos, line = 0, 1
    for number in sorted(numbers):
        while line < number:
            pos = data.index(b"\n", pos) + 1
            line += 1
        starts[number] = pos
    return starts


def plan(data, count, input_path, scan=None, train_days=None):
    """The count windows of the input's bytes, the latest first, each with
    its file and the days closecast builds from it; scan is the input's
    reading by closecast's rules where the caller already has it; with
    train_days, each window's file is only the train_days days before it
    and the window. Too few days for count windows is a usage error."""
    if scan is None:
        scan = reading.scan_daily_bars(data)
    if train_days is not None:
        return _sliding(data, count, input_path, scan, train_days), False
    days = closecast.from_scan(scan)
    n = len(days)
    if count > most_windows(n):
        most = most_windows(n)
        raise usage_error("--windows %d needs at least %d days (%d windows of %d, and 2 training days before "
                          "the oldest); closecast builds %d from %s, enough for %s"
                          % (count, MIN_DAYS + WINDOW_DAYS * (count - 1), count, WINDOW_DAYS, n, input_path,
                             "%d window%s" % (most, "s" if most > 1 else "") if most else "none"))
    # The day built after each kept one: its first line is where a cut after
    # the kept day goes.
    place = {id(d): i for i, d in enumerate(scan.built)}
    opening = [scan.built[place[id(d)] + 1].line if place[id(d)] + 1 < len(scan.built) else None
               for d in scan.days]
    kept = [n - WINDOW_DAYS * w for w in range(count)]
    starts = _line_starts(data, [opening[m - 1] for m in kept[1:]])
    windows = [Window(1, data, days, input_path)]
    for w, m in enumerate(kept[1:], start=2):
        cut = data[:starts[opening[m - 1]]]
        what = "%s cut after day %d (%s)" % (input_path, m - 1, days[m - 1][0])
        if reading.read_daily_bars(cut) != days[:m]:
            raise Failure("cannot cut %s at whole days: the cut after day %d reads as other days"
                          % (input_path, m - 1), 2)
        windows.append(Window(w, cut, days[:m], what))
    return windows, scan.not_read


def file_days(data, scan):
    """Every valid day of the whole file by closecast's day rule, past the
    600 it keeps too: (Day, the offset of its opening line, the offset of
    the cut after it) each. A file past the limit is read on from the
    opening line of the first day not kept, behind a header line, so that
    its days are built just as from the start of a file."""
    out = []
    base, lead, scanned = 0, 0, data
    while True:
        ends = [(d, scan.built[i + 1].line if i + 1 < len(scan.built) else None)
                for i, d in enumerate(scan.built) if d.valid]
        starts = _line_starts(scanned, [d.line for d, _ in ends] + [e for _, e in ends if e is not None])
        for d, end in ends[:len(scan.days)]:
            out.append((d, base + starts[d.line] - lead,
                        len(data) if end is None else base + starts[end] - lead))
        if not scan.not_read:
            return out
        # The day that was built past the limit opens the rest.
        base = base + starts[ends[len(scan.days)][0].line] - lead
        lead = len(b"Timestamp\n")
        scanned = b"Timestamp\n" + data[base:]
        scan = reading.scan_daily_bars(scanned)


def _sliding(data, count, input_path, scan, train_days):
    """The windows of plan(): each the train_days + 30 days ending with it."""
    every = file_days(data, scan)
    days = [d.values() for d, _, _ in every]
    n, span = len(days), train_days + WINDOW_DAYS
    need = span + WINDOW_DAYS * (count - 1)
    if n < need:
        raise usage_error("--train-days %d%s needs at least %d days (%d training days before the %s); "
                          "closecast builds %d from %s"
                          % (train_days, " with --windows %d" % count if count > 1 else "", need, train_days,
                             "oldest of %d windows of %d" % (count, WINDOW_DAYS) if count > 1
                             else "window of %d" % WINDOW_DAYS, n, input_path))
    head = data[:_line_starts(data, [2])[2]] if scan.header is not None and b"\n" in data else b""
    windows = []
    for w in range(count):
        last = n - 1 - WINDOW_DAYS * w
        first = last + 1 - span
        start = 0 if first == 0 else every[first][1]
        cut = (b"" if first == 0 else head) + data[start:every[last][2]]
        what = "%s days %d-%d (%s to %s)" % (input_path, first, last, days[first][0], days[last][0])
        if reading.read_daily_bars(cut) != days[first:last + 1]:
            raise Failure("cannot cut %s at whole days: %s read as other days" % (input_path, what[len(input_path) + 1:]),
                          2)
        windows.append(Window(w + 1, cut, days[first:last + 1], what, first, days))
    return windows


def ignored_days(data, scan):
    """For a file past closecast's day limit: the first and last day it
    does not read, (number, date) each; None for a file within it."""
    if not scan.not_read:
        return None
    every = file_days(data, scan)
    if len(every) <= reading.MAX_DAYS:
        return None
    return ((reading.MAX_DAYS, every[reading.MAX_DAYS][0].date), (len(every) - 1, every[-1][0].date))


def run(windows, program, workdir, timeout, env=None, jobs=None):
    """closecast's report on each window's file, in window order; the runs
    go jobs at a time (by default as many as there are windows and
    processors), each in a directory of its own in workdir and with the
    environment env. A failed run fails the whole, the earliest window's
    failure first."""
    def one(window):
        folder = os.path.join(workdir, "window-%d" % window.number)
        path = os.path.join(folder, "bars.csv")
        try:
            os.mkdir(folder)
            with open(path, "wb") as fh:
                fh.write(window.data)
        except OSError as e:
            raise Failure("cannot write window %d's file in %s: %s" % (window.number, workdir, e.strerror or e), 2)
        try:
            return runner.run_program(closecast, program, path, folder, timeout, env)
        except Failure as f:
            raise Failure("window %d (%s): %s" % (window.number, window.what, f), f.status)

    jobs = jobs or min(len(windows), os.cpu_count() or 1)
    results = runner.run_each([lambda window=window: one(window) for window in windows], jobs)
    for window, (_, warnings) in zip(windows, results):
        for line in warnings:
            sys.stderr.write("closecast (window %d): %s\n" % (window.number, line))
    return [text for text, _ in results]


@record
class Pooled:
    """The figures over every window's forecasts together, each window's
    own training-window mean beside its own forecasts."""
    count: int
    lines: list  # as closecast.Figures.lines
    ups: int
    diverged: list  # window numbers
    flat: list
    nearly_flat: list
    tests: object  # closecast.Tests on the pooled forecasts
    model_range: tuple  # the interval the model's MSE lies in, its forecasts printed rounded


def pool(windows, figs):
    def joined(name):
        return [v for fig in figs for v in getattr(fig, name)]
    means = [fig.train_mean for fig in figs for _ in fig.rows]
    forecasts, todays, actuals = joined("forecasts"), joined("todays"), joined("actuals")
    lines = closecast.predictor_lines(forecasts, todays, means, actuals)

    def numbers(flag):
        return [w.number for w, fig in zip(windows, figs) if getattr(fig, flag)]
    tests = closecast.held_out_tests(forecasts, todays, means, actuals,
                                     [(fig.forecasts, fig.actuals, fig.todays) for fig in figs])
    return Pooled(len(actuals), lines, sum(fig.ups for fig in figs),
                  numbers("diverged"), numbers("flat"), numbers("nearly_flat"), tests,
                  mse_range(forecasts, joined("halves"), actuals))


def _day_span(window, fig):
    days, a, b = window.file_days, window.first + fig.rows[0][0] + 1, window.first + fig.rows[-1][0] + 1
    return "days %d-%d (%s to %s)" % (a, b, days[a][0], days[b][0])


def _which(numbers, count):
    if not numbers:
        return "0 of %d" % count
    return "%d of %d (window%s %s)" % (len(numbers), count, "s" if len(numbers) > 1 else "",
                                       ", ".join(str(k) for k in numbers))


def format_report(windows, reports, figs, pooled, skill, not_read, input_path, tests):
    count = len(windows)
    days = windows[0].file_days
    n = len(days)
    sliding = windows[0].whole is not None
    if sliding:
        span = len(windows[0].days)
        rule = ["window 1 is closecast on the file's last %d days" % span, "window 2 on the %d days before "
                "its last %d" % (span, WINDOW_DAYS), "window 3 before its last %d, and so on" % (2 * WINDOW_DAYS)]
        trains = "the %d days before its window (--train-days %d)" % (span - WINDOW_DAYS, span - WINDOW_DAYS)
        reads = "days in the file by closecast's day rule"
    else:
        rule = ["window 1 is closecast on the file as given", "window 2 on the file cut after the day %d days "
                "before its last" % WINDOW_DAYS, "window 3 after the day %d days before, and so on"
                % (2 * WINDOW_DAYS)]
        trains, reads = "the days before its window", "days as closecast reads the file"
    out = wrap("closecast on %s over %d window%s of %d days, the latest first: %d %s; %s; each run trains on %s."
               % (input_path, count, "s" if count > 1 else "", WINDOW_DAYS, n, reads, ", ".join(rule[:count]),
                  trains))
    for window, report, fig in zip(windows, reports, figs):
        out.append("")
        first = window.first
        if sliding:
            source = "days %d-%d (%s to %s)" % (first, first + fig.n - 1, days[first][0], days[first + fig.n - 1][0])
        elif window.number == 1:
            source = "the file as given"
        else:
            source = "the file cut after day %d, %s" % (fig.n - 1, days[fig.n - 1][0])
        out += wrap("Window %d: the closes of %s, forecast by closecast on %s (%d days, trained on days "
                    "%d-%d); training-window mean close %.4f."
                    % (window.number, _day_span(window, fig), source, fig.n, first, first + fig.train_days - 1,
                       fig.train_mean))
        out += closecast.predictor_table(fig.lines, len(fig.rows))
        out += wrap(closecast.shape_sentence(fig, report, brief=True))
    first = windows[-1].first + figs[-1].rows[0][0] + 1
    span = "days %d-%d (%s to %s)" % (first, n - 1, days[first][0], days[n - 1][0])
    out.append("")
    out += wrap("%s pooled: %d next-day forecasts, for the closes of %s; each window's forecasts beside its "
                "own training-window mean." % ("All %d windows" % count if count > 1 else "The one window",
                                               pooled.count, span))
    out += closecast.predictor_table(pooled.lines, pooled.count)
    paragraphs = [
        "RMSE and MAE in price units over the %d forecasts; direction as in each window (n/a for the model "
        "when a window's forecasts are not finite). " % pooled.count
        + closecast.ups_sentence(pooled.ups, pooled.count),
        "Diverged: %s. Flat: %s. Nearly flat: %s." % (
            _which(pooled.diverged, count), _which(pooled.flat, count), _which(pooled.nearly_flat, count)),
    ] + closecast.tests_paragraphs(tests, pooled.count)
    outcome = skill.comparison
    if outcome == "undecided":
        lo, hi = skill.skill_range
        paragraphs.append("Skill score 1 - MSE(model) / MSE(best baseline), pooled, against %s: between %.4f "
                          "and %.4f, as the forecasts' printed digits allow (undecided)." % (skill.best_name, lo, hi))
        paragraphs.append(beats(skill))
    elif math.isfinite(skill.skill):
        paragraphs.append("Skill score 1 - MSE(model) / MSE(best baseline), pooled, against %s: %.4f "
                          "(%s)." % (skill.best_name, skill.skill, "better than the naive guess"
                                     if outcome == "beats" else "no better than the naive guess"))
        paragraphs.append(beats(skill))
    else:
        paragraphs.append("No skill score and no verdict: the pooled forecasts are not finite.")
    paragraphs.append("Note: each run scales closecast's inputs with the minimum and maximum over all days "
                      "of its own file, its window included.")
    if not_read:
        paragraphs.append("closecast reads only the first %d days of %s; the days after them are in no "
                          "window, and window 1 ends on day %d (%s)." % (reading.MAX_DAYS, input_path, n - 1,
                                                                          days[n - 1][0]))
    out += notes(paragraphs)
    return "\n".join(out) + "\n"


def plot(windows, figs, input_name):
    days = windows[0].file_days
    n = len(days)
    script = gnuplot.HEAD
    script += gnuplot.datablock("close", [list(range(n)), [d[4] for d in days]])
    series = ["$close using 1:2 with lines lw 1.5 lc rgb '#111111' title 'actual close'"]
    for window, fig in zip(windows, figs):
        first, last = window.first + fig.rows[0][0] + 1, window.first + fig.rows[-1][0] + 1
        script += "set arrow from %r, graph 0 to %r, graph 1 nohead dashtype 2 lc rgb '#888888'\n" % (
            first - 0.5, first - 0.5)
        # A few windows are named at their foot; many only numbered, so that
        # the names of narrow windows do not run into each other.
        script += "set label '%s%d' at %r, graph 0.04 center front\n" % (
            "window " if len(windows) <= NAMED_WINDOWS else "", window.number, (first + last) / 2)
        if all_finite(fig.forecasts):
            script += gnuplot.datablock("w%d" % window.number, [[window.first + r[0] + 1 for r in fig.rows],
                                                                 fig.forecasts])
            series.append("$w%d using 1:2 with linespoints lw 2 pt 5 ps 0.6 lc rgb '%s' title 'window %d "
                          "forecast'" % (window.number, COLOURS[(window.number - 1) % len(COLOURS)],
                                         window.number))
    diverged = [w.number for w, fig in zip(windows, figs) if not all_finite(fig.forecasts)]
    subtitle = "%d windows of %d next-day forecasts over the actual closes" % (len(windows), WINDOW_DAYS)
    if len(windows) > NAMED_WINDOWS:
        subtitle += ", numbered at their foot (1 the latest)"
    # The windows not drawn go on a line of their own, their numbers in runs.
    missing = "not drawn (diverged): window%s %s" % ("s" if len(diverged) > 1 else "", number_runs(diverged)) \
        if diverged else ""
    script += """\
set title ARG1 . "\\n" . ARG2 . (ARG4 eq "" ? "" : "\\n" . ARG4)
set xlabel ARG3
set ylabel 'close (price units)'
plot """ + ", \\\n     ".join(series) + "\n"
    return script, ["closecast on %s over %d windows" % (input_name, len(windows)), subtitle,
                    "trading day number (day 0 = %s)" % days[0][0], missing]


def number_runs(numbers):
    """1, 2, 3, 5 as '1-3, 5'."""
    out = []
    for k in numbers:
        if out and out[-1][1] == k - 1:
            out[-1][1] = k
        else:
            out.append([k, k])
    return ", ".join("%d" % a if a == b else "%d%s%d" % (a, "-" if b > a + 1 else ", ", b) for a, b in out)


def evaluate(windows, texts, not_read, input_path, input_name):
    """The Evaluation of closecast's reports (texts, in window order) on
    the windows' files."""
    reports = [closecast.parse_report(text) for text in texts]
    figs = [closecast.figures(report, window.days, window.what) for window, report in zip(windows, reports)]
    pooled = pool(windows, figs)
    model = pooled.lines[0]
    skill = summary(len(windows[0].file_days), model[4], model[1], [(l[0], l[4], l[1]) for l in pooled.lines[1:]],
                    diverged=bool(pooled.diverged), flat=len(pooled.flat) == len(windows),
                    model_range=pooled.model_range)
    sliding = windows[0].whole is not None
    every = {
        "days": len(windows[0].file_days),
        "windows": [dict(closecast.every_figure(fig), window=window.number,
                         cut_after_day=None if window.number == 1 and not sliding else window.first + fig.n - 1,
                         **({"first_day": window.first} if sliding else {}))
                    for window, fig in zip(windows, figs)],
        "pooled": {"forecasts": pooled.count, "ups": pooled.ups,
                   "predictors": closecast.predictors_json(pooled.lines),
                   "best_baseline": skill.best_name,
                   "skill": None if skill.comparison == "undecided" else as_printed("%.4f", skill.skill),
                   "skill_interval": skill.skill_interval(),
                   "diverged": pooled.diverged, "flat": pooled.flat, "nearly_flat": pooled.nearly_flat,
                   **closecast.tests_json(pooled.tests)},
    }
    if sliding:
        every["train_days"] = len(windows[0].days) - WINDOW_DAYS
    return Evaluation(format_report(windows, reports, figs, pooled, skill, not_read, input_path, pooled.tests),
                      1 if pooled.diverged else 0, plot(windows, figs, input_name), skill, every, tests=pooled.tests,
                      diverged_line="closecast's training diverged in %s; its forecasts there are not finite "
                      "(status 1)" % diverged_windows(every))


def diverged_windows(every):
    """'window 2' or 'windows 1, 3 of 3': where the training diverged."""
    numbers = every["pooled"]["diverged"]
    return "window%s %s of %d" % ("s" if len(numbers) > 1 else "", ", ".join(str(k) for k in numbers),
                                  len(every["windows"]))
