"""closecast: its report (the days it built, the loss log and the forecasts
over the last 30 days), persistence and the training-window mean over the
same days, the text and the picture.

Each step takes one report and the days of the file it ran on, so a cut of a
file (a window further back) is evaluated by the same functions.
"""
import math
import re

from . import significance
from .errors import usage_error
from .records import field, record
from .reports import COUNT, NUM, check_report_matches, check_row_count, one_report
from .scoring import (NEARLY_FLAT, Evaluation, Later, all_finite, as_printed, beats, direction_hits,
                      error_metrics, half_unit, mse_range, notes, p_text, summary, wrap)

NAME = "closecast"
UNIT = "days"  # what the figures are over
FIGURES = "held-out"  # the forecasts are for days never trained on
INPUT_NAME = None  # closecast is given the input's path as its argument
HOLDOUT_DAYS = 30
PERSISTENCE = "persistence (today's close)"
TRAIN_MEAN = "training-window mean close"
# The heading of the forecasts: a report without it is not complete.
VALIDATION_HEADING = "Validation (last %d days):" % HOLDOUT_DAYS
# What closecast says on standard error as it stops on a nan training loss.
NAN_LINE = "Encountered NaN"
DIVERGED = "closecast's training diverged; its forecasts are not finite (status 1)"
DAYS_LINE = r"^Final daily bars used: %s$" % COUNT
# The day is printed with %s: up to 10 characters of any kind, spaces too.
_END = r"(.{0,10}) O=(\S+) H=(\S+) L=(\S+) C=(\S+) V=(\S+)$"


def diverged_run(out, err):
    """Whether a run that ended with a failing status only diverged, its
    report still to be read: closecast stops on a nan loss with status 1,
    after printing its forecasts (nan)."""
    return NAN_LINE in err and "\n%s\n" % VALIDATION_HEADING in out


def from_scan(scan):
    """What evaluate() takes of the input as read: its days, [date, Open,
    High, Low, Close, Volume] each."""
    return [d.values() for d in scan.days]


def train_days_for(n):
    return n - HOLDOUT_DAYS if n - HOLDOUT_DAYS > 1 else n


@record
class Report:
    n: int
    train_days: int
    first: tuple  # (day, O, H, L, C, V) as printed
    last: tuple
    losses: list  # (epoch, TrainLoss)
    rows: list  # (day index, forecast, actual, day, next day)
    actual_text: list
    forecast_text: list


def parse_report(text):
    """Day count, first and last day as printed, the loss log and the
    validation rows (day, forecast, actual, date, next date)."""
    one_report(text, DAYS_LINE, "closecast")
    m = re.search(DAYS_LINE, text, re.M)
    if not m:
        raise usage_error("not a closecast report: no 'Final daily bars used' line")
    n = int(m.group(1))
    first = re.findall(r"^First day: " + _END, text, re.M)
    last = re.findall(r"^Last day:  " + _END, text, re.M)
    losses = [(int(e), v) for e, v in re.findall(r"^Epoch +%s, TrainLoss=(\S+)$" % COUNT, text, re.M)]
    if len(first) != 1 or len(last) != 1 or "\n%s\n" % VALIDATION_HEADING not in text:
        raise usage_error("not a complete closecast report: no '%s' heading" % VALIDATION_HEADING)
    rows = [(int(m.group(1)), float(m.group(2)), float(m.group(3)), m.group(3), m.group(4), m.group(5), m.group(2))
            for m in re.finditer(r"^ Day +%s => Predict=%s, Actual=%s \[Day (.{0,10}) -> next day (.{0,10})\]$"
                                 % (COUNT, NUM, NUM), text, re.M)]
    train_days = train_days_for(n)
    expected_days = list(range(train_days - 1, n - 1)) if n > train_days else []
    if [r[0] for r in rows] != expected_days:
        raise usage_error("not a consistent closecast report: %d validation rows for %d days" % (len(rows), n))
    try:
        losses = [(e, float(v)) for e, v in losses]
    except ValueError:
        raise usage_error("not a closecast report: a TrainLoss that is no number")
    return Report(n, train_days, first[0], last[0], losses, [(k, p, a, d, nd) for k, p, a, _, d, nd, _ in rows],
                  [r[3] for r in rows], [r[6] for r in rows])


@record
class Figures:
    n: int
    train_days: int
    train_mean: float
    closes: list
    rows: list = None  # None: 31 days or fewer, nothing held out
    forecasts: list = field(default_factory=list)
    halves: list = field(default_factory=list)  # how far each printed forecast may be from its value
    actuals: list = field(default_factory=list)
    todays: list = field(default_factory=list)
    lines: list = field(default_factory=list)  # (name, RMSE, MAE, direction hits or None)
    flat: bool = False
    nearly_flat: bool = False
    diverged: bool = False
    ups: int = 0


