"""The statistics against R's figures and against cases worked by hand.

data/significance_r.txt holds what r/significance_fixtures.R writes: the
series and counts, with R's dm.test, pt, p.adjust and binom.test figures on
them. The figures are compared against the committed file always and, when
Rscript and its forecast package are installed, against a fresh run of the
script too."""
import math
import os
import shutil
import subprocess
import unittest

from support import HERE, data

from pricenets_eval import significance as sig

SCRIPT = os.path.join(HERE, "r", "significance_fixtures.R")
# Agreement asked of every figure, relative to R's; R's own figures are
# within a few units of the last digit of the exact value.
CLOSE = 1e-9


def number(text):
    return None if text == "NA" else float(text)


def parse_fixtures(text):
    f = {"series": {}, "dm": [], "pt": [], "pvalues": {}, "padjust": [], "binom": []}
    for line in text.splitlines():
        w = line.split()
        if not w or w[0].startswith("#"):
            continue
        kind = w[0]
        if kind == "series":
            f["series"][w[1]] = [float(v) for v in w[2:]]
        elif kind == "dm":
            e1, e2, h, power, alternative, estimator, stat, p, h_used = w[1:]
            f["dm"].append((e1, e2, int(h), int(power), alternative, estimator, float(stat), float(p), int(h_used)))
        elif kind == "pt":
            f["pt"].append((float(w[1]), float(w[2]), float(w[3])))
        elif kind == "pvalues":
            f["pvalues"][w[1]] = [number(v) for v in w[2:]]
        elif kind == "padjust":
            f["padjust"].append((w[1], w[2], [number(v) for v in w[3:]]))
        elif kind == "binom":
            f["binom"].append((int(w[1]), int(w[2]), float(w[3])))
        else:
            raise ValueError("unknown fixture line: %r" % line)
    return f


def committed():
    with open(data("significance_r.txt"), encoding="ascii") as fh:
        return parse_fixtures(fh.read())


def live_r():
    """The script's output from R itself, or None where R or its forecast
    package is not installed."""
    if shutil.which("Rscript") is None:
        return None
    probe = subprocess.run(["Rscript", "-e", "suppressPackageStartupMessages(library(forecast))"],
                           capture_output=True)
    if probe.returncode != 0:
        return None
    run = subprocess.run(["Rscript", SCRIPT], capture_output=True, text=True, timeout=120, check=True)
    return parse_fixtures(run.stdout)


class Agreement(unittest.TestCase):
    def assertClose(self, value, reference, msg=None):
        self.assertIsNotNone(value, msg)
        self.assertLessEqual(abs(value - reference), CLOSE * abs(reference) + 1e-300, msg)

    def assertAllClose(self, values, references, msg=None):
        self.assertEqual(len(values), len(references), msg)
        for v, r in zip(values, references):
            if r is None:
                self.assertIsNone(v, msg)
            else:
                self.assertClose(v, r, msg)

    def check_against(self, f):
        """Every figure of fixtures f as this module computes it."""
        for e1, e2, h, power, alternative, estimator, stat, p, h_used in f["dm"]:
            with self.subTest(dm=(e1, e2, h, power, alternative, estimator)):
                r = sig.diebold_mariano(f["series"][e1], f["series"][e2], alternative, h, power, estimator)
                self.assertClose(r.statistic, stat)
                self.assertClose(r.p_value, p)
                self.assertEqual(r.h_used, h_used)
                self.assertTrue(r.defined)
        for t, df, value in f["pt"]:
            with self.subTest(pt=(t, df)):
                self.assertClose(sig.t_cdf(t, df), value)
        for name, method, adjusted in f["padjust"]:
            with self.subTest(padjust=(name, method)):
                self.assertAllClose(sig.p_adjust(f["pvalues"][name], method), adjusted)
        for k, n, p in f["binom"]:
            with self.subTest(binom=(k, n)):
                self.assertClose(sig.sign_test(k, n), p)


