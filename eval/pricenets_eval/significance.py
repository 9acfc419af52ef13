"""Whether a difference is real: the statistics the companion puts beside
its figures. Pure functions of numbers, none reads or prints anything.

- diebold_mariano: the Diebold-Mariano test with the Harvey-Leybourne-
  Newbold correction, as R's forecast::dm.test computes it: is one series
  of forecast errors better than another's?
- holm, benjamini_hochberg (and p_adjust): p-values adjusted for judging
  many files at once, as R's p.adjust(p, "holm") and p.adjust(p, "BH").
- sign_test, files_sign_test: the two-sided exact binomial test at 1/2, as
  R's binom.test(k, n): do more files beat the baseline than chance gives?
- over_seeds: one file's verdict over several seeds, with the median skill
  and its range.
- follows_yesterday: whether closecast's forecasts are persistence in
  disguise.

An undefined figure is None (never nan), so it goes into JSON as null and
no caller meets an exception for a degenerate input.

The t distribution behind the Diebold-Mariano p-value is computed here (a
regularized incomplete beta function by its continued fraction) rather than
taken from python3-scipy: the companion then needs no library beyond
Python's own to give a p-value, and a few dozen lines held to R's pt on a
table of fixtures (they agree to 3e-13 of the value; the tests ask 1e-9)
are easier to keep than 227 MB of SciPy and NumPy installed for one
function.

Following yesterday's close. A forecaster that copies the previous day's
close draws a curve that looks like the closes shifted one day to the
right, and its figures are persistence's. For forecasts f(t) of the closes
c(t), each made on the day before with c(t-1) known, the forecasts FOLLOW
YESTERDAY'S CLOSE when both

  1. they lie at least twice as close to the previous close as to the
     day's own close, in mean squared distance:
         mean (f(t) - c(t-1))^2  <=  1/2 * mean (f(t) - c(t))^2
  2. they move with the previous day's move: the correlation of the
     forecast's change f(t) - f(t-1) with the close's change the day before,
     c(t-1) - c(t-2), over consecutive days, is 0.5 or more.

The first alone would call a flat forecast near a quiet close persistence;
the second alone a good forecaster of a trending close. A forecast that
does not move has no correlation and does not follow. The rule needs three
pairs of consecutive days (windows pooled add their pairs, never a pair
across two windows) and finite figures; otherwise it is undefined."""
import math

from .records import field, record

ALTERNATIVES = ("two.sided", "less", "greater")
VARIANCE_ESTIMATORS = ("acf", "bartlett")

# The two thresholds of the rule in the docstring.
FOLLOWS_FACTOR = 2.0
FOLLOWS_CORRELATION = 0.5
FOLLOWS_MIN_PAIRS = 3

# A p-value below this is counted as significant across seeds.
LEVEL = 0.05


# --- The t distribution ----------------------------------------------------

def _beta_fraction(a, b, x):
    """The continued fraction of the incomplete beta function I_x(a, b),
    evaluated by the modified Lentz method; it converges quickly for
    x < (a + 1) / (a + b + 2)."""
    tiny = 1e-300
    c = 1.0
    d = 1.0 - (a + b) * x / (a + 1.0)
    d = 1.0 / (d if abs(d) > tiny else tiny)
    h = d
    for m in range(1, 100000):
        m2 = 2 * m
        for aa in (m * (b - m) * x / ((a - 1.0 + m2) * (a + m2)),
                   -(a + m) * (a + b + m) * x / ((a + m2) * (a + 1.0 + m2))):
            d = 1.0 + aa * d
            d = 1.0 / (d if abs(d) > tiny else tiny)
            c = 1.0 + aa / c
            c = c if abs(c) > tiny else tiny
            step = d * c
            h *= step
        if abs(step - 1.0) < 1e-16:
            break
    return h


def _beta_regularized(a, b, x, y):
    """I_x(a, b), the regularized incomplete beta function, with y = 1 - x
    given separately so that neither loses digits to the subtraction."""
    if x <= 0.0:
        return 0.0
    if y <= 0.0:
        return 1.0
    log_front = math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b) + a * math.log(x) + b * math.log(y)
    if x < (a + 1.0) / (a + b + 2.0):
        return math.exp(log_front) * _beta_fraction(a, b, x) / a
    return 1.0 - math.exp(log_front) * _beta_fraction(b, a, y) / b