def predictor_lines(forecasts, todays, means, actuals):
    """(name, RMSE, MAE, direction hits or None, MSE) of the model, of
    persistence and of the training-window mean, each a list of forecasts
    for the actual closes (today's close before each)."""
    predictors = [
        ("closecast (the trained LSTM)", forecasts, True),
        (PERSISTENCE, todays, False),
        (TRAIN_MEAN, means, True),
    ]
    lines = []
    for name, predicted, has_direction in predictors:
        mse, rmse, mae = error_metrics(predicted, actuals)
        # Persistence never predicts a move, and nan forecasts predict nothing.
        known = has_direction and all_finite(predicted)
        hits = direction_hits(predicted, actuals, todays) if known else None
        lines.append((name, rmse, mae, hits, mse))
    return lines


def figures(report, days, input_path):
    n = report.n
    check_row_count(n, days, input_path, "days")
    if days[0][0] != report.first[0] or days[-1][0] != report.last[0] or \
            "%.2f" % days[-1][4] != report.last[4]:
        raise usage_error("the report does not belong to %s: its first or last day differs" % input_path)
    train_days = report.train_days
    closes = [d[4] for d in days]
    train_mean = sum(closes[:train_days]) / train_days
    fig = Figures(n, train_days, train_mean, closes)
    rows = report.rows
    if not rows:
        return fig
    check_report_matches(report.actual_text, closes[train_days:], "%.3f", input_path, "actual close")
    fig.rows = rows
    fig.actuals = [r[2] for r in rows]
    fig.forecasts = [r[1] for r in rows]
    fig.halves = [half_unit(t) for t in report.forecast_text]
    # Today's close of the first validation day is not printed; of the others
    # it is the actual close printed on the row before.
    fig.todays = [float("%.3f" % closes[rows[0][0]])] + fig.actuals[:-1]
    fig.lines = predictor_lines(fig.forecasts, fig.todays, [train_mean] * len(rows), fig.actuals)
    forecasts = fig.forecasts
    fig.flat = len(set(forecasts)) == 1 and math.isfinite(forecasts[0])
    fig.nearly_flat = not fig.flat and \
        max(forecasts) - min(forecasts) < NEARLY_FLAT * (max(fig.actuals) - min(fig.actuals))
    # closecast stops on a nan loss; an infinite one (or forecast) is no
    # better a result.
    fig.diverged = not all_finite(forecasts + [v for _, v in report.losses])
    fig.ups = sum(1 for a, t in zip(fig.actuals, fig.todays) if a > t)
    return fig


@record
class Tests:
    """What the held-out forecasts say beyond their errors: the Diebold-
    Mariano test of the model against each baseline (name, DieboldMariano)
    and whether they follow yesterday's close (significance.Following)."""
    against: list
    following: object

    def p_value(self, baseline):
        """The p-value against the named baseline (None: undefined)."""
        return dict(self.against)[baseline].p_value


def held_out_tests(forecasts, todays, means, actuals, runs):
    """The Diebold-Mariano tests (Harvey-Leybourne-Newbold correction,
    squared-error loss, one step ahead, two-sided) of the model's errors
    against persistence's and the training-window mean's, on exactly the
    numbers the RMSEs are over; runs: (forecasts, actuals, todays) of each
    window, for the rule on yesterday's close."""
    errors = [f - a for f, a in zip(forecasts, actuals)]
    against = [(name, significance.diebold_mariano(errors, [p - a for p, a in zip(predicted, actuals)]))
               for name, predicted in ((PERSISTENCE, todays), (TRAIN_MEAN, means))]
    return Tests(against, significance.follows_yesterday_runs(runs))


def tests_paragraphs(tests, count):
    """The paragraphs on the tests under a report of count forecasts
    (none without tests)."""
    if tests is None:
        return []
    parts = []
    for name, dm in tests.against:
        if dm.defined:
            parts.append("against %s DM = %.4f, p = %s" % (name, dm.statistic, p_text(dm.p_value)))
        else:
            parts.append("against %s none (%s)" % (name, dm.reason))
    out = ["Diebold-Mariano test of the %d forecasts (Harvey-Leybourne-Newbold correction, squared-error loss, "
           "one step ahead, two-sided): %s. DM below 0: the model's squared errors are the smaller; p below "
           "0.05: a difference that large is unlikely by chance." % (count, "; ".join(parts))]
    f = tests.following
    if f.follows:
        out.append("FOLLOWS YESTERDAY'S CLOSE: the forecasts' mean squared distance to the day before's close, "
                   "%.4f, is at most half their distance to the day's own close, %.4f, and their daily change "
                   "goes with the close's change the day before (correlation %.3f, %.1f or more): persistence "
                   "in disguise." % (f.to_previous, f.to_own, f.correlation, significance.FOLLOWS_CORRELATION))
    return out


