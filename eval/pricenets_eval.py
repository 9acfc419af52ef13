#!/usr/bin/python3
"""pricenets-eval: is the model any better than a naive guess?

Runs densetech, densebase or closecast on a file (or reads a report saved from
one), prints the model's figures beside naive baselines computed over the same
rows or days, and with --plot draws a picture with gnuplot.

Installed as bin/pricenets-eval; the module name is importable for the tests.
"""
import ctypes
import ctypes.util
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

PROGRAMS = ("densetech", "densebase", "closecast")
DENSE_FILE_NAME = "3_month_testing_data.csv"
MAX_SAMPLES = 100000
MAX_DAYS = 600
HOLDOUT_DAYS = 30
TABLE_ROWS = 20  # rows of densetech's prediction table
PLOT_WIDTH, PLOT_HEIGHT = 1200, 800
# Forecasts spread less than this share of the actual closes' spread are
# called nearly flat.
NEARLY_FLAT = 0.05

USAGE = "usage: pricenets-eval [--report FILE] [--plot FILE.png] PROGRAM INPUT"

HELP = USAGE + """

Runs PROGRAM (densetech, densebase or closecast) on INPUT and prints the
model's error beside naive baselines computed over exactly the same rows or
days.

  densetech  INPUT is a daily price file (any name; it is copied into a fresh
             directory as 3_month_testing_data.csv). Its MSE, RMSE and MAE
             beside previous close, same-day open and same-day midpoint.
  densebase  The same file. Its predictions for rows 0 and 10 beside the
             same three baselines.
  closecast  INPUT is an intraday bar file. RMSE, MAE and direction accuracy
             over the validation days for the model, persistence (today's
             close) and the training-window mean close.

Options:
  --report FILE    read a report saved from an earlier run of PROGRAM on INPUT
                   (its standard output) instead of running PROGRAM
  --plot FILE.png  also draw the figures (gnuplot, %dx%d pixels)
  -h, --help       print this help and exit

Exit status: 0 done; 1 the program's run failed (its own status is passed
on; a closecast run whose training diverged gives 1), or the plot could not
be drawn; 2 bad usage, or a file that cannot be read or does not fit.
""" % (PLOT_WIDTH, PLOT_HEIGHT)


class Failure(Exception):
    """Ends the command with one line on standard error and a status."""

    def __init__(self, message, status):
        super().__init__(message)
        self.status = status


def usage_error(message):
    return Failure(message, 2)


# ---------------------------------------------------------------------------
# Reading the input files exactly as the programs do

_libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
_libc.strtod.restype = ctypes.c_double
_libc.strtod.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]
_libc.strtof.restype = ctypes.c_float
_libc.strtof.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]


def c_number(field, single=False):
    """The C library's strtod (strtof when single) of a field: the value of
    the number at its start (leading white space skipped, trailing text
    ignored) and whether any number was read at all."""
    buf = ctypes.create_string_buffer(field)
    end = ctypes.c_char_p()
    value = (_libc.strtof if single else _libc.strtod)(buf, ctypes.byref(end))
    consumed = ctypes.cast(end, ctypes.c_void_p).value != ctypes.addressof(buf)
    return value, consumed


def file_lines(data):
    """The lines of a file as getline returns them, line end included (it
    stays part of the last field, and a line ending in a comma has one field
    more), each cut at its first NUL byte (where strtok stops reading it)."""
    lines = [line + b"\n" for line in data.split(b"\n")]
    lines[-1] = lines[-1][:-1]
    if lines[-1] == b"":
        lines.pop()
    return [line.split(b"\0", 1)[0] for line in lines]


def fields_of(line):
    """strtok(line, ","): runs of commas are one separator, so empty fields
    take no position."""
    return [f for f in line.split(b",") if f]


def read_input(path):
    try:
        with open(path, "rb") as fh:
            return fh.read()
    except IsADirectoryError:
        raise usage_error("%s: is a directory, not a file" % path)
    except OSError as e:
        raise usage_error("cannot read %s: %s" % (path, e.strerror or e))