class AgainstR(Agreement):
    def test_committed_figures(self):
        self.check_against(committed())

    def test_the_table_covers_what_it_is_for(self):
        f = committed()
        cases = {(len(f["series"][e1]), h, power, alt) for e1, _, h, power, alt, _, _, _, _ in f["dm"]}
        for n in (30, 90):
            for h in (1, 2):
                for power in (1, 2):
                    for alt in sig.ALTERNATIVES:
                        self.assertIn((n, h, power, alt), cases)
        estimators = {e[5] for e in f["dm"]}
        self.assertEqual(estimators, set(sig.VARIANCE_ESTIMATORS))
        self.assertIn(1, {e[8] for e in f["dm"] if e[2] == 2})  # a fall-back from h = 2 to 1
        self.assertGreaterEqual(len(f["pt"]), 50)
        self.assertEqual({m for _, m, _ in f["padjust"]}, {"holm", "BH"})
        self.assertGreaterEqual(len(f["binom"]), 10)

    def test_live_r_agrees(self):
        live = live_r()
        if live is None:
            self.skipTest("Rscript with the forecast package is not installed")
        mine = committed()
        self.assertEqual(live["series"], mine["series"])
        self.assertEqual(live["pvalues"], mine["pvalues"])
        self.assertEqual([c[:6] + c[8:] for c in live["dm"]], [c[:6] + c[8:] for c in mine["dm"]])
        self.check_against(live)


class DieboldMariano(Agreement):
    def test_hand_worked(self):
        # e1 = 1, -2, 3, 0 and e2 = 1, 1, 1, 1: d = 0, 3, 8, -1, mean 5/2;
        # centred -5/2, 1/2, 11/2, -7/2, squares summing to 49: gamma(0) =
        # 49/4, V = gamma(0)/4 = 49/16, sqrt(V) = 7/4, mean / sqrt(V) = 10/7;
        # times sqrt((4 + 1 - 2) / 4) = sqrt(3)/2: DM = 5 sqrt(3) / 7.
        r = sig.diebold_mariano([1, -2, 3, 0], [1, 1, 1, 1])
        self.assertClose(r.statistic, 5 * math.sqrt(3) / 7)
        self.assertEqual((r.n, r.h, r.h_used, r.alternative), (4, 1, 1, "two.sided"))
        # The same test one-sided: the halves of the two-sided p-value.
        less = sig.diebold_mariano([1, -2, 3, 0], [1, 1, 1, 1], "less")
        greater = sig.diebold_mariano([1, -2, 3, 0], [1, 1, 1, 1], "greater")
        self.assertClose(greater.p_value, r.p_value / 2)
        self.assertClose(less.p_value, 1 - r.p_value / 2)

    def test_undefined_inputs_give_no_figures(self):
        nan, inf = math.nan, math.inf
        cases = [
            # (e1, e2, h, why)
            ([], [], 1, "fewer than 2"),
            ([1.0], [2.0], 1, "fewer than 2"),
            ([1, 2, 3], [1, 2], 1, "differ in length"),
            ([1, nan, 3], [1, 2, 4], 1, "not finite"),
            ([1, 2, 3], [inf, 2, 4], 1, "not finite"),
            ([1e200, 2, 3], [1, 2, 4], 1, "not finite"),       # the loss overflows
            ([1, 2, 3, 4], [1, 2, 3, 4], 1, "do not vary"),
            ([1, -2, 3, 4], [-1, 2, -3, 4], 1, "do not vary"),  # equal losses, not equal errors
            ([2, 2, 2], [1, 1, 1], 2, "do not vary"),
            ([1, 2, 3], [3, 1, 1], 3, "not shorter"),
            ([1e-160, 2e-160, 3e-160], [0, 0, 0], 1, "do not vary"),  # the autocovariance underflows
        ]
        for e1, e2, h, why in cases:
            with self.subTest(e1=e1, e2=e2, h=h):
                r = sig.diebold_mariano(e1, e2, h=h)
                self.assertFalse(r.defined)
                self.assertIsNone(r.statistic)
                self.assertIsNone(r.p_value)
                self.assertIn(why, r.reason)

    def test_a_caller_error_is_refused(self):
        for kwargs in ({"alternative": "both"}, {"h": 0}, {"h": 1.5}, {"varestimator": "newey"}):
            with self.subTest(kwargs=kwargs), self.assertRaises(ValueError):
                sig.diebold_mariano([1, 2, 3], [3, 2, 2], **kwargs)

    def test_t_distribution_edges(self):
        self.assertEqual(sig.t_cdf(0, 5), 0.5)
        self.assertEqual(sig.t_cdf(-math.inf, 5), 0.0)
        self.assertEqual(sig.t_cdf(1e200, 3), 1.0)
        self.assertTrue(math.isnan(sig.t_cdf(math.nan, 3)))
        # df = 1 is the Cauchy distribution: 1/2 + atan(t) / pi.
        for t in (-30.0, -1.0, 0.25, 4.0):
            self.assertClose(sig.t_cdf(t, 1), 0.5 + math.atan(t) / math.pi)


