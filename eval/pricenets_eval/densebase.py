"""densebase: its report (predictions for rows 0 and 10), the three naive
baselines on the same rows, the text and the picture."""
import re

from . import dense, gnuplot
from .errors import usage_error
from .records import record
from .reports import NUM, check_report_matches, check_row_count
from .scoring import (DIVERGED_NOTE, Evaluation, Later, all_finite, as_printed, dense_baselines, error_metrics,
                      half_unit, mse_range, notes, summary)

NAME = "densebase"
UNIT = "rows"  # what the figures are over
FIGURES = "in-sample"  # scored on the rows it trained on
# Its input file, and how a run of it ends, as densetech's (dense.py).
INPUT_NAME, NAN_LINE = dense.INPUT_NAME, dense.NAN_LINE
diverged_run, from_scan = dense.diverged_run, dense.from_scan
DIVERGED = "densebase's training diverged; its figures are not finite (status 1)"


@record
class Report:
    n: int
    predictions: dict  # row -> (prediction, actual)
    actual_text: dict  # row -> the actual close as printed
    prediction_text: dict  # row -> the prediction as printed
    unfinite_loss: str = None  # the first training log line with a loss not finite

    @property
    def rows(self):
        return sorted(self.predictions)

    @property
    def diverged(self):
        return self.unfinite_loss is not None or not all_finite([p for p, _ in self.predictions.values()])


def parse_report(text):
    """The row count and {row: (prediction, actual)} for rows 0 and 10."""
    n = dense.loaded_count(text, "densebase")
    predictions = {}
    actual_text = {}
    prediction_text = {}
    for m in re.finditer(r"^Prediction for row (\d+)'s close = %s \(actual=%s\)$" % (NUM, NUM), text, re.M):
        row = int(m.group(1)) if len(m.group(1)) < 10 else -1
        if row in predictions:
            raise usage_error("not one densebase report: a prediction for row %d twice" % row)
        predictions[row] = (float(m.group(2)), float(m.group(3)))
        actual_text[row] = m.group(3)
        prediction_text[row] = m.group(2)
    expected = [0, 10] if n > 10 else [0]
    if "Training complete." not in text or sorted(predictions) != expected:
        raise usage_error("not a complete densebase report: expected predictions for row%s %s"
                          % ("s" if len(expected) > 1 else "", " and ".join(map(str, expected))))
    return Report(n, predictions, actual_text, prediction_text, dense.unfinite_loss(text))


def check_report(report, rows, input_path):
    check_row_count(report.n, rows, input_path)
    check_report_matches([report.actual_text[r] for r in report.rows], [rows[r][3] for r in report.rows],
                         "%.4f", input_path, "close")


def predictors(report, rows):
    """(name, predictions for the report's rows), the model first."""
    wanted = report.rows
    lines = [("densebase (the trained network)", [report.predictions[r][0] for r in wanted])]
    for name, values in dense_baselines(rows):
        lines.append((name, [values[r] for r in wanted]))
    return lines


def format_report(report, rows, input_path):
    wanted = report.rows
    head = "%-32s" % ""
    for r in wanted:
        head += " %12s %9s" % ("row %d close" % r, "error")
    out = ["densebase on %s: %d rows" % (input_path, report.n), "", head]
    line = "%-32s" % "actual close"
    for r in wanted:
        line += " %12.4f %9s" % (rows[r][3], "")
    out.append(line.rstrip())
    for name, values in predictors(report, rows):
        line = "%-32s" % name
        for r, v in zip(wanted, values):
            line += " %12.4f %+9.4f" % (v, v - rows[r][3])
        out.append(line)
    paragraphs = [
        "Error is prediction minus actual close, in price units. Both rows are rows densebase trained "
        "on: in-sample, not forecasts.",
        "Previous close: row 0, which has no row before it, is given its own open.",
        "The midpoint uses the same day's High and Low, known only when the day is over.",
    ]
    if len(wanted) == 1:
        paragraphs.append("With %d rows (fewer than 11) densebase predicts row 0 only." % report.n)
    if report.diverged:
        paragraphs.append(DIVERGED_NOTE % dense.diverged_words("densebase", "predictions", report.unfinite_loss))
    out += notes(paragraphs)
    return "\n".join(out) + "\n"


def plot(rows, report, input_name):
    preds = report.predictions
    wanted = report.rows
    baselines = dict(dense_baselines(rows))
    script = gnuplot.HEAD
    script += gnuplot.datablock("all", [list(range(len(rows))), [r[3] for r in rows]])
    script += gnuplot.datablock("pred", [wanted, [preds[r][0] for r in wanted],
                                         [baselines["same-day midpoint (H+L)/2"][r] for r in wanted],
                                         [baselines["previous close"][r] for r in wanted]])
    script += """\
set title ARG1
set xlabel 'row (0 = first row of the file)'
set ylabel 'close (price units)'
%splot $all using 1:2 with linespoints lw 1.5 pt 7 ps 0.5 lc rgb '#333333' title 'actual close', \\
     $pred using 1:2 with points pt 5 ps 2 lc rgb '#d62728' title 'densebase prediction', \\
     $pred using 1:3 with points pt 9 ps 2 lc rgb '#1f77b4' title 'same-day midpoint (H+L)/2', \\
     $pred using 1:4 with points pt 13 ps 1.6 lc rgb '#2ca02c' title 'previous close'
""" % gnuplot.tics_for(len(rows))
    return script, ["densebase on %s: predictions for rows %s (in-sample)"
                    % (input_name, " and ".join(map(str, wanted)))]


def evaluate(text, rows, input_path, input_name):
    report = parse_report(text)
    check_report(report, rows, input_path)
    actual = [rows[r][3] for r in report.rows]
    metrics = [(name,) + error_metrics(values, actual) for name, values in predictors(report, rows)]
    # Each prediction printed to 4 decimals stands for an interval, and so
    # does the model's MSE over them.
    model_range = mse_range([report.predictions[r][0] for r in report.rows],
                            [half_unit(report.prediction_text[r]) for r in report.rows], actual)
    line = summary(report.n, metrics[0][1], metrics[0][2], [(m[0], m[1], m[2]) for m in metrics[1:]],
                   diverged=report.diverged, model_range=model_range)
    every = {"rows": report.n, "predicted_rows": report.rows,
             "actual": [as_printed("%.4f", v) for v in actual],
             "predictors": [{"name": name, "predictions": [as_printed("%.4f", v) for v in values]}
                            for name, values in predictors(report, rows)]}
    return Evaluation(format_report(report, rows, input_path), 1 if report.diverged else 0,
                      Later(lambda: plot(rows, report, input_name)), line, every, diverged_line=DIVERGED)
