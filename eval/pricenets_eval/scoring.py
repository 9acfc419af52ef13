"""How a model is scored against naive guesses, shared by the three
programs' evaluations: the error metrics, the dense baselines, direction
hits, the skill score 1 - MSE(model)/MSE(best baseline) and its verdict word
(beats, loses, undecided, flat, diverged, n/a), the sentences under a table,
and the Evaluation each program's module returns.

The programs print their figures to a fixed number of decimals, so a
figure of theirs stands for an interval: 0.000453 for any value from
0.0004525 to 0.0004535. The model's MSE is carried as such an interval, the
tightest its printed figures allow, and the verdict is beats or loses only
when the whole interval lies on one side of the best baseline's MSE (which
this command computes itself, to double precision); else it is undecided."""
import math

from .records import field, record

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


# The rounding of the programs' own arithmetic and of this command's, as a
# share of a figure: far below the half unit of any printed digit, enough
# that a printed interval always holds the value computed.
SLACK = 1e-12


def half_unit(text):
    """Half a unit in the last place of a number as printed: the furthest
    the value printed may lie from it ('0.000453': 5e-7; '12': 0.5)."""
    return 0.5 * 10.0 ** -len(text.partition(".")[2])


def _widened(lo, hi):
    return lo * (1 - SLACK), hi * (1 + SLACK)


def printed_mse(mse_text, rmse_text):
    """An MSE printed beside its square root, each rounded to the decimals
    shown: (the value to take, (lo, hi)), the interval being the values
    both printed figures allow and the value the more precise figure's (the
    RMSE squared where it pins the MSE down more closely: an RMSE below 0.5
    with as many decimals, as on a low-priced file, where the MSE may show
    no digit at all), kept within the interval. None when no value fits
    both (they disagree); nan for figures that are not finite."""
    mse, rmse = float(mse_text), float(rmse_text)
    if not all_finite([mse, rmse]):
        return mse, (math.nan, math.nan)
    h_mse, h_rmse = half_unit(mse_text), half_unit(rmse_text)
    lo = max(mse - h_mse, max(rmse - h_rmse, 0.0) ** 2, 0.0)
    hi = min(mse + h_mse, (rmse + h_rmse) ** 2)
    if lo > hi:
        return None
    value = rmse * rmse if (rmse + h_rmse) ** 2 - max(rmse - h_rmse, 0.0) ** 2 < 2 * h_mse else mse
    return min(max(value, lo), hi), _widened(lo, hi)


def mse_range(predicted, halves, actual):
    """The interval MSE(predicted, actual) lies in when each prediction was
    printed rounded, so stands for any value within its half unit (halves,
    one per prediction) of it; (nan, nan) when a prediction is not
    finite."""
    if not all_finite(predicted):
        return math.nan, math.nan
    lo = hi = 0.0
    for p, h, a in zip(predicted, halves, actual):
        e = abs(p - a)
        lo += max(e - h, 0.0) ** 2
        hi += (e + h) ** 2
    return _widened(lo / len(actual), hi / len(actual))


@record
class Summary:
    """One file's line of the many-file table: the model's RMSE beside the
    best baseline's, the skill score and the verdict word. model_range is
    the interval the model's MSE lies in (printed figures stand for one),
    None when model_mse is exact."""
    count: int  # rows or days
    model_rmse: float = math.nan
    model_mse: float = math.nan
    best_name: str = ""
    best_rmse: float = math.nan
    best_mse: float = math.nan
    diverged: bool = False
    flat: bool = False
    extra: dict = field(default_factory=dict)
    model_range: tuple = None

    def _skill_of(self, model_mse):
        if not math.isfinite(model_mse) or not math.isfinite(self.best_mse):
            return math.nan
        if self.best_mse == 0:
            return 0.0 if model_mse == 0 else -math.inf
        return 1 - model_mse / self.best_mse

    @property
    def skill(self):
        """1 - MSE(model) / MSE(best baseline): positive when the model
        beats the best naive guess, 0 level with it, negative worse."""
        return self._skill_of(self.model_mse)

    @property
    def skill_range(self):
        """The skill score's interval, from the model's MSE interval."""
        lo, hi = self.model_range or (self.model_mse, self.model_mse)
        return self._skill_of(hi), self._skill_of(lo)

    @property
    def comparison(self):
        """beats, loses or undecided: the model's whole MSE interval below
        the best baseline's MSE, at or above it, or on both sides; n/a
        without figures."""
        lo, hi = self.model_range or (self.model_mse, self.model_mse)
        if any(math.isnan(v) for v in (lo, hi, self.best_mse)):
            return "n/a"
        if hi < self.best_mse:
            return "beats"
        if lo >= self.best_mse:
            return "loses"
        return "undecided"

    @property
    def verdict(self):
        if self.diverged:
            return "diverged"
        if self.flat:
            return "flat"
        return self.comparison  # n/a: nothing scored (closecast on 31 days or fewer)

    def skill_interval(self):
        """For --json: the skill's interval rounded outwards to the four
        decimals of the skill shown, each end null where not finite."""
        lo, hi = self.skill_range
        # (Rounded to 6 decimals of the 4 first, so that 0.25000000000000006
        # stays 0.25.)
        return [math.floor(round(lo * 1e4, 6)) / 1e4 if math.isfinite(lo) else None,
                math.ceil(round(hi * 1e4, 6)) / 1e4 if math.isfinite(hi) else None]


def summary(count, model_mse, model_rmse, baselines, diverged=False, flat=False, model_range=None):
    """baselines: (name, mse, rmse) each; the best is the one of lowest MSE
    (the first of equals)."""
    best = min(baselines, key=lambda b: b[1])
    return Summary(count, model_rmse, model_mse, best[0], best[2], best[1], diverged, flat,
                   model_range=model_range)


def beats(line):
    """The sentence on whether the model beats the baselines, from the
    file's Summary: the same answer as its verdict."""
    if math.isnan(line.model_rmse):
        return "The model's figures are nan: it gives no usable prediction."
    outcome = line.comparison
    if outcome == "beats":
        return "The model's RMSE is lower than every baseline's."
    name = line.best_name[0].upper() + line.best_name[1:]
    if outcome == "loses":
        return "%s has an RMSE of %.6g, not above the model's %.6g: the network does not beat it." % (
            name, line.best_rmse, line.model_rmse)
    lo, hi = (math.sqrt(v) for v in line.model_range)
    return "%s has an RMSE of %.6g, and the model's, %.6g as its printed digits give it, may be anything " \
           "from %.6g to %.6g: they cannot tell whether the network beats it (undecided)." % (
               name, line.best_rmse, line.model_rmse, lo, hi)


def wrap(text, indent="", hang=""):
    """text filled to 78 columns, the first line indented by indent, the
    others by hang."""
    import textwrap  # (imported when first needed, as every module not needed before the first run)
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


@record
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
