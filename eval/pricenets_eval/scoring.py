"""How a model is scored against naive guesses, shared by the three
programs' evaluations: the error metrics, the dense baselines, direction
hits, the skill score 1 - MSE(model)/MSE(best baseline) and its verdict word
(beats, loses, flat, diverged, n/a), the sentences under a table, and the
Evaluation each program's module returns."""
import math
import textwrap
from dataclasses import dataclass, field

# Forecasts spread less than this share of the actual closes' spread are
# called nearly flat.
NEARLY_FLAT = 0.05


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


def all_finite(values):
    return all(math.isfinite(v) for v in values)


@dataclass
class Summary:
    """One file's line of the many-file table: the model's RMSE beside the
    best baseline's, the skill score and the verdict word."""
    count: int  # rows or days
    model_rmse: float = math.nan
    model_mse: float = math.nan
    best_name: str = ""
    best_rmse: float = math.nan
    best_mse: float = math.nan
    diverged: bool = False
    flat: bool = False
    extra: dict = field(default_factory=dict)

    @property
    def skill(self):
        """1 - MSE(model) / MSE(best baseline): positive when the model
        beats the best naive guess, 0 level with it, negative worse."""
        if not math.isfinite(self.model_mse) or not math.isfinite(self.best_mse):
            return math.nan
        if self.best_mse == 0:
            return 0.0 if self.model_mse == 0 else -math.inf
        return 1 - self.model_mse / self.best_mse

    @property
    def verdict(self):
        if self.diverged:
            return "diverged"
        if self.flat:
            return "flat"
        if self.skill != self.skill:
            return "n/a"  # nothing scored (closecast on 31 days or fewer)
        return "beats" if self.skill > 0 else "loses"


def summary(count, model_mse, model_rmse, baselines, diverged=False, flat=False):
    """baselines: (name, mse, rmse) each; the best is the one of lowest MSE
    (the first of equals)."""
    best = min(baselines, key=lambda b: b[1])
    return Summary(count, model_rmse, model_mse, best[0], best[2], best[1], diverged, flat)


def beats(model_value, others):
    better = [(name, v) for name, v in others if not (model_value < v)]
    if math.isnan(model_value):
        return "The model's figures are nan: it gives no usable prediction."
    if not better:
        return "The model's RMSE is lower than every baseline's."
    name, v = min(better, key=lambda b: b[1])
    return "%s has an RMSE of %.6g, not above the model's %.6g: the network does not beat it." % (
        name[0].upper() + name[1:], v, model_value)


def wrap(text, indent="", hang=""):
    """text filled to 78 columns, the first line indented by indent, the
    others by hang."""
    return textwrap.wrap(text, 78, initial_indent=indent, subsequent_indent=hang, break_on_hyphens=False,
                         break_long_words=False)


def notes(paragraphs):
    """The notes under a table: a blank line, then each paragraph filled to
    78 columns."""
    lines = [""]
    for p in paragraphs:
        lines += wrap(p)
    return lines


def percent(part, whole):
    """part as a percentage of whole: three decimals, or three significant
    digits for a figure too small to show so."""
    if not whole:
        return "n/a"
    p = 100 * part / whole
    return ("%.3f%%" if p >= 0.001 or p == 0 else "%.2e%%") % p


def p_text(p):
    """A p-value as printed: four decimals, or three significant digits
    below 0.001; "-" where there is none."""
    if p is None:
        return "-"
    return "%.4f" % p if p >= 0.001 else "%.2e" % p


class Later:
    """A picture's gnuplot script and texts, made the first time they are
    asked for: for a long file they are large, and most runs draw nothing."""

    def __init__(self, make):
        self._make, self._made = make, None

    def _value(self):
        if self._made is None:
            self._made = self._make()
        return self._made

    def __getitem__(self, k):
        return self._value()[k]

    def __iter__(self):
        return iter(self._value())

    def __len__(self):
        return len(self._value())


@dataclass
class Evaluation:
    """A program's figures on one file: the text of its report, the exit
    status it calls for (1: diverged), the picture to draw (a gnuplot
    script and its text arguments, or a Later that makes them) and the
    file's line of the table."""
    text: str
    status: int
    plot: tuple
    summary: Summary
    figures: dict = field(default_factory=dict)  # every figure, for --json
    warnings: list = field(default_factory=list)  # the program's lines on standard error
    diverged_line: str = ""  # said on standard error for status 1
    tests: object = None  # closecast's tests on its held-out forecasts (closecast.Tests)


DIVERGED_NOTE = "DIVERGED: %s; a diverged run predicts nothing."


def as_printed(fmt, value):
    """A figure for the JSON output: the number the text shows (value
    formatted by fmt and read back), null where it is not finite."""
    if value is None or not math.isfinite(value):
        return None
    return float(fmt % value)