def tests_json(tests):
    """The tests for --json: each p-value in full, the statistic too."""
    f = tests.following
    return {"diebold_mariano": [{"against": name, "statistic": dm.statistic, "p_value": dm.p_value, "n": dm.n,
                                 "reason": dm.reason or None} for name, dm in tests.against],
            "follows_yesterday": f.follows,
            "follows_figures": {"to_previous": f.to_previous, "to_own": f.to_own, "correlation": f.correlation,
                                "reason": f.reason or None}}


def predictor_table(lines, count):
    """The table of RMSE, MAE and direction hits, a line per predictor, over
    count forecasts."""
    out = ["%-32s %12s %12s %18s" % ("", "RMSE", "MAE", "direction right")]
    for name, rmse, mae, hits, _ in lines:
        if hits is None:
            direction = "n/a"
        else:
            direction = "%d/%d %5.1f%%" % (hits, count, 100.0 * hits / count)
        out.append("%-32s %12.6f %12.6f %18s" % (name, rmse, mae, direction))
    return out


def ups_sentence(ups, count):
    """How often the close rose, beside the direction figures."""
    return "The close rose on %d of the %d days (always guessing 'up' would be right %.1f%% of the time)." % (
        ups, count, 100.0 * ups / count)


def shape_sentence(fig, report, brief=False):
    """What the forecasts look like: diverged, flat, or their spread beside
    the actual closes' (nearly flat said); brief, as under each of several
    windows, without saying what flat means."""
    forecasts = fig.forecasts
    if fig.diverged:
        bad = next(((e, v) for e, v in report.losses if not math.isfinite(v)), None)
        return "DIVERGED: training blew up%s; the forecasts are not finite." % (
            " (TrainLoss=%s at epoch %d)" % (bad[1], bad[0]) if bad else "")
    if fig.flat and brief:
        return "FLAT MODEL: all %d forecasts are %.3f." % (len(forecasts), forecasts[0])
    if fig.flat:
        return "FLAT MODEL: all %d forecasts are the same number, %.3f: the network gives one constant " \
               "whatever the day." % (len(forecasts), forecasts[0])
    spread = "The forecasts range from %.3f to %.3f (spread %.3f), the actual closes from %.3f to %.3f " \
             "(spread %.3f)." % (min(forecasts), max(forecasts), max(forecasts) - min(forecasts),
                                 min(fig.actuals), max(fig.actuals), max(fig.actuals) - min(fig.actuals))
    if not fig.nearly_flat:
        return spread
    if brief:
        return spread + " NEARLY FLAT."
    return spread + " NEARLY FLAT: the forecasts spread less than %d%% as far as the closes." % (100 * NEARLY_FLAT)


def format_report(fig, report, input_path, tests=None):
    n, train_days = fig.n, fig.train_days
    out = []
    if fig.rows is None:
        out += wrap("closecast on %s: %d days, all used for training; nothing is held out (with "
                    "31 days or fewer closecast prints no forecast), so there is nothing to score."
                    % (input_path, n))
        return "\n".join(out) + "\n"
    rows = fig.rows
    count = len(rows)
    out += wrap("closecast on %s: %d days; trained on days 0-%d; %d next-day forecasts for the "
                "closes of days %d-%d (validation days, never training targets)"
                % (input_path, n, train_days - 1, count, rows[0][0] + 1, rows[-1][0] + 1))
    out.append("")
    out += predictor_table(fig.lines, count)
    paragraphs = [
        "RMSE and MAE in price units over the %d validation days. Direction: did the forecast move the "
        "same way from today's close as the actual close did? Persistence never predicts a move, so it "
        "has no direction. " % count + ups_sentence(fig.ups, count),
        "Training-window mean close: %.4f, the mean close of days 0-%d." % (fig.train_mean, train_days - 1),
        shape_sentence(fig, report),
    ] + tests_paragraphs(tests, count)
    paragraphs.append("Note: closecast scales every input column to 0-1 with the minimum and maximum over all "
                      "%d days, the validation days included, so those days are not wholly unseen: their "
                      "range shaped the inputs the network was trained on." % n)
    if not fig.diverged:
        paragraphs.append(beats(summarize(fig)))
    out += notes(paragraphs)
    return "\n".join(out) + "\n"