def t_cdf(t, df):
    """P(T <= t) for Student's t with df degrees of freedom (R's pt(t, df))."""
    if math.isnan(t) or not df > 0:
        return math.nan
    if math.isinf(t):
        return 0.0 if t < 0 else 1.0
    tt = t * t
    if math.isinf(tt):
        return 0.0 if t < 0 else 1.0
    # P(T <= -|t|) = I_x(df/2, 1/2) / 2 with x = df / (df + t^2).
    tail = 0.5 * _beta_regularized(0.5 * df, 0.5, df / (df + tt), tt / (df + tt))
    return tail if t <= 0 else 1.0 - tail


# --- Diebold-Mariano -------------------------------------------------------

@record
class DieboldMariano:
    """The test's outcome. statistic and p_value are None when the test is
    undefined on the input, and reason says why. h_used is the horizon the
    figures are for: like dm.test, a horizon above 1 whose long-run
    variance comes out negative or zero falls back to 1."""
    statistic: object  # float or None
    p_value: object  # float or None
    n: int
    h: int
    power: float
    alternative: str
    h_used: int
    reason: str = ""

    @property
    def defined(self):
        return self.p_value is not None


def _sequential_sum(values):
    """Left to right in doubles, as R's C code for acf adds."""
    s = 0.0
    for v in values:
        s += v
    return s


def _power(x, p):
    # R's x^2 is x * x; other powers go through pow().
    return x * x if p == 2 else math.pow(x, p)


def _long_run_variance(d, h, varestimator):
    """The variance of the mean loss difference: the autocovariances of d
    (divisor n) up to lag h - 1, the lags doubled (weighted by Bartlett's
    kernel for that estimator), over n."""
    n = len(d)
    mean = math.fsum(d) / n
    centred = [v - mean for v in d]
    lags = min(h - 1, n - 1)
    cov = [_sequential_sum(centred[i + k] * centred[i] for i in range(n - k)) / n for k in range(lags + 1)]
    if varestimator == "acf":
        terms = [cov[0]] + [2 * c for c in cov[1:]]
    else:
        terms = [cov[0]] + [2 * (1 - k / h) * c for k, c in enumerate(cov[1:], start=1)]
    return math.fsum(terms) / n


def diebold_mariano(e1, e2, alternative="two.sided", h=1, power=2, varestimator="acf"):
    """Diebold-Mariano test of forecast errors e1 against e2, the loss of
    an error e being |e|^power (2: squared error), with the Harvey-
    Leybourne-Newbold correction for small samples. As R's
    forecast::dm.test(e1, e2, alternative, h, power, varestimator):

        d(t) = |e1(t)|^power - |e2(t)|^power
        V    = (gamma(0) + 2 * sum of gamma(k), k = 1 .. h-1) / n
               (gamma the autocovariances of d with divisor n; Bartlett's
               estimator weighs gamma(k) by 1 - k/h)
        DM   = mean(d) / sqrt(V) * sqrt((n + 1 - 2h + h(h-1)/n) / n)

    against Student's t with n - 1 degrees of freedom. "less": e1's
    forecasts are the more accurate (DM negative); "greater": e2's are;
    "two.sided": either.

    Undefined (statistic and p-value None) where dm.test stops or gives no
    number: fewer than 2 errors, series of different lengths, a value that
    is not finite, loss differences that do not vary (or whose variance
    underflows), or a horizon not shorter than the series."""
    if alternative not in ALTERNATIVES:
        raise ValueError("alternative must be one of %s" % ", ".join(ALTERNATIVES))
    if varestimator not in VARIANCE_ESTIMATORS:
        raise ValueError("varestimator must be one of %s" % ", ".join(VARIANCE_ESTIMATORS))
    if int(h) != h or h < 1:
        raise ValueError("the horizon h must be a whole number from 1")
    h = int(h)
    e1 = [float(v) for v in e1]
    e2 = [float(v) for v in e2]
    n = len(e1)

    def undefined(reason, h_used=h):
        return DieboldMariano(None, None, n, h, power, alternative, h_used, reason)

    if len(e2) != n:
        return undefined("the two series of errors differ in length (%d and %d)" % (n, len(e2)))
    if n < 2:
        return undefined("fewer than 2 errors")
    d = [_power(abs(a), power) - _power(abs(b), power) for a, b in zip(e1, e2)]
    if not all(math.isfinite(v) for v in d):
        return undefined("an error or its loss is not finite")
    if max(d) == min(d):
        return undefined("the loss differences do not vary")
    if h >= n:
        return undefined("the horizon %d is not shorter than the %d errors" % (h, n))
    h_used = h
    variance = _long_run_variance(d, h, varestimator)
    if not variance > 0:
        h_used = 1
        variance = _long_run_variance(d, 1, varestimator)
        if not variance > 0:
            return undefined("the loss differences do not vary", h_used)
    # Positive for every h below n.
    factor = (n + 1 - 2 * h_used + (h_used / n) * (h_used - 1)) / n
    statistic = math.fsum(d) / n / math.sqrt(variance) * math.pow(factor, 0.5)
    if alternative == "two.sided":
        p = 2 * t_cdf(-abs(statistic), n - 1)
    elif alternative == "less":
        p = t_cdf(statistic, n - 1)
    else:
        p = t_cdf(-statistic, n - 1)
    return DieboldMariano(statistic, min(1.0, p), n, h, power, alternative, h_used)


