"""The baseline figures, the skill score and the verdict on small fixtures
worked out by hand."""
import math
import unittest

from support import closecast, data, densebase, densetech, errors, reading, scoring


class DenseBaselines(unittest.TestCase):
    # data/hand.csv stores four rows (the other lines are skipped):
    #   row  open  high  low  close   prev  mid
    #    0   10    12    8    11      10*   10     (* row 0: its own open)
    #    1   11.5  13    10   12      11    11.5
    #    2   12    15    11   14      12    13
    #    3   14    14    12   13      14    13
    # errors: prev -1 -1 -2 +1, open -1 -0.5 -2 +1, mid -1 -0.5 -1 0
    EXPECTED = [
        # name, MSE, RMSE, MAE
        ("previous close", 7 / 4, math.sqrt(7 / 4), 5 / 4),
        ("same-day open", 6.25 / 4, 1.25, 4.5 / 4),
        ("same-day midpoint (H+L)/2", 2.25 / 4, 0.75, 2.5 / 4),
    ]

    def setUp(self):
        with open(data("hand.csv"), "rb") as fh:
            self.rows = reading.read_price_rows(fh.read())

    def test_rows_of_the_fixture(self):
        self.assertEqual([r[:4] for r in self.rows],
                         [(10, 12, 8, 11), (11.5, 13, 10, 12), (12, 15, 11, 14), (14, 14, 12, 13)])

    def test_metrics_by_hand(self):
        closes = [r[3] for r in self.rows]
        baselines = scoring.dense_baselines(self.rows)
        self.assertEqual([b[0] for b in baselines], [e[0] for e in self.EXPECTED])
        for (name, predicted), (_, mse, rmse, mae) in zip(baselines, self.EXPECTED):
            with self.subTest(baseline=name):
                got = scoring.error_metrics(predicted, closes)
                for g, want in zip(got, (mse, rmse, mae)):
                    self.assertAlmostEqual(g, want, places=12)

    def test_densetech_table_with_percent_of_mean_close(self):
        # A report of the fixture's four rows; the mean close is 12.5, so
        # RMSE 0.75 is 6% of it.
        report = densetech.parse_report(
            "Loaded 4 samples from CSV.\n"
            "     0 |   11.0000 |   11.5000 |    0.5000\n"
            "     1 |   12.0000 |   12.0000 |    0.0000\n"
            "     2 |   14.0000 |   13.0000 |    1.0000\n"
            "     3 |   13.0000 |   13.5000 |    0.5000\n"
            "\nError Metrics (all 4 samples):\n - MSE : 0.375000\n - RMSE: 0.612372\n - MAE : 0.500000\n")
        fig = densetech.figures(report, self.rows, "hand.csv")
        self.assertEqual(fig.mean_close, 12.5)
        text = densetech.format_report(fig, "hand.csv", report)
        self.assertIn("densetech (the trained network)      0.375000     0.612372     4.899%     0.500000", text)
        self.assertIn("previous close                       1.750000     1.322876    10.583%     1.250000", text)
        self.assertIn("same-day open                        1.562500     1.250000    10.000%     1.125000", text)
        self.assertIn("same-day midpoint (H+L)/2            0.562500     0.750000     6.000%     0.625000", text)
        self.assertIn("The model's RMSE is lower than every baseline's.", text)
        words = " ".join(text.split())
        self.assertIn("Every figure is in-sample", words)
        self.assertIn("row 0, which has no row before it, is given its own open", words)
        self.assertIn("The midpoint uses the same day's High and Low", words)

    def test_skill_and_verdict_by_hand(self):
        # The model's MSE 0.375 against the best baseline's, the midpoint's
        # 0.5625 (the lowest of 1.75, 1.5625, 0.5625): skill 1 - 0.375/0.5625.
        report = ("Loaded 4 samples from CSV.\n"
                  + "".join("     %d |   %7.4f |   %7.4f |    0.0000\n" % (i, c, c) for i, c in
                            enumerate((11, 12, 14, 13)))
                  + "\nError Metrics (all 4 samples):\n - MSE : 0.375000\n - RMSE: 0.612372\n - MAE : 0.500000\n")
        line = densetech.evaluate(report, self.rows, "hand.csv", "hand.csv").summary
        self.assertEqual((line.count, line.best_name, line.best_mse), (4, "same-day midpoint (H+L)/2", 0.5625))
        self.assertAlmostEqual(line.skill, 1 / 3, places=12)
        self.assertEqual(line.verdict, "beats")
        cases = [
            # model MSE, best baseline's MSE, diverged, flat, skill, verdict
            (0.5625, 0.5625, False, False, 0.0, "loses"),   # level with the naive guess: no better
            (1.125, 0.5625, False, False, -1.0, "loses"),
            (0.0, 0.0, False, False, 0.0, "loses"),
            (0.1, 0.0, False, False, -math.inf, "loses"),
            (math.nan, 0.5625, True, False, math.nan, "diverged"),
            (0.5, 0.25, False, True, -1.0, "flat"),
            (math.nan, math.nan, False, False, math.nan, "n/a"),  # nothing scored
        ]
        for model, best, diverged, flat, skill, verdict in cases:
            with self.subTest(model=model, best=best):
                got = scoring.summary(4, model, math.sqrt(model), [("b", best, math.sqrt(best))], diverged, flat)
                if math.isnan(skill):
                    self.assertTrue(math.isnan(got.skill))
                else:
                    self.assertEqual(got.skill, skill)
                self.assertEqual(got.verdict, verdict)

    def test_report_of_another_file_is_refused(self):
        report = densetech.parse_report(
            "Loaded 4 samples from CSV.\n"
            + "".join("     %d |   %7.4f |   11.0000 |    0.0000\n" % (i, 11 + i) for i in range(4))
            + "\nError Metrics (all 4 samples):\n - MSE : 0.1\n - RMSE: 0.316228\n - MAE : 0.1\n")
        with self.assertRaises(errors.Failure) as caught:
            densetech.figures(report, self.rows, "hand.csv")
        self.assertEqual(caught.exception.status, 2)
        self.assertIn("13.0000 differs from the file's 14.0000", str(caught.exception))