def plot(fig, days, input_name):
    from . import gnuplot
    n, train_days = fig.n, fig.train_days
    closes = fig.closes
    script = gnuplot.HEAD
    script += gnuplot.datablock("train", [list(range(train_days)), closes[:train_days]])
    if fig.rows is not None:
        rows = fig.rows
        forecast_days = [r[0] + 1 for r in rows]
        script += gnuplot.datablock("val", [forecast_days, fig.actuals, fig.forecasts, fig.todays,
                                            [fig.train_mean] * len(rows)])
        split = train_days - 0.5
        finite = [f for f in fig.forecasts if math.isfinite(f)]
        script += """\
set arrow from %r, graph 0 to %r, graph 1 nohead dashtype 2 lc rgb '#888888'
set label 'training days | validation days' at %r, graph 0.04 center front
""" % (split, split, split)
        series = ["$train using 1:2 with lines lw 1.5 lc rgb '#777777' title 'close, training days'",
                  "$val using 1:2 with linespoints lw 2 pt 7 ps 0.8 lc rgb '#111111' title 'actual close'",
                  "$val using 1:4 with lines lw 1.5 dashtype 2 lc rgb '#2ca02c' "
                  "title 'persistence (previous day close)'",
                  "$val using 1:5 with lines lw 1.5 dashtype 3 lc rgb '#1f77b4' "
                  "title 'training-window mean close'"]
        if finite:
            series.insert(2, "$val using 1:3 with linespoints lw 2 pt 5 ps 0.8 lc rgb '#d62728' "
                             "title 'closecast forecast'")
        if fig.diverged:
            subtitle = "training diverged: the forecasts are not finite and are not drawn"
        elif fig.flat:
            subtitle = "flat model: all %d forecasts are %.3f" % (len(rows), fig.forecasts[0])
        elif fig.nearly_flat:
            subtitle = "nearly flat model: the %d forecasts lie between %.3f and %.3f" % (
                len(rows), min(fig.forecasts), max(fig.forecasts))
        else:
            subtitle = "%d next-day forecasts over the validation days" % len(rows)
    else:
        series = ["$train using 1:2 with linespoints lw 1.5 pt 7 ps 0.5 lc rgb '#777777' "
                  "title 'close (all days trained on)'"]
        subtitle = "%d days, all trained on: nothing held out, no forecast to draw" % n
    script += """\
set title ARG1 . "\\n" . ARG2
set xlabel ARG3
set ylabel 'close (price units)'
%splot """ % gnuplot.tics_for(n) + ", \\\n     ".join(series) + "\n"
    args = ["closecast on %s" % input_name, subtitle,
            "trading day number (day 0 = %s)" % days[0][0]]
    return script, args


def summarize(fig):
    """The file's line of the table: the model against the better of
    persistence and the training-window mean."""
    if fig.rows is None:
        return summary(fig.n, math.nan, math.nan, [("none held out", math.nan, math.nan)])
    model = fig.lines[0]
    # The forecasts are printed to 3 decimals: the model's MSE is known to
    # within what that rounding allows.
    return summary(fig.n, model[4], model[1], [(l[0], l[4], l[1]) for l in fig.lines[1:]],
                   diverged=fig.diverged, flat=fig.flat, model_range=mse_range(fig.forecasts, fig.halves, fig.actuals))


def predictors_json(lines):
    """The lines of a predictor table (predictor_lines) for --json."""
    return [{"name": name, "rmse": as_printed("%.6f", rmse), "mae": as_printed("%.6f", mae), "direction_right": hits}
            for name, rmse, mae, hits, _ in lines]


def every_figure(fig):
    if fig.rows is None:
        return {"days": fig.n, "train_days": fig.train_days, "forecasts": 0}
    return {"days": fig.n, "train_days": fig.train_days, "forecasts": len(fig.rows),
            "train_mean": as_printed("%.4f", fig.train_mean), "ups": fig.ups,
            "predictors": predictors_json(fig.lines),
            "flat": fig.flat, "nearly_flat": fig.nearly_flat, "diverged": fig.diverged,
            "series": {"forecast": fig.forecasts, "actual": fig.actuals, "today": fig.todays,
                       "train_mean": fig.train_mean}}


def fig_tests(fig):
    """The tests on one run's held-out forecasts (None: nothing held out)."""
    if fig.rows is None:
        return None
    return held_out_tests(fig.forecasts, fig.todays, [fig.train_mean] * len(fig.rows), fig.actuals,
                          [(fig.forecasts, fig.actuals, fig.todays)])


def evaluate(text, days, input_path, input_name):
    report = parse_report(text)
    fig = figures(report, days, input_path)
    tests = fig_tests(fig)
    every = every_figure(fig)
    if tests is not None:
        every.update(tests_json(tests))
    return Evaluation(lambda: format_report(fig, report, input_path, tests), 1 if fig.diverged else 0,
                      Later(lambda: plot(fig, days, input_name)), summarize(fig), every, diverged_line=DIVERGED,
                      tests=tests)