def read_price_rows(data):
    """The dense programs' rows: (open, high, low, close, volume) per stored
    line. The first line is a header; a line needs seven non-empty fields,
    of which fields 3 to 7 are read with strtod; a line with a value that is
    not finite is skipped; at most MAX_SAMPLES rows."""
    rows = []
    for line in file_lines(data)[1:]:
        fields = fields_of(line)
        if len(fields) < 7:
            continue
        values = tuple(c_number(f)[0] for f in fields[2:7])
        if not all(math.isfinite(v) for v in values):
            continue
        rows.append(values)
        if len(rows) == MAX_SAMPLES:
            break
    return rows


def f32(x):
    return ctypes.c_float(x).value


def read_daily_bars(data):
    """closecast's daily bars: [date, open, high, low, close, volume] per
    day, built from runs of bars whose timestamps share their first 10
    characters, in single precision, valid days only, at most MAX_DAYS."""
    days = []
    day = None

    def emit(d):
        valid = d[1] > 0 and d[2] > 0 and d[3] > 0 and d[4] > 0 and d[5] >= 0 and math.isfinite(d[5])
        if valid and len(days) < MAX_DAYS:
            days.append(d)

    for number, line in enumerate(file_lines(data)):
        if number == 0 and b"Timestamp" in line:
            continue
        fields = fields_of(line)
        if len(fields) < 6:
            continue
        key = fields[0][:10].decode("latin-1")
        values = []
        for f in fields[1:6]:
            v, consumed = c_number(f, single=True)
            if not consumed or not math.isfinite(v):
                break
            values.append(v)
        if len(values) < 5:
            continue
        o, h, l, c, v = values
        if day is not None and key == day[0]:
            if h > day[2]:
                day[2] = h
            if l < day[3]:
                day[3] = l
            day[4] = c
            day[5] = f32(day[5] + v)
            continue
        if day is not None:
            emit(day)
        day = [key, o, h, l, c, v]
    if day is not None:
        emit(day)
    return days


def train_days_for(n):
    return n - HOLDOUT_DAYS if n - HOLDOUT_DAYS > 1 else n


# ---------------------------------------------------------------------------
# Parsing the programs' reports (their standard output)

_NUM = r"([-+]?(?:nan|inf|[0-9]+(?:\.[0-9]*)?))"
_LOADED = re.compile(r"^Loaded (\d+) samples from CSV\.$", re.M)


def _loaded_count(text, program):
    m = _LOADED.search(text)
    if not m:
        raise usage_error("not a %s report: no 'Loaded N samples from CSV.' line" % program)
    return int(m.group(1))


def parse_densetech_report(text):
    """The table rows (index, actual, predicted, abs error) as printed, the
    row count, the omitted count and the three metrics over all rows."""
    n = _loaded_count(text, "densetech")
    rows = [(int(m.group(1)), m.group(2), m.group(3), m.group(4))
            for m in re.finditer(r"^ +(\d+) \| +%s \| +%s \| +%s$" % (_NUM, _NUM, _NUM), text, re.M)]
    m = re.search(r"^  \(\.\.\. omitted (\d+) rows \.\.\.\)$", text, re.M)
    omitted = int(m.group(1)) if m else 0
    m = re.search(r"^Error Metrics \(all (\d+) samples\):\n - MSE : %s\n - RMSE: %s\n - MAE : %s$"
                  % (_NUM, _NUM, _NUM), text, re.M)
    if not m:
        raise usage_error("not a complete densetech report: no 'Error Metrics' block")
    if int(m.group(1)) != n or len(rows) != min(n, TABLE_ROWS) or omitted != max(n - TABLE_ROWS, 0):
        raise usage_error("not a consistent densetech report: its row counts disagree")
    if [r[0] for r in rows] != list(range(len(rows))):
        raise usage_error("not a consistent densetech report: its table rows are out of order")
    return {
        "n": n,
        "rows": [(i, float(a), float(p), float(e)) for i, a, p, e in rows],
        "actual_text": [a for _, a, _, _ in rows],
        "omitted": omitted,
        "mse": float(m.group(2)),
        "rmse": float(m.group(3)),
        "mae": float(m.group(4)),
    }