class CloseCastBaselines(unittest.TestCase):
    def test_direction_table(self):
        cases = [
            # forecast, actual, today, right?
            (11, 12, 10, True),    # up, up
            (9, 12, 10, False),    # down, up
            (9, 8, 10, True),      # down, down
            (10, 12, 10, False),   # no move, up
            (10, 10, 10, True),    # no move, none
            (11, 10, 10, False),   # up, none
        ]
        for f, a, t, right in cases:
            with self.subTest(forecast=f, actual=a, today=t):
                self.assertEqual(scoring.direction_hits([f], [a], [t]), int(right))

    def test_33_days_by_hand(self):
        # One bar a day, closes 100, 101, 100, 101, ...; 33 days: training on
        # days 0-2 (mean close 301/3), forecasts on days 2-31 for days 3-32.
        # The "model" forecasts today's close + 0.5: on even days (close 100,
        # next 101) error -0.5 and right, on odd days (101, next 100) error
        # +1.5 and wrong. Persistence is off by 1 every day. The training
        # mean (100.333) is off by 2/3 on even days and 1/3 on odd days, and
        # always moves the right way.
        closes = [100 + d % 2 for d in range(33)]
        csv = "Timestamp,Open,High,Low,Close,Volume\n" + "".join(
            "2024-%02d-%02d 16:00:00,%d,102,99,%d,1000\n" % (1 + d // 28, 1 + d % 28, c, c)
            for d, c in enumerate(closes))
        days = reading.read_daily_bars(csv.encode())
        report_text = "Final daily bars used: 33\nFirst day: %s O=100.00 H=102.00 L=99.00 C=100.00 V=1000\n" \
                      "Last day:  %s O=100.00 H=102.00 L=99.00 C=100.00 V=1000\n" % (days[0][0], days[-1][0])
        report_text += "Epoch  50, TrainLoss=1.0000\n\nValidation (last 30 days):\n"
        for k in range(2, 32):
            report_text += " Day %3d => Predict=%.3f, Actual=%.3f [Day %s -> next day %s]\n" % (
                k, closes[k] + 0.5, closes[k + 1], days[k][0], days[k + 1][0])
        report = closecast.parse_report(report_text)
        fig = closecast.figures(report, days, "fixture")
        self.assertEqual(fig.train_days, 3)
        self.assertAlmostEqual(fig.train_mean, 301 / 3, places=12)
        expected = [
            ("closecast (the trained LSTM)", math.sqrt(1.25), 1.0, 15),
            ("persistence (today's close)", 1.0, 1.0, None),
            ("training-window mean close", math.sqrt(5 / 18), 0.5, 30),
        ]
        for got, want in zip(fig.lines, expected):
            with self.subTest(predictor=want[0]):
                self.assertEqual(got[0], want[0])
                self.assertAlmostEqual(got[1], want[1], places=9)
                self.assertAlmostEqual(got[2], want[2], places=9)
                self.assertEqual(got[3], want[3])
        self.assertEqual(fig.ups, 15)
        self.assertFalse(fig.flat)
        self.assertFalse(fig.diverged)
        text = closecast.format_report(fig, report, "fixture")
        self.assertIn("15/30  50.0%", text)
        self.assertIn("30/30 100.0%", text)
        self.assertIn("the validation days included", text)
        self.assertIn("The forecasts range from 100.500 to 101.500 (spread 1.000), the actual closes from "
                      "100.000 to 101.000 (spread 1.000).", " ".join(text.split()))
        self.assertNotIn("FLAT", text)


class PrintedDigits(unittest.TestCase):
    """A figure printed to a fixed number of decimals stands for an
    interval; the model's MSE is carried as one, and the verdict is given
    only where the whole interval lies on one side of the best baseline's."""

    def test_half_units(self):
        for text, half in [("0.000453", 5e-7), ("12", 0.5), ("1.5", 0.05), ("0.7501", 5e-5), ("-3.250", 5e-4)]:
            with self.subTest(text):
                self.assertAlmostEqual(scoring.half_unit(text), half, delta=half * 1e-12)

    def test_an_mse_printed_beside_its_root(self):
        cases = [
            # MSE, RMSE as printed; the value taken; the interval (None: they disagree)
            ("0.000000", "0.000453", 0.000453 ** 2, (0.0004525 ** 2, 0.0004535 ** 2)),  # the root is all there is
            ("0.000001", "0.001200", 0.0012 ** 2, (0.0011995 ** 2, 0.0012005 ** 2)),
            ("0.375000", "0.612372", 0.375, (0.3749995, 0.6123725 ** 2)),  # the MSE is the more precise
            ("4.000000", "2.000000", 4.0, (3.9999995, 4.0000005)),
            ("0.100000", "0.500000", None, None),  # 0.25 is not 0.1
            ("0.000000", "0.000000", 0.0, (0.0, 2.5e-13)),
        ]
        for mse, rmse, value, interval in cases:
            with self.subTest(mse=mse, rmse=rmse):
                got = scoring.printed_mse(mse, rmse)
                if interval is None:
                    self.assertIsNone(got)
                    continue
                self.assertAlmostEqual(got[0], value, delta=1e-15)
                for end, want in zip(got[1], interval):
                    self.assertAlmostEqual(end, want, delta=max(want * 1e-11, 1e-18))
        value, (lo, hi) = scoring.printed_mse("nan", "nan")
        self.assertTrue(math.isnan(value) and math.isnan(lo) and math.isnan(hi))

    def test_the_mse_of_rounded_predictions(self):
        cases = [
            # predictions, their half units, actuals, interval of the MSE
            ([1.0], [0.5], [1.2], (0.0, 0.7 ** 2)),  # the rounding may hide the whole error
            ([1.0, 2.0], [0.05, 0.05], [1.2, 1.9], ((0.15 ** 2 + 0.05 ** 2) / 2, (0.25 ** 2 + 0.15 ** 2) / 2)),
            ([0.7504], [5e-5], [0.75], (0.00035 ** 2, 0.00045 ** 2)),
        ]
        for predicted, halves, actual, (lo, hi) in cases:
            with self.subTest(predicted=predicted):
                got = scoring.mse_range(predicted, halves, actual)
                self.assertAlmostEqual(got[0], lo, delta=1e-11 * hi)
                self.assertAlmostEqual(got[1], hi, delta=1e-11 * hi)
                self.assertLessEqual(got[0], lo)
                self.assertGreaterEqual(got[1], hi)  # widened, never narrowed
        self.assertTrue(all(math.isnan(v) for v in scoring.mse_range([math.nan], [5e-4], [1.0])))

    def test_verdict_on_an_interval(self):
        cases = [
            # the model's MSE interval, the best baseline's MSE, verdict, skill interval
            ((0.1, 0.2), 0.4, "beats", (0.5, 0.75)),
            ((0.3, 0.5), 0.4, "undecided", (-0.25, 0.25)),
            ((0.1, 0.4), 0.4, "undecided", (0.0, 0.75)),  # its top is level: it may not beat it
            ((0.4, 0.6), 0.4, "loses", (-0.5, 0.0)),
            ((0.0, 0.0), 0.0, "loses", (0.0, 0.0)),
            ((0.0, 0.1), 0.0, "loses", (-math.inf, 0.0)),
        ]
        for (lo, hi), best, verdict, skills in cases:
            with self.subTest(model=(lo, hi), best=best):
                line = scoring.summary(4, (lo + hi) / 2, math.sqrt((lo + hi) / 2), [("b", best, math.sqrt(best))],
                                       model_range=(lo, hi))
                self.assertEqual(line.verdict, verdict)
                self.assertEqual(line.comparison, verdict)
                for got, want in zip(line.skill_range, skills):
                    self.assertAlmostEqual(got, want, places=12)
                words = scoring.beats(line)
                self.assertEqual("(undecided)" in words, verdict == "undecided", words)
                self.assertEqual("lower than every baseline's" in words, verdict == "beats", words)
                self.assertEqual("does not beat it" in words, verdict == "loses", words)
        line = scoring.summary(4, 0.35, 0.59, [("b", 0.4, 0.63)], model_range=(0.3, 0.5))
        self.assertEqual(line.skill_interval(), [-0.25, 0.25])
        line = scoring.summary(4, 0.35, 0.59, [("b", 0.3, 0.55)], model_range=(0.2, 0.4))
        self.assertEqual(line.skill_interval(), [-0.3334, 0.3334])  # rounded outwards

    # Four rows near 0.75: High 0.0002 above the close, Low 0.0004 below, so
    # the midpoint is 0.0001 under every close (MSE 1e-8), the best baseline.
    CLOSES = (0.75, 0.76, 0.77, 0.765)
    ROWS = [(c + 0.0002, c + 0.0002, c - 0.0004, c, 1000) for c in CLOSES]

    def test_densetech_on_a_low_priced_file(self):
        cases = [
            # printed MSE, RMSE; verdict; skill (None: undecided), words of the sentence
            ("0.000000", "0.000200", "loses", -3.0, "Same-day midpoint (H+L)/2 has an RMSE of 0.0001, not above "
                                                    "the model's 0.0002: the network does not beat it."),
            ("0.000000", "0.000100", "undecided", None, "may be anything from 9.95e-05 to 0.0001005: they cannot tell "
                                                        "whether the network beats it (undecided)."),
            ("0.000000", "0.000050", "beats", 0.75, "The model's RMSE is lower than every baseline's."),
        ]
        for mse, rmse, verdict, skill, words in cases:
            with self.subTest(rmse=rmse):
                report = ("Loaded 4 samples from CSV.\n"
                          + "".join("     %d |   %7.4f |   %7.4f |    0.0000\n" % (i, c, c)
                                    for i, c in enumerate(self.CLOSES))
                          + "\nError Metrics (all 4 samples):\n - MSE : %s\n - RMSE: %s\n - MAE : 0.000100\n"
                          % (mse, rmse))
                result = densetech.evaluate(report, self.ROWS, "low.csv", "low.csv")
                line = result.summary
                self.assertEqual(line.best_name, "same-day midpoint (H+L)/2")
                self.assertAlmostEqual(line.best_mse, 1e-8, delta=1e-20)
                self.assertEqual(line.verdict, verdict)
                if skill is not None:
                    self.assertAlmostEqual(line.skill, skill, places=6)
                else:
                    lo, hi = line.skill_range
                    self.assertLess(lo, 0)
                    self.assertGreater(hi, 0)
                self.assertIn(words, " ".join(result.text.split()))

    def test_densebase_on_a_low_priced_file(self):
        cases = [
            # the prediction for row 0 as printed, verdict
            ("0.7500", "beats"),  # off by at most 0.00005, below the midpoint's 0.0001
            ("0.7501", "undecided"),  # off by 0.00005 to 0.00015
            ("0.7504", "loses"),
        ]
        for prediction, verdict in cases:
            with self.subTest(prediction=prediction):
                report = ("Loaded 4 samples from CSV.\nTraining complete.\n"
                          "Prediction for row 0's close = %s (actual=0.7500)\n" % prediction)
                line = densebase.evaluate(report, self.ROWS, "low.csv", "low.csv").summary
                self.assertEqual(line.verdict, verdict)

    def test_closecast_on_a_low_priced_file(self):
        # Closes 0.750 and 0.751 by turns over 33 days: persistence is off by
        # 0.001 every day (MSE 1e-6), the training-window mean (of 0.750,
        # 0.751, 0.750) by 2/3 or 1/3 of 0.001 (MSE 5/18 * 1e-6), the best.
        closes = [0.750 + 0.001 * (d % 2) for d in range(33)]
        csv = "Timestamp,Open,High,Low,Close,Volume\n" + "".join(
            "2024-%02d-%02d 16:00:00,%.3f,0.760,0.740,%.3f,1000\n" % (1 + d // 28, 1 + d % 28, c, c)
            for d, c in enumerate(closes))
        days = reading.read_daily_bars(csv.encode())
        cases = [
            # the forecasts' distance from the actual close, printed to 3 decimals; verdict
            (0.0, "beats"),  # off by 0.0005 at most: MSE at most 2.5e-7
            (0.001, "undecided"),  # off by 0.0005 to 0.0015
            (0.002, "loses"),
        ]
        for off, verdict in cases:
            with self.subTest(off=off):
                text = "Final daily bars used: 33\nFirst day: %s O=0.75 H=0.76 L=0.74 C=0.75 V=1000\n" \
                       "Last day:  %s O=0.75 H=0.76 L=0.74 C=0.75 V=1000\n" % (days[0][0], days[-1][0])
                text += "Epoch  50, TrainLoss=1.0000\n\nValidation (last 30 days):\n"
                for k in range(2, 32):
                    text += " Day %3d => Predict=%.3f, Actual=%.3f [Day %s -> next day %s]\n" % (
                        k, closes[k + 1] + off, closes[k + 1], days[k][0], days[k + 1][0])
                result = closecast.evaluate(text, closecast.from_scan(reading.scan_daily_bars(csv.encode())),
                                            "low.csv", "low.csv")
                self.assertEqual(result.summary.best_name, "training-window mean close")
                self.assertEqual(result.summary.verdict, verdict)
                words = " ".join(result.text.split())
                self.assertEqual("(undecided)" in words, verdict == "undecided", words)


if __name__ == "__main__":
    unittest.main()