class ManyFiles(Agreement):
    # The i-th smallest of m = 5: 0.005 0.01 0.03 0.04 0.6.
    # Holm, times 5 4 3 2 1: 0.025 0.04 0.09 0.08 0.6, then never below the
    # one before: 0.025 0.04 0.09 0.09 0.6.
    # BH, times 5/1 5/2 5/3 5/4 5/5: 0.025 0.025 0.05 0.05 0.6, never above
    # the one after: the same.
    HAND = [0.01, 0.04, 0.03, 0.005, 0.6]

    def test_hand_worked_adjustments(self):
        self.assertAllClose(sig.holm(self.HAND), [0.04, 0.09, 0.09, 0.025, 0.6])
        self.assertAllClose(sig.benjamini_hochberg(self.HAND), [0.025, 0.05, 0.05, 0.025, 0.6])
        # A missing p-value stays missing and is not counted: m = 2.
        self.assertAllClose(sig.holm([0.3, None, math.nan, 0.02]), [0.3, None, None, 0.04])
        self.assertAllClose(sig.benjamini_hochberg([0.3, None, 0.02]), [0.3, None, 0.04])
        # At most 1.
        self.assertEqual(sig.holm([0.6, 0.7]), [1.0, 1.0])
        self.assertEqual(sig.holm([]), [])

    def test_hand_worked_sign_tests(self):
        # 3 of 10: P(X <= 3) = (1 + 10 + 45 + 120) / 1024, twice that.
        self.assertEqual(sig.sign_test(3, 10), 352 / 1024)
        self.assertEqual(sig.sign_test(7, 10), 352 / 1024)
        self.assertEqual(sig.sign_test(0, 5), 2 / 32)
        self.assertEqual(sig.sign_test(2, 4), 1.0)
        self.assertIsNone(sig.sign_test(0, 0))
        self.assertIsNone(sig.sign_test(5, 4))
        # Files: 0 is a tie, nan and None no figure; 3 of 4 beat, 2 * 5/16.
        t = sig.files_sign_test([0.1, -0.2, 0.0, math.nan, None, 0.3, 0.5])
        self.assertEqual((t.beating, t.judged, t.p_value), (3, 4, 0.625))


class OverSeeds(unittest.TestCase):
    def test_hand_worked_fixture(self):
        v = sig.over_seeds([(7, "beats", 0.2), (8, "loses", -0.1), (9, "diverged", math.nan),
                            (10, "beats", 0.05), (11, "flat", -0.3)])
        self.assertEqual((v.verdict, v.seeds, v.beating, v.diverged, v.flat), ("mixed", 5, 2, [9], [11]))
        self.assertAlmostEqual(v.median_skill, -0.025, places=15)  # of -0.3 -0.1 0.05 0.2
        self.assertEqual(v.skill_range, (-0.3, 0.2))
        self.assertEqual(v.counts(), "2 of 5 seeds beat; diverged: seed 9; flat: seed 11")

    def test_the_words(self):
        nan = math.nan
        cases = [
            # (verdicts of the seeds, word, diverged seeds named)
            (["beats", "beats", "beats"], "beats", "3 of 3 seeds beat"),
            (["loses", "loses"], "loses", "0 of 2 seeds beat"),
            (["loses", "diverged", "flat"], "loses", "0 of 3 seeds beat; diverged: seed 2; flat: seed 3"),
            (["beats", "diverged"], "mixed", "1 of 2 seeds beat; diverged: seed 2"),
            (["diverged", "diverged"], "diverged", "0 of 2 seeds beat; diverged: seeds 1, 2"),
            (["flat"], "flat", "0 of 1 seed beats; flat: seed 1"),
            (["beats"], "beats", "1 of 1 seed beats"),
            (["n/a", "n/a"], "n/a", "0 of 2 seeds beat"),
            (["beats", "n/a"], "mixed", "1 of 2 seeds beat"),
            ([], "n/a", "0 of 0 seeds beat"),
            (["loses", "undecided"], "undecided", "0 of 2 seeds beat"),  # not all known to lose
            (["beats", "undecided"], "mixed", "1 of 2 seeds beat"),
            (["undecided"], "undecided", "0 of 1 seed beats"),
        ]
        for words, word, counts in cases:
            with self.subTest(words=words):
                v = sig.over_seeds([(i + 1, w, nan if w in ("diverged", "n/a") else 0.1) for i, w in enumerate(words)])
                self.assertEqual(v.verdict, word)
                self.assertEqual(v.counts(), counts)
        # No seed with a skill: no median, no range.
        v = sig.over_seeds([(1, "diverged", -5.0), (2, "n/a", None)])
        self.assertEqual((v.median_skill, v.skill_range), (None, None))

    def test_p_values_over_seeds(self):
        self.assertEqual(sig.p_over_seeds([0.01, None, 0.2, 0.04, math.nan]), (0.04, 2, 3))
        self.assertEqual(sig.p_over_seeds([None]), (None, 0, 0))