def parse_densebase_report(text):
    """The row count and {row: (prediction, actual)} for rows 0 and 10."""
    n = _loaded_count(text, "densebase")
    predictions = {}
    actual_text = {}
    for m in re.finditer(r"^Prediction for row (\d+)'s close = %s \(actual=%s\)$" % (_NUM, _NUM), text, re.M):
        predictions[int(m.group(1))] = (float(m.group(2)), float(m.group(3)))
        actual_text[int(m.group(1))] = m.group(3)
    expected = [0, 10] if n > 10 else [0]
    if "Training complete." not in text or sorted(predictions) != expected:
        raise usage_error("not a complete densebase report: expected predictions for row%s %s"
                          % ("s" if len(expected) > 1 else "", " and ".join(map(str, expected))))
    return {"n": n, "predictions": predictions, "actual_text": actual_text}


def parse_closecast_report(text):
    """Day count, first and last day as printed, the loss log and the
    validation rows (day, forecast, actual, date, next date)."""
    m = re.search(r"^Final daily bars used: (\d+)$", text, re.M)
    if not m:
        raise usage_error("not a closecast report: no 'Final daily bars used' line")
    n = int(m.group(1))
    ends = re.findall(r"^(First|Last) day: +(.{0,10}) O=(\S+) H=(\S+) L=(\S+) C=(\S+) V=(\S+)$", text, re.M)
    losses = [(int(e), float(v)) for e, v in re.findall(r"^Epoch +(\d+), TrainLoss=(\S+)$", text, re.M)]
    if len(ends) != 2 or "\nValidation (last 30 days):\n" not in text:
        raise usage_error("not a complete closecast report: no 'Validation (last 30 days):' heading")
    rows = [(int(m.group(1)), float(m.group(2)), float(m.group(3)), m.group(3), m.group(4), m.group(5))
            for m in re.finditer(r"^ Day +(\d+) => Predict=%s, Actual=%s \[Day (.{0,10}) -> next day (.{0,10})\]$"
                                 % (_NUM, _NUM), text, re.M)]
    train_days = train_days_for(n)
    expected_days = list(range(train_days - 1, n - 1)) if n > train_days else []
    if [r[0] for r in rows] != expected_days:
        raise usage_error("not a consistent closecast report: %d validation rows for %d days" % (len(rows), n))
    return {
        "n": n,
        "train_days": train_days,
        "first": ends[0][1:],
        "last": ends[1][1:],
        "losses": losses,
        "rows": [(k, p, a, d, nd) for k, p, a, _, d, nd in rows],
        "actual_text": [r[3] for r in rows],
    }


# ---------------------------------------------------------------------------
# Figures

def error_metrics(predicted, actual):
    """MSE, RMSE and MAE of predicted against actual, sums in row order."""
    n = len(actual)
    sq = 0.0
    ab = 0.0
    for p, a in zip(predicted, actual):
        e = p - a
        sq += e * e
        ab += abs(e)
    mse = sq / n
    return mse, math.sqrt(mse), ab / n


def dense_baselines(rows):
    """The three naive predictions of every row's close: previous close
    (row 0, which has none, takes its own open), same-day open and same-day
    midpoint (High + Low) / 2."""
    opens = [r[0] for r in rows]
    previous = [rows[0][0]] + [r[3] for r in rows[:-1]]
    midpoint = [(r[1] + r[2]) / 2 for r in rows]
    return [("previous close", previous), ("same-day open", opens), ("same-day midpoint (H+L)/2", midpoint)]


def direction_hits(forecasts, actuals, todays):
    """How many forecasts moved the same way from today's close as the
    actual close did (a forecast equal to today's close says 'no move')."""
    def sign(x):
        return (x > 0) - (x < 0)
    return sum(1 for f, a, t in zip(forecasts, actuals, todays) if sign(f - t) == sign(a - t))


def _check_report_matches(printed, values, fmt, input_path, what):
    for text, v in zip(printed, values):
        if fmt % v != text:
            raise usage_error("the report does not belong to %s: its %s %s differs from the file's %s"
                              % (input_path, what, text, fmt % v))


def _check_row_count(report, rows, input_path, unit="rows"):
    if len(rows) != report["n"]:
        raise usage_error("the report does not belong to %s: it has %d %s, the file %d"
                          % (input_path, report["n"], unit, len(rows)))


