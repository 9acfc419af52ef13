"""densetech: its report (20 table rows at most and the metrics over all
rows), the same metrics for three naive baselines over the same rows, the
text and the picture."""
import threading

from . import dense
from .errors import usage_error
from .records import record
from .reports import COUNT, NUM, check_metrics, check_report_matches, check_row_count
from .scoring import (DIVERGED_NOTE, Evaluation, Later, all_finite, as_printed, beats, dense_baselines,
                      error_metrics, notes, percent, printed_mse, summary)

NAME = "densetech"
UNIT = "rows"  # what the figures are over
FIGURES = "in-sample"  # scored on the rows it trained on
# Its input file, and how a run of it ends, as densebase's (dense.py).
INPUT_NAME, NAN_LINE = dense.INPUT_NAME, dense.NAN_LINE
diverged_run, from_scan = dense.diverged_run, dense.from_scan
DIVERGED = "densetech's training diverged; its figures are not finite (status 1)"
TABLE_ROWS = 20  # rows of densetech's prediction table


@record
class Report:
    n: int
    rows: list  # (index, actual, predicted, abs error)
    actual_text: list
    omitted: int
    mse: float
    rmse: float
    mae: float
    # The MSE and the interval it lies in, from its printed MSE and RMSE
    # (printed_mse); None when they disagree.
    mse_figures: tuple
    unfinite_loss: str = None  # the first training log line with a loss not finite

    @property
    def diverged(self):
        return self.unfinite_loss is not None or \
            not all_finite([self.mse, self.rmse, self.mae] + [r[2] for r in self.rows])


def parse_report(text):
    """The table rows (index, actual, predicted, abs error) as printed, the
    row count, the omitted count and the three metrics over all rows."""
    import re
    n = dense.loaded_count(text, "densetech")
    rows = [(int(m.group(1)), m.group(2), m.group(3), m.group(4))
            for m in re.finditer(r"^ +%s \| +%s \| +%s \| +%s$" % (COUNT, NUM, NUM, NUM), text, re.M)]
    m = re.search(r"^  \(\.\.\. omitted %s rows \.\.\.\)$" % COUNT, text, re.M)
    omitted = int(m.group(1)) if m else 0
    m = re.search(r"^Error Metrics \(all %s samples\):\n - MSE : %s\n - RMSE: %s\n - MAE : %s$"
                  % (COUNT, NUM, NUM, NUM), text, re.M)
    if not m:
        raise usage_error("not a complete densetech report: no 'Error Metrics' block")
    if int(m.group(1)) != n or len(rows) != min(n, TABLE_ROWS) or omitted != max(n - TABLE_ROWS, 0):
        raise usage_error("not a consistent densetech report: its row counts disagree")
    if [r[0] for r in rows] != list(range(len(rows))):
        raise usage_error("not a consistent densetech report: its table rows are out of order")
    mse, rmse, mae = float(m.group(2)), float(m.group(3)), float(m.group(4))
    check_metrics(mse, rmse, mae, "densetech")
    return Report(n, [(i, float(a), float(p), float(e)) for i, a, p, e in rows], [a for _, a, _, _ in rows],
                  omitted, mse, rmse, mae, printed_mse(m.group(2), m.group(3)), dense.unfinite_loss(text))


def model_mse(report):
    """The model's MSE from its most precise printed figure (printed_mse)."""
    if report.mse_figures is None:
        raise usage_error("not a consistent densetech report: its RMSE %.6f squared is not its MSE %.6f"
                          % (report.rmse, report.mse))
    return report.mse_figures[0]


@record
class Figures:
    mean_close: float
    lines: list  # (name, MSE, RMSE, MAE), the model first


def figures(report, rows, input_path):
    check_row_count(report.n, rows, input_path)
    closes = [r[3] for r in rows]
    check_report_matches(report.actual_text, closes, "%.4f", input_path, "close")
    lines = [("densetech (the trained network)", model_mse(report), report.rmse, report.mae)]
    return Figures(sum(closes) / len(closes), lines + baseline_lines(rows, closes))


# The baselines' figures on the latest files' rows: the same at every seed of
# a file, so made once for it (kept with the rows, so that the key is theirs).
# (The runs' threads share it: each change under the lock.)
_BASELINES = {}
_BASELINES_LOCK = threading.Lock()
_KEPT_FILES = 64


def baseline_lines(rows, closes):
    """(name, MSE, RMSE, MAE) of each baseline over the rows."""
    kept = _BASELINES.get(id(rows))
    if kept is not None and kept[0] is rows:
        return kept[1]
    lines = [(name,) + error_metrics(predicted, closes) for name, predicted in dense_baselines(rows)]
    with _BASELINES_LOCK:
        while len(_BASELINES) >= _KEPT_FILES:
            _BASELINES.pop(next(iter(_BASELINES)), None)
        _BASELINES[id(rows)] = (rows, lines)
    return lines