class Median(unittest.TestCase):
    def test_as_the_statistics_module_gives_it(self):
        import random
        import statistics
        rng = random.Random(5)
        cases = [[1.0], [2.0, 1.0], [0.1, 0.2, 0.7], [-0.3, 0.05, -0.1, 0.2], [1e308, 1e308], [3, 1, 2, 2]]
        cases += [[rng.uniform(-5, 1) for _ in range(rng.randint(1, 12))] for _ in range(300)]
        for values in cases:
            # repr: the same type and the same bits (inf where the middle two overflow)
            self.assertEqual(repr(sig.median(values)), repr(statistics.median(values)), values)
        with self.assertRaises(ValueError):
            sig.median([])


class FollowsYesterday(unittest.TestCase):
    # The day before each forecast day closed at 10 11 13 12, the days
    # themselves at 11 13 12 14: moves of the previous close 1 2 -1.
    PREVIOUS = [10, 11, 13, 12]
    ACTUALS = [11, 13, 12, 14]

    def test_given(self):
        # 0, +0.5, 0, -0.5 off the previous close: to it 0.5/4 = 0.125, to
        # the own close (1 + 2.25 + 1 + 6.25)/4 = 2.625, more than twice.
        # Moves 1.5 1.5 -1.5 against 1 2 -1: correlation 5/sqrt(28) = 0.945.
        r = sig.follows_yesterday([10, 11.5, 13, 11.5], self.ACTUALS, self.PREVIOUS)
        self.assertIs(r.follows, True)
        self.assertEqual((r.days, r.to_previous, r.to_own), (4, 0.125, 2.625))
        self.assertAlmostEqual(r.correlation, 5 / math.sqrt(28), places=14)
        # Persistence itself.
        self.assertIs(sig.follows_yesterday(self.PREVIOUS, self.ACTUALS, self.PREVIOUS).follows, True)

    def test_not_given(self):
        cases = [
            # (forecasts, to_previous, to_own, correlation)
            # The closes themselves: nowhere nearer the previous close.
            # Moves 2 -1 2 against 1 2 -1: correlation -4 / sqrt(28).
            (self.ACTUALS, 2.5, 0.0, -4 / math.sqrt(28)),
            # Near the previous close (1.5 against 3.5) but moving against it:
            # moves -1 1 1, correlation -6/9 / sqrt(24/9 * 42/9).
            ([11, 10, 11, 12], 1.5, 3.5, -6 / math.sqrt(24 * 42)),
            # Moving with it, 5 above: 25 to it, 17.5 to the own close.
            ([15, 16, 18, 17], 25.0, 17.5, 1.0),
            # Flat: no move, no correlation.
            ([12, 12, 12, 12], 1.5, 1.5, None),
        ]
        for forecasts, to_previous, to_own, correlation in cases:
            with self.subTest(forecasts=forecasts):
                r = sig.follows_yesterday(forecasts, self.ACTUALS, self.PREVIOUS)
                self.assertIs(r.follows, False)
                self.assertEqual((r.to_previous, r.to_own), (to_previous, to_own))
                if correlation is None:
                    self.assertIsNone(r.correlation)
                else:
                    self.assertAlmostEqual(r.correlation, correlation, places=14)

    def test_undefined(self):
        f, a, p = [10, 11.5, 13, 11.5], self.ACTUALS, self.PREVIOUS
        self.assertIsNone(sig.follows_yesterday(f[:3], a[:3], p[:3]).follows)  # 2 pairs of days
        self.assertIsNone(sig.follows_yesterday([math.nan] + f[1:], a, p).follows)
        self.assertIsNone(sig.follows_yesterday(f, a[:3], p).follows)
        # Two windows of two days: one pair each, none across them.
        split = sig.follows_yesterday_runs([(f[:2], a[:2], p[:2]), (f[2:], a[2:], p[2:])])
        self.assertIsNone(split.follows)
        self.assertIn("fewer than 3 pairs", split.reason)
        # Pooled with a third window, the distances are over all 6 days.
        pooled = sig.follows_yesterday_runs([(f[:2], a[:2], p[:2]), (f[2:], a[2:], p[2:]), (f[:2], a[:2], p[:2])])
        self.assertEqual((pooled.days, pooled.to_previous), (6, 0.75 / 6))


if __name__ == "__main__":
    unittest.main()