def densetech_figures(report, rows, input_path):
    _check_row_count(report, rows, input_path)
    closes = [r[3] for r in rows]
    _check_report_matches(report["actual_text"], closes, "%.4f", input_path, "close")
    lines = [("densetech (the trained network)", report["mse"], report["rmse"], report["mae"])]
    for name, predicted in dense_baselines(rows):
        lines.append((name,) + error_metrics(predicted, closes))
    return {"mean_close": sum(closes) / len(closes), "lines": lines}


def closecast_figures(report, days, input_path):
    n = report["n"]
    _check_row_count(report, days, input_path, "days")
    if days[0][0] != report["first"][0] or days[-1][0] != report["last"][0] or \
            "%.2f" % days[-1][4] != report["last"][4]:
        raise usage_error("the report does not belong to %s: its first or last day differs" % input_path)
    train_days = report["train_days"]
    closes = [d[4] for d in days]
    train_mean = sum(closes[:train_days]) / train_days
    result = {"n": n, "train_days": train_days, "train_mean": train_mean, "closes": closes}
    rows = report["rows"]
    if not rows:
        return result
    _check_report_matches(report["actual_text"], closes[train_days:], "%.3f", input_path, "actual close")
    actuals = [r[2] for r in rows]
    forecasts = [r[1] for r in rows]
    # Today's close of the first validation day is not printed; of the others
    # it is the actual close printed on the row before.
    todays = [float("%.3f" % closes[rows[0][0]])] + actuals[:-1]
    result.update({"rows": rows, "forecasts": forecasts, "actuals": actuals, "todays": todays})
    predictors = [
        ("closecast (the trained LSTM)", forecasts, True),
        ("persistence (today's close)", todays, False),
        ("training-window mean close", [train_mean] * len(rows), True),
    ]
    lines = []
    for name, predicted, has_direction in predictors:
        _, rmse, mae = error_metrics(predicted, actuals)
        # Persistence never predicts a move, and nan forecasts predict nothing.
        known = has_direction and all(math.isfinite(v) for v in predicted)
        hits = direction_hits(predicted, actuals, todays) if known else None
        lines.append((name, rmse, mae, hits))
    result["lines"] = lines
    result["flat"] = len(set(forecasts)) == 1 and math.isfinite(forecasts[0])
    result["nearly_flat"] = not result["flat"] and \
        max(forecasts) - min(forecasts) < NEARLY_FLAT * (max(actuals) - min(actuals))
    # closecast stops on a nan loss; an infinite one (or forecast) is no
    # better a result.
    result["diverged"] = not all(math.isfinite(v) for v in forecasts + [v for _, v in report["losses"]])
    result["ups"] = sum(1 for a, t in zip(actuals, todays) if a > t)
    return result


# ---------------------------------------------------------------------------
# Printing

def _beats(model_value, others):
    better = [(name, v) for name, v in others if not (model_value < v)]
    if math.isnan(model_value):
        return "The model's figures are nan: it gives no usable prediction."
    if not better:
        return "The model's RMSE is lower than every baseline's."
    name, v = min(better, key=lambda b: b[1])
    return "%s has an RMSE of %.6g, not above the model's %.6g: the network does not beat it." % (
        name[0].upper() + name[1:], v, model_value)


def _notes(paragraphs):
    """The notes under a table: a blank line, then each paragraph filled to
    78 columns."""
    lines = [""]
    for p in paragraphs:
        lines += textwrap.wrap(p, 78, break_on_hyphens=False)
    return lines


def percent(part, whole):
    """part as a percentage of whole: three decimals, or three significant
    digits for a figure too small to show so."""
    if not whole:
        return "n/a"
    p = 100 * part / whole
    return ("%.3f%%" if p >= 0.001 or p == 0 else "%.2e%%") % p


def format_densetech(fig, input_path, n):
    mean = fig["mean_close"]
    out = ["densetech on %s: %d rows, mean close %.4f" % (input_path, n, mean), ""]
    out.append("%-32s %12s %12s %10s %12s" % ("", "MSE", "RMSE", "RMSE/mean", "MAE"))
    for name, mse, rmse, mae in fig["lines"]:
        out.append("%-32s %12.6f %12.6f %10s %12.6f" % (name, mse, rmse, percent(rmse, mean), mae))
    out += _notes([
        "All figures are in price units over all %d rows; RMSE/mean is the RMSE as a percentage of the "
        "mean close, comparable across price levels." % n,
        "Every figure is in-sample: densetech trained on every row it is scored on, so its error "
        "measures the fit, not a forecast.",
        "Previous close: row t is given row t-1's close; row 0, which has no row before it, is given "
        "its own open.",
        "The midpoint uses the same day's High and Low, known only when the day is over; the network "
        "is given them as inputs too.",
        _beats(fig["lines"][0][2], [(l[0], l[2]) for l in fig["lines"][1:]]),
    ])
    return "\n".join(out) + "\n"