# --- Many files at once ----------------------------------------------------

def _known(pvalues):
    """The indices of the p-values that are numbers (None and nan are not)."""
    return [i for i, p in enumerate(pvalues) if p is not None and not math.isnan(p)]


def holm(pvalues):
    """Holm's step-down adjustment, as R's p.adjust(p, "holm"): the i-th
    smallest of m p-values times m - i + 1, kept from falling below the one
    before it, at most 1. Undefined entries (None or nan) stay None and do
    not count in m."""
    known = _known(pvalues)
    m = len(known)
    out = [None] * len(pvalues)
    running = 0.0
    for rank, i in enumerate(sorted(known, key=lambda j: pvalues[j])):
        running = max(running, (m - rank) * pvalues[i])
        out[i] = min(1.0, running)
    return out


def benjamini_hochberg(pvalues):
    """Benjamini and Hochberg's false-discovery-rate adjustment, as R's
    p.adjust(p, "BH"): the i-th smallest of m p-values times m / i, kept
    from rising above the one after it, at most 1. Undefined entries stay
    None and do not count in m."""
    known = _known(pvalues)
    m = len(known)
    out = [None] * len(pvalues)
    running = math.inf
    for rank, i in enumerate(sorted(known, key=lambda j: pvalues[j], reverse=True)):
        running = min(running, m / (m - rank) * pvalues[i])
        out[i] = min(1.0, running)
    return out


ADJUSTMENTS = {"holm": holm, "BH": benjamini_hochberg}


def p_adjust(pvalues, method):
    """pvalues adjusted by "holm" or "BH", R's names for them."""
    return ADJUSTMENTS[method](list(pvalues))


def sign_test(k, n):
    """The two-sided exact binomial test of k successes in n trials at
    probability 1/2, as R's binom.test(k, n)$p.value: twice the smaller
    tail, at most 1. None for no trials. Counted in whole numbers, so the
    p-value is exact to the last digit."""
    if n < 1 or not 0 <= k <= n:
        return None
    if 2 * k == n:
        return 1.0
    tail = sum(math.comb(n, i) for i in range(min(k, n - k) + 1))
    return min(1.0, 2 * tail / 2 ** n)


@record
class SignTest:
    beating: int  # files with a positive skill
    judged: int  # files with a skill that is a number and not 0
    p_value: object  # float or None


def files_sign_test(skills):
    """The sign test over files: how many of the files whose skill is a
    number other than 0 have a positive one. A skill of exactly 0 (level
    with the baseline) is a tie and left out, as are missing ones."""
    signs = [s > 0 for s in skills if s is not None and not math.isnan(s) and s != 0]
    return SignTest(sum(signs), len(signs), sign_test(sum(signs), len(signs)))


# --- Over seeds ------------------------------------------------------------

@record
class SeedVerdict:
    """One file's figures over its seeds. verdict: "beats" when every seed
    beats the best baseline, "loses" when none does, "mixed" otherwise; all
    seeds of one word give that word (so "diverged" when all diverged, and
    one seed gives its own verdict)."""
    verdict: str
    seeds: int
    beating: int  # seeds that beat the best baseline
    diverged: list = field(default_factory=list)  # the seeds (their numbers) that diverged
    flat: list = field(default_factory=list)  # the seeds whose forecasts are flat
    median_skill: object = None  # float or None, over the seeds with a skill
    skill_range: object = None  # (lowest, highest) or None

    def counts(self):
        """'3 of 5 seeds beat', then the diverged and flat seeds named."""
        parts = ["%d of %d seed%s beat%s" % (self.beating, self.seeds, "" if self.seeds == 1 else "s",
                                             "s" if self.seeds == 1 else "")]
        for word, seeds in (("diverged", self.diverged), ("flat", self.flat)):
            if seeds:
                parts.append("%s: seed%s %s" % (word, "" if len(seeds) == 1 else "s",
                                                ", ".join(str(s) for s in seeds)))
        return "; ".join(parts)