def summarize(fig, report):
    """The file's line of the table: the model against the best of the
    three baselines."""
    model = fig.lines[0]
    return summary(report.n, model[1], model[2], [(l[0], l[1], l[2]) for l in fig.lines[1:]],
                   diverged=report.diverged, model_range=report.mse_figures[1])


def format_report(fig, input_path, report):
    n = report.n
    mean = fig.mean_close
    out = ["densetech on %s: %d rows, mean close %.4f" % (input_path, n, mean), ""]
    out.append("%-32s %12s %12s %10s %12s" % ("", "MSE", "RMSE", "RMSE/mean", "MAE"))
    for name, mse, rmse, mae in fig.lines:
        out.append("%-32s %12.6f %12.6f %10s %12.6f" % (name, mse, rmse, percent(rmse, mean), mae))
    last = [beats(summarize(fig, report))]
    if report.diverged:
        last = [DIVERGED_NOTE % dense.diverged_words("densetech", "figures or predictions", report.unfinite_loss)]
    out += notes([
        "All figures are in price units over all %d rows; RMSE/mean is the RMSE as a percentage of the "
        "mean close, comparable across price levels." % n,
        "Every figure is in-sample: densetech trained on every row it is scored on, so its error "
        "measures the fit, not a forecast.",
        "Previous close: row t is given row t-1's close; row 0, which has no row before it, is given "
        "its own open.",
        "The midpoint uses the same day's High and Low, known only when the day is over; the network "
        "is given them as inputs too.",
    ] + last)
    return "\n".join(out) + "\n"


def plot(rows, report, input_name):
    from . import gnuplot
    n = len(rows)
    shown = report.rows
    closes = [r[3] for r in rows]
    baselines = dict(dense_baselines(rows))
    k = len(shown)
    script = gnuplot.HEAD
    script += gnuplot.datablock("all", [list(range(n)), closes])
    script += gnuplot.datablock("shown", [[r[0] for r in shown], [r[1] for r in shown], [r[2] for r in shown],
                                          baselines["previous close"][:k],
                                          baselines["same-day midpoint (H+L)/2"][:k],
                                          baselines["same-day open"][:k]])
    script += """\
set multiplot layout 2,1 title ARG1
set title ARG2
# The printed rows shaded: the panel below draws them large.
set object 1 rect from -0.5, graph 0 to %r, graph 1 behind fc rgb '#d62728' fs transparent solid 0.15 noborder
set xlabel 'row (0 = first row of the file)'
%sset ylabel 'close (price units)'
plot $all using 1:2 with lines lw 1.5 lc rgb '#333333' title 'actual close', \\
     $shown using 1:3 with points pt 7 ps 0.9 lc rgb '#d62728' title 'densetech prediction (printed rows)'
set title ARG3
unset object 1
set xlabel 'row'
set xtics 1
plot $shown using 1:2 with linespoints lw 2 pt 7 ps 1.1 lc rgb '#333333' title 'actual close', \\
     $shown using 1:3 with points pt 5 ps 1.2 lc rgb '#d62728' title 'densetech prediction', \\
     $shown using 1:5 with points pt 9 ps 1.2 lc rgb '#1f77b4' title 'same-day midpoint (H+L)/2', \\
     $shown using 1:4 with points pt 13 ps 1.0 lc rgb '#2ca02c' title 'previous close'
unset multiplot
""" % (k - 0.5, gnuplot.tics_for(n))
    args = ["densetech on %s: actual vs predicted close (in-sample)" % input_name,
            "all %d rows; densetech prints its predictions for rows 0-%d only (shaded, drawn below)" % (n, k - 1),
            "rows 0-%d: prediction and two naive baselines" % (k - 1)]
    return script, args


def evaluate(text, rows, input_path, input_name):
    report = parse_report(text)
    fig = figures(report, rows, input_path)
    line = summarize(fig, report)
    every = {"rows": report.n, "mean_close": as_printed("%.4f", fig.mean_close),
             "predictors": [{"name": name, "mse": as_printed("%.6f", mse), "rmse": as_printed("%.6f", rmse),
                             "mae": as_printed("%.6f", mae)} for name, mse, rmse, mae in fig.lines]}
    return Evaluation(lambda: format_report(fig, input_path, report), 1 if report.diverged else 0,
                      Later(lambda: plot(rows, report, input_name)), line, every, diverged_line=DIVERGED)