def format_densebase(report, rows, input_path):
    preds = report["predictions"]
    wanted = sorted(preds)
    head = "%-32s" % ""
    for r in wanted:
        head += " %12s %9s" % ("row %d close" % r, "error")
    out = ["densebase on %s: %d rows" % (input_path, report["n"]), "", head]
    line = "%-32s" % "actual close"
    for r in wanted:
        line += " %12.4f %9s" % (rows[r][3], "")
    out.append(line.rstrip())
    predictors = [("densebase (the trained network)", [preds[r][0] for r in wanted])]
    for name, values in dense_baselines(rows):
        predictors.append((name, [values[r] for r in wanted]))
    for name, values in predictors:
        line = "%-32s" % name
        for r, v in zip(wanted, values):
            line += " %12.4f %+9.4f" % (v, v - rows[r][3])
        out.append(line)
    notes = [
        "Error is prediction minus actual close, in price units. Both rows are rows densebase trained "
        "on: in-sample, not forecasts.",
        "Previous close: row 0, which has no row before it, is given its own open.",
        "The midpoint uses the same day's High and Low, known only when the day is over.",
    ]
    if len(wanted) == 1:
        notes.append("With %d rows (fewer than 11) densebase predicts row 0 only." % report["n"])
    out += _notes(notes)
    return "\n".join(out) + "\n"


def format_closecast(fig, report, input_path):
    n, train_days = fig["n"], fig["train_days"]
    out = []
    if "rows" not in fig:
        out += textwrap.wrap("closecast on %s: %d days, all used for training; nothing is held out (with "
                             "31 days or fewer closecast prints no forecast), so there is nothing to score."
                             % (input_path, n), 78, break_on_hyphens=False)
        return "\n".join(out) + "\n"
    rows = fig["rows"]
    count = len(rows)
    out += textwrap.wrap("closecast on %s: %d days; trained on days 0-%d; %d next-day forecasts for the "
                         "closes of days %d-%d (validation days, never training targets)"
                         % (input_path, n, train_days - 1, count, rows[0][0] + 1, rows[-1][0] + 1),
                         78, break_on_hyphens=False)
    out.append("")
    out.append("%-32s %12s %12s %18s" % ("", "RMSE", "MAE", "direction right"))
    for name, rmse, mae, hits in fig["lines"]:
        if hits is None:
            direction = "n/a"
        else:
            direction = "%d/%d %5.1f%%" % (hits, count, 100.0 * hits / count)
        out.append("%-32s %12.6f %12.6f %18s" % (name, rmse, mae, direction))
    notes = [
        "RMSE and MAE in price units over the %d validation days. Direction: did the forecast move the "
        "same way from today's close as the actual close did? Persistence never predicts a move, so it "
        "has no direction. The close rose on %d of the %d days (always guessing 'up' would be right "
        "%.1f%% of the time)." % (count, fig["ups"], count, 100.0 * fig["ups"] / count),
        "Training-window mean close: %.4f, the mean close of days 0-%d." % (fig["train_mean"], train_days - 1),
    ]
    forecasts = fig["forecasts"]
    if fig["diverged"]:
        bad = next(((e, v) for e, v in report["losses"] if not math.isfinite(v)), None)
        notes.append("DIVERGED: training blew up%s; the forecasts are not finite."
                     % (" (TrainLoss=%s at epoch %d)" % (bad[1], bad[0]) if bad else ""))
    elif fig["flat"]:
        notes.append("FLAT MODEL: all %d forecasts are the same number, %.3f: the network gives one "
                     "constant whatever the day." % (count, forecasts[0]))
    else:
        note = "The forecasts range from %.3f to %.3f (spread %.3f), the actual closes from %.3f to %.3f " \
               "(spread %.3f)." % (min(forecasts), max(forecasts), max(forecasts) - min(forecasts),
                                   min(fig["actuals"]), max(fig["actuals"]), max(fig["actuals"]) - min(fig["actuals"]))
        if fig["nearly_flat"]:
            note += " NEARLY FLAT: the forecasts spread less than %d%% as far as the closes." % (100 * NEARLY_FLAT)
        notes.append(note)
    notes.append("Note: closecast scales every input column to 0-1 with the minimum and maximum over all "
                 "%d days, the validation days included, so those days are not wholly unseen: their "
                 "range shaped the inputs the network was trained on." % n)
    if not fig["diverged"]:
        notes.append(_beats(fig["lines"][0][1], [(l[0], l[1]) for l in fig["lines"][1:]]))
    out += _notes(notes)
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------------------
# The picture, drawn by gnuplot