def median(values):
    """The median as statistics.median gives it (the mean of the middle two
    of an even count), without that module, whose import loads random,
    hashlib, fractions and decimal."""
    data = sorted(values)
    n = len(data)
    if n == 0:
        raise ValueError("no median for no values")
    if n % 2 == 1:
        return data[n // 2]
    return (data[n // 2 - 1] + data[n // 2]) / 2


def over_seeds(outcomes):
    """outcomes: (seed, verdict, skill) for each seed, the verdict one of
    figures.Summary's words (beats, loses, diverged, flat, n/a) and skill
    a number, nan or None. The median and range of skill are over the
    seeds that did not diverge and have a skill."""
    outcomes = list(outcomes)
    words = [w for _, w, _ in outcomes]
    beating = words.count("beats")
    if not outcomes:
        verdict = "n/a"
    elif len(set(words)) == 1:
        verdict = words[0]
    elif beating == 0 and "undecided" in words:
        verdict = "undecided"  # none beats, but not every one is known to lose
    elif beating == 0:
        verdict = "loses"
    else:
        verdict = "mixed"
    skills = [s for _, w, s in outcomes if w != "diverged" and s is not None and not math.isnan(s)]
    return SeedVerdict(verdict, len(outcomes), beating,
                       [seed for seed, w, _ in outcomes if w == "diverged"],
                       [seed for seed, w, _ in outcomes if w == "flat"],
                       median(skills) if skills else None,
                       (min(skills), max(skills)) if skills else None)


def p_over_seeds(pvalues, level=LEVEL):
    """The median of the seeds' p-values that are defined, how many are
    below level, and how many are defined: (median or None, below, defined)."""
    known = [p for p in pvalues if p is not None and not math.isnan(p)]
    return (median(known) if known else None, sum(1 for p in known if p < level), len(known))


# --- Following yesterday's close -------------------------------------------

@record
class Following:
    """The figures of the rule in the module's docstring. follows is None
    when the rule is undefined (reason says why)."""
    follows: object  # True, False or None
    days: int
    to_previous: object = None  # mean (f(t) - c(t-1))^2
    to_own: object = None  # mean (f(t) - c(t))^2
    correlation: object = None  # of f(t) - f(t-1) with c(t-1) - c(t-2); None if either does not vary
    reason: str = ""


def _correlation(xs, ys):
    n = len(xs)
    mx = math.fsum(xs) / n
    my = math.fsum(ys) / n
    sxy = math.fsum((x - mx) * (y - my) for x, y in zip(xs, ys))
    sxx = math.fsum((x - mx) ** 2 for x in xs)
    syy = math.fsum((y - my) ** 2 for y in ys)
    if sxx == 0 or syy == 0:
        return None
    return sxy / math.sqrt(sxx * syy)


def follows_yesterday_runs(runs):
    """The rule over runs of consecutive days (a window each): runs is a
    list of (forecasts, actuals, previous), previous[t] the close of the
    day before actuals[t] (closecast's 'today')."""
    runs = [([float(v) for v in f], [float(v) for v in a], [float(v) for v in p]) for f, a, p in runs]
    days = sum(len(f) for f, _, _ in runs)
    if any(not len(f) == len(a) == len(p) for f, a, p in runs):
        return Following(None, days, reason="the forecasts, closes and previous closes differ in number")
    values = [v for run in runs for series in run for v in series]
    if not all(math.isfinite(v) for v in values):
        return Following(None, days, reason="a forecast or close is not finite")
    moves = [(f[t] - f[t - 1], p[t] - p[t - 1]) for f, _, p in runs for t in range(1, len(f))]
    if len(moves) < FOLLOWS_MIN_PAIRS:
        return Following(None, days, reason="fewer than %d pairs of consecutive days" % FOLLOWS_MIN_PAIRS)
    to_previous = math.fsum((x - y) ** 2 for f, _, p in runs for x, y in zip(f, p)) / days
    to_own = math.fsum((x - y) ** 2 for f, a, _ in runs for x, y in zip(f, a)) / days
    correlation = _correlation([m[0] for m in moves], [m[1] for m in moves])
    follows = (FOLLOWS_FACTOR * to_previous <= to_own and correlation is not None
               and correlation >= FOLLOWS_CORRELATION)
    return Following(follows, days, to_previous, to_own, correlation)


def follows_yesterday(forecasts, actuals, previous):
    """The rule on one run of consecutive days."""
    return follows_yesterday_runs([(forecasts, actuals, previous)])