# Texts taken from the user's files (titles with file names and dates) reach
# gnuplot only as ARG1.. string variables of `gnuplot -c`, never as script
# text, and the PNG comes back on gnuplot's standard output: no name or date
# can change the script, and the output path never reaches gnuplot at all.
_PLOT_HEAD = """\
set terminal pngcairo size %d,%d noenhanced font 'DejaVu Sans,11'
set output
set encoding utf8
set grid
set key at screen 0.995, graph 1 right top vertical Left reverse box
set lmargin at screen 0.07
set rmargin at screen 0.69
set autoscale xfix
set offsets graph 0.02, graph 0.02, 0, 0
""" % (PLOT_WIDTH, PLOT_HEIGHT)


def _datablock(name, columns):
    lines = ["$%s << EOD" % name]
    for values in zip(*columns):
        # Not-finite values are left out of the picture.
        lines.append(" ".join(repr(v) if not isinstance(v, float) or math.isfinite(v) else "nan" for v in values))
    lines.append("EOD")
    return "\n".join(lines) + "\n"


def printable(text):
    return "".join(c if c.isprintable() else "?" for c in text)


def plot_densetech(rows, report, input_name):
    n = len(rows)
    shown = report["rows"]
    closes = [r[3] for r in rows]
    baselines = dict(dense_baselines(rows))
    k = len(shown)
    script = _PLOT_HEAD
    script += _datablock("all", [list(range(n)), closes])
    script += _datablock("shown", [[r[0] for r in shown], [r[1] for r in shown], [r[2] for r in shown],
                                   baselines["previous close"][:k], baselines["same-day midpoint (H+L)/2"][:k],
                                   baselines["same-day open"][:k]])
    script += """\
set multiplot layout 2,1 title ARG1
set title ARG2
set xlabel 'row (0 = first row of the file)'
%sset ylabel 'close (price units)'
plot $all using 1:2 with lines lw 1.5 lc rgb '#333333' title 'actual close', \\
     $shown using 1:3 with points pt 7 ps 0.9 lc rgb '#d62728' title 'densetech prediction (printed rows)'
set title ARG3
set xlabel 'row'
set xtics 1
plot $shown using 1:2 with linespoints lw 2 pt 7 ps 1.1 lc rgb '#333333' title 'actual close', \\
     $shown using 1:3 with points pt 5 ps 1.2 lc rgb '#d62728' title 'densetech prediction', \\
     $shown using 1:5 with points pt 9 ps 1.2 lc rgb '#1f77b4' title 'same-day midpoint (H+L)/2', \\
     $shown using 1:4 with points pt 13 ps 1.0 lc rgb '#2ca02c' title 'previous close'
unset multiplot
""" % ("set xtics 1\n" if n <= TABLE_ROWS else "")
    args = ["densetech on %s: actual vs predicted close (in-sample)" % input_name,
            "all %d rows; densetech prints its predictions for rows 0-%d only" % (n, k - 1),
            "rows 0-%d: prediction and two naive baselines" % (k - 1)]
    return script, args


def plot_densebase(rows, report, input_name):
    preds = report["predictions"]
    wanted = sorted(preds)
    baselines = dict(dense_baselines(rows))
    script = _PLOT_HEAD
    script += _datablock("all", [list(range(len(rows))), [r[3] for r in rows]])
    script += _datablock("pred", [wanted, [preds[r][0] for r in wanted],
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
""" % ("set xtics 1\n" if len(rows) <= TABLE_ROWS else "")
    return script, ["densebase on %s: predictions for rows %s (in-sample)"
                    % (input_name, " and ".join(map(str, wanted)))]


def plot_closecast(fig, days, input_name):
    n, train_days = fig["n"], fig["train_days"]
    closes = fig["closes"]
    script = _PLOT_HEAD
    script += _datablock("train", [list(range(train_days)), closes[:train_days]])
    if "rows" in fig:
        rows = fig["rows"]
        forecast_days = [r[0] + 1 for r in rows]
        script += _datablock("val", [forecast_days, fig["actuals"], fig["forecasts"], fig["todays"],
                                     [fig["train_mean"]] * len(rows)])
        split = train_days - 0.5
        finite = [f for f in fig["forecasts"] if math.isfinite(f)]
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
        if fig["diverged"]:
            subtitle = "training diverged: the forecasts are not finite and are not drawn"
        elif fig["flat"]:
            subtitle = "flat model: all %d forecasts are %.3f" % (len(rows), fig["forecasts"][0])
        elif fig["nearly_flat"]:
            subtitle = "nearly flat model: the %d forecasts lie between %.3f and %.3f" % (
                len(rows), min(fig["forecasts"]), max(fig["forecasts"]))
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
%splot """ % ("set xtics 1\n" if n <= TABLE_ROWS else "") + ", \\\n     ".join(series) + "\n"
    args = ["closecast on %s" % input_name, subtitle,
            "trading day number (day 0 = %s)" % days[0][0]]
    return script, args


def draw(script, args, png_path):
    """Runs gnuplot on the script (a private temporary file) with the texts
    as arguments and writes the PNG it prints to png_path."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        raise Failure("cannot draw %s: gnuplot is not installed (Debian package gnuplot-nox)" % png_path, 1)
    with tempfile.TemporaryDirectory(prefix="pricenets-eval-") as tmp:
        script_path = os.path.join(tmp, "plot.gp")
        with open(script_path, "w", encoding="utf-8") as fh:
            fh.write(script)
        # -d: no initialisation file of the user's can redirect the output.
        done = subprocess.run([gnuplot, "-d", "-c", script_path] + [printable(a) for a in args],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0 or not done.stdout.startswith(b"\x89PNG\r\n\x1a\n"):
        detail = done.stderr.decode("utf-8", "replace").strip().splitlines()
        raise Failure("gnuplot could not draw %s%s" % (png_path, ": " + detail[-1] if detail else ""), 1)
    try:
        with open(png_path, "wb") as fh:
            fh.write(done.stdout)
    except OSError as e:
        raise usage_error("cannot write %s: %s" % (png_path, e.strerror or e))


# ---------------------------------------------------------------------------
# Finding and running the programs

def program_candidates(name, here):
    """Where `name` may be, for this command living in directory `here`:
    beside it (installed, e.g. /usr/bin), in the build tree when this is the
    build tree's copy (build/release/eval/pricenets-eval), and in the
    release build of a checkout when this is the source (eval/)."""
    return [
        os.path.join(here, name),
        os.path.join(os.path.dirname(here), name, name),
        os.path.join(os.path.dirname(here), "build", "release", name, name),
    ]


def find_program(name, script_path):
    places = []
    for path in (os.path.abspath(script_path), os.path.realpath(script_path)):
        for candidate in program_candidates(name, os.path.dirname(path)):
            if candidate not in places:
                places.append(candidate)
    for candidate in places:
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    raise Failure("cannot find %s (looked for %s); build the suite first" % (name, ", ".join(places)), 1)


def run_program(name, input_path, script_path):
    """Runs the program on the input in a fresh temporary directory and
    returns its standard output. The program's warnings are passed on; a
    failed run becomes a Failure with its status."""
    program = find_program(name, script_path)
    with tempfile.TemporaryDirectory(prefix="pricenets-eval-") as tmp:
        if name == "closecast":
            argv = [program, os.path.abspath(input_path)]
        else:
            shutil.copyfile(input_path, os.path.join(tmp, DENSE_FILE_NAME))
            argv = [program]
        done = subprocess.run(argv, cwd=tmp, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = done.stdout.decode("latin-1")
    err = done.stderr.decode("latin-1")
    status = done.returncode if done.returncode >= 0 else 128 - done.returncode
    diverged = name == "closecast" and "Encountered NaN" in err and "\nValidation (last 30 days):\n" in out
    if status != 0 and not diverged:
        last = err.strip().splitlines()
        raise Failure("%s failed with status %d%s" % (name, status, ": " + last[-1] if last else ""), status)
    for line in err.splitlines():
        if not (diverged and line.startswith("Encountered NaN")):
            sys.stderr.write("%s: %s\n" % (name, line))
    return out


# ---------------------------------------------------------------------------
# The command

def parse_args(argv):
    opts = {"report": None, "plot": None}
    positional = []
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg == "--":
            positional += argv[i + 1:]
            break
        if arg in ("-h", "--help"):
            return None
        name, eq, value = arg.partition("=")
        if name in ("--report", "--plot"):
            if not eq:
                i += 1
                if i >= len(argv):
                    raise usage_error("%s needs a file name" % name)
                value = argv[i]
            if value == "":
                raise usage_error("%s needs a file name" % name)
            opts[name[2:]] = value
        elif arg.startswith("-") and arg != "-":
            raise usage_error("unknown option %s (see --help)" % arg)
        else:
            positional.append(arg)
        i += 1
    if len(positional) != 2:
        raise usage_error("expected PROGRAM and INPUT (%s)" % USAGE)
    if positional[0] not in PROGRAMS:
        raise usage_error("unknown program %r: pricenets-eval evaluates %s" % (positional[0], ", ".join(PROGRAMS)))
    opts["program"], opts["input"] = positional
    return opts


def check_plot_path(path):
    if not path.lower().endswith(".png"):
        raise usage_error("the plot file name must end in .png: %s" % path)
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path) or not os.path.isdir(folder) or not os.access(folder, os.W_OK):
        raise usage_error("cannot write the plot to %s" % path)


def evaluate(opts, script_path):
    """Returns (text to print, exit status, plot or None)."""
    program, input_path = opts["program"], opts["input"]
    data = read_input(input_path)
    if opts["plot"] is not None:
        check_plot_path(opts["plot"])
    if opts["report"] is not None:
        text = read_input(opts["report"]).decode("latin-1")
    else:
        text = run_program(program, input_path, script_path)
    shown_name = os.path.basename(input_path)
    status = 0
    if program == "densetech":
        report = parse_densetech_report(text)
        rows = read_price_rows(data)
        out = format_densetech(densetech_figures(report, rows, input_path), input_path, report["n"])
        plot = plot_densetech(rows, report, shown_name)
    elif program == "densebase":
        report = parse_densebase_report(text)
        rows = read_price_rows(data)
        _check_row_count(report, rows, input_path)
        wanted = sorted(report["predictions"])
        _check_report_matches([report["actual_text"][r] for r in wanted], [rows[r][3] for r in wanted],
                              "%.4f", input_path, "close")
        out = format_densebase(report, rows, input_path)
        plot = plot_densebase(rows, report, shown_name)
    else:
        report = parse_closecast_report(text)
        days = read_daily_bars(data)
        fig = closecast_figures(report, days, input_path)
        out = format_closecast(fig, report, input_path)
        plot = plot_closecast(fig, days, shown_name)
        if fig.get("diverged"):
            status = 1
    return out, status, plot


def main(argv, script_path):
    try:
        opts = parse_args(argv)
        if opts is None:
            sys.stdout.write(HELP)
            return 0
        out, status, plot = evaluate(opts, script_path)
        sys.stdout.write(out)
        sys.stdout.flush()
        if opts["plot"] is not None:
            draw(plot[0], plot[1], opts["plot"])
            sys.stdout.write("Plot written to %s\n" % opts["plot"])
        if status == 1:
            sys.stderr.write("pricenets-eval: closecast's training diverged; its forecasts are not finite (status 1)\n")
        return status
    except Failure as f:
        sys.stdout.flush()
        sys.stderr.write("pricenets-eval: %s\n" % f)
        return f.status


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:], __file__))
    except BrokenPipeError:
        # The reader of the output went away (e.g. `| head`): stop quietly.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)
