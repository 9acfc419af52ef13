"""The report parser fed each program's committed expected outputs, every
shape of report, and reports that are cut short or of another program."""
import argparse
import math
import tempfile
import unittest

from support import (LAUNCHER, closecast, data, densebase, densetech, errors, inputs, read_text, reading, runs,
                     source)


def golden(program, name):
    return read_text(source(program, "tests", "golden", name + ".stdout"))


class DensetechReports(unittest.TestCase):
    def test_every_shape(self):
        cases = [
            # golden, rows, omitted, (row 0 actual, predicted), last table row, MSE, RMSE, MAE
            ("rows2", 2, 0, (147.45, 147.4503), (1, 148.47, 148.4698, 0.0002), 0.0, 0.000233, 0.000230),
            ("rows20", 20, 0, None, (19, 152.49, None, None), None, None, None),
            ("rows21", 21, 1, (147.45, 147.4678), (19, 152.49, 152.2934, 0.1966), 0.103454, 0.321643, 0.235712),
            ("sample", 63, 43, None, None, None, None, None),
            ("rows100000_steady", 100000, 99980, None, None, None, None, None),
        ]
        for name, n, omitted, first, last, mse, rmse, mae in cases:
            with self.subTest(golden=name):
                r = densetech.parse_report(golden("densetech", name))
                self.assertEqual(r.n, n)
                self.assertEqual(r.omitted, omitted)
                self.assertEqual(len(r.rows), min(n, 20))
                if first:
                    self.assertEqual(r.rows[0][1:3], first)
                if last:
                    for got, want in zip(r.rows[-1], last):
                        if want is not None:
                            self.assertEqual(got, want)
                for key, want in (("mse", mse), ("rmse", rmse), ("mae", mae)):
                    if want is not None:
                        self.assertEqual(getattr(r, key), want)
                    self.assertTrue(math.isfinite(getattr(r, key)))

    def test_cut_short_or_inconsistent(self):
        whole = golden("densetech", "rows21")
        cases = [
            ("cut before the metrics", whole[:whole.index("Error Metrics")]),
            ("no Loaded line", whole[whole.index("\n") + 1:]),
            ("a table row missing", whole.replace("     5 |  149.4300 |  149.5167 |    0.0867\n", "")),
            ("the omission line missing", whole.replace("  (... omitted 1 rows ...)\n", "")),
            ("metrics over another count", whole.replace("(all 21 samples)", "(all 20 samples)")),
            # No run prints these: a skill score above 1 would follow.
            ("a negative MSE", whole.replace(" - MSE : 0.103454", " - MSE : -0.103454")),
            ("a negative MAE", whole.replace(" - MAE : 0.235712", " - MAE : -0.235712")),
            ("an RMSE whose square is above the MSE", whole.replace(" - RMSE: 0.321643", " - RMSE: 0.321644")),
            ("an RMSE whose square is below the MSE", whole.replace(" - RMSE: 0.321643", " - RMSE: 0.321641")),
            ("a closecast report", read_text(source("closecast", "tests", "data", "sample_run.out"))),
        ]
        for what, text in cases:
            with self.subTest(what):
                self.assertNotEqual(text, whole)
                with self.assertRaises(errors.Failure) as caught:
                    densetech.parse_report(text)
                self.assertEqual(caught.exception.status, 2)

    def test_metrics_as_rounded_are_consistent(self):
        # The MSE and the RMSE each rounded to 6 decimals: an RMSE within half
        # a unit of a root of the printed MSE's range is one a run prints.
        cases = [
            # MSE, RMSE printed, consistent
            ("0.000000", "0.000233", True),   # 0.000233^2 = 5.4e-8, rounds to 0.000000
            ("0.000000", "0.000707", True),   # 0.0007065^2 = 4.991e-7 rounds to 0.000000
            ("0.000000", "0.000708", False),  # 0.0007075^2 = 5.006e-7: never 0.000000
            ("0.103454", "0.321643", True),
            ("0.103454", "0.321645", False),
            ("12345.678901", "111.111111", True),
            ("12345.678901", "111.111112", False),
        ]
        whole = golden("densetech", "rows21")
        for mse, rmse, consistent in cases:
            with self.subTest(mse=mse, rmse=rmse):
                text = whole.replace(" - MSE : 0.103454", " - MSE : " + mse).replace(" - RMSE: 0.321643",
                                                                                  " - RMSE: " + rmse)
                if consistent:
                    self.assertEqual(densetech.parse_report(text).rmse, float(rmse))
                else:
                    with self.assertRaises(errors.Failure) as caught:
                        densetech.parse_report(text)
                    self.assertIn("far from its MSE", str(caught.exception))


class DensebaseReports(unittest.TestCase):
    def test_every_shape(self):
        cases = [
            ("rows2", 2, {0}),
            ("rows10", 10, {0}),
            ("rows11", 11, {0, 10}),
            ("sample", 63, {0, 10}),
            ("rows100000_steady", 100000, {0, 10}),
        ]
        for name, n, rows in cases:
            with self.subTest(golden=name):
                r = densebase.parse_report(golden("densebase", name))
                self.assertEqual(r.n, n)
                self.assertEqual(set(r.predictions), rows)
        r = densebase.parse_report(golden("densebase", "rows11"))
        self.assertEqual(r.predictions, {0: (147.4581, 147.45), 10: (148.0166, 147.99)})

    def test_a_missing_prediction(self):
        text = golden("densebase", "rows11")
        for cut in (text[:text.index("Prediction for row 10")], text[:text.index("Training complete.")]):
            with self.assertRaises(errors.Failure):
                densebase.parse_report(cut)


class ClosecastReports(unittest.TestCase):
    def test_thirty_forecasts(self):
        r = closecast.parse_report(read_text(source("closecast", "tests", "data", "sample_run.out")))
        self.assertEqual((r.n, r.train_days), (120, 90))
        self.assertEqual(r.first, ("2024-01-02", "147.57", "150.27", "145.94", "149.07", "3601092"))
        self.assertEqual(r.last[0], "2024-06-17")
        self.assertEqual(r.losses[0], (50, 26879.8105))
        self.assertEqual(len(r.losses), 6)
        self.assertEqual(len(r.rows), 30)
        self.assertEqual(r.rows[0], (89, 181.366, 190.01, "2024-05-06", "2024-05-07"))
        self.assertEqual(r.rows[-1], (118, 181.366, 215.78, "2024-06-14", "2024-06-17"))

    def test_thirty_one_days_or_fewer(self):
        r = closecast.parse_report(read_text(data("daily_20.out")))
        self.assertEqual((r.n, r.train_days, r.rows), (20, 20, []))
        self.assertEqual(len(r.losses), 6)

    def test_diverged_run(self):
        r = closecast.parse_report(read_text(source("closecast", "tests", "data", "daily_160.out")))
        self.assertEqual((r.n, r.train_days, len(r.rows)), (160, 130, 30))
        self.assertEqual(len(r.losses), 1)
        self.assertTrue(math.isnan(r.losses[0][1]))
        self.assertTrue(all(math.isnan(row[1]) for row in r.rows))
        self.assertEqual(r.rows[0][2], 209.48)

    def test_cut_short_or_inconsistent(self):
        whole = read_text(source("closecast", "tests", "data", "sample_run.out"))
        cases = [
            ("no heading", whole[:whole.index("\nValidation")]),
            ("a row missing", whole.replace(whole[whole.index(" Day 100"):whole.index(" Day 101")], "")),
            ("no day count", whole[whole.index("\n") + 1:]),
            ("a densetech report", golden("densetech", "rows21")),
        ]
        for what, text in cases:
            with self.subTest(what):
                with self.assertRaises(errors.Failure) as caught:
                    closecast.parse_report(text)
                self.assertEqual(caught.exception.status, 2)


class ReportsAgainstTheirInput(unittest.TestCase):
    """The committed reports of the bundled samples, evaluated with --report."""

    def evaluate(self, program, report, input_path):
        item = inputs.Input(input_path, input_path, input_path)
        inputs.check_input(program, item)
        opts = argparse.Namespace(program=program, report=report, timeout=60, windows=None, train_days=None)
        with tempfile.TemporaryDirectory() as workdir:
            result = runs.run_and_evaluate(opts, item, LAUNCHER, workdir, None)
        return result.text, result.status, result.plot

    def test_sample_reports(self):
        sample = source("data", "3_month_testing_data.csv")
        out, status, _ = self.evaluate("densetech", source("densetech", "tests", "golden", "sample.stdout"), sample)
        self.assertEqual(status, 0)
        self.assertIn("63 rows, mean close", out)
        out, status, _ = self.evaluate("densebase", source("densebase", "tests", "golden", "sample.stdout"), sample)
        self.assertEqual(status, 0)
        self.assertIn("densebase (the trained network)      147.2602   -0.1898     149.2146   +1.2246", out)
        out, status, _ = self.evaluate("closecast", source("closecast", "tests", "data", "sample_run.out"),
                                       source("data", "5min_sample.csv"))
        self.assertEqual(status, 0)
        self.assertIn("FLAT MODEL: all 30 forecasts are the same number, 181.366", out)
        self.assertIn("Persistence (today's close) has an RMSE of", out)

    def test_diverged_report_gives_status_1(self):
        out, status, _ = self.evaluate("closecast", source("closecast", "tests", "data", "daily_160.out"),
                                       source("closecast", "tests", "data", "daily_160.csv"))
        self.assertEqual(status, 1)
        self.assertIn("DIVERGED: training blew up (TrainLoss=nan at epoch 50)", out)
        self.assertRegex(out, r"\nclosecast \(the trained LSTM\) +nan +nan +n/a\n")

    def test_flat_and_nearly_flat(self):
        # The sample's run forecast 181.366 thirty times; two forecasts moved
        # by 0.5 make it not flat, but it still spreads 0.5 against 34.02.
        text = read_text(source("closecast", "tests", "data", "sample_run.out"))
        cases = [
            (text, "FLAT MODEL: all 30 forecasts are the same number, 181.366"),
            (text.replace("Predict=181.366, Actual=190.010", "Predict=181.866, Actual=190.010"),
             "The forecasts range from 181.366 to 181.866 (spread 0.500), the actual closes from 181.760 "
             "to 215.780 (spread 34.020). NEARLY FLAT"),
        ]
        for report, expected in cases:
            with tempfile.NamedTemporaryFile("w", suffix=".out") as fh:
                fh.write(report)
                fh.flush()
                out, status, _ = self.evaluate("closecast", fh.name, source("data", "5min_sample.csv"))
            self.assertEqual(status, 0)
            self.assertIn(expected, " ".join(out.split()))

    def test_infinite_forecasts_count_as_diverged(self):
        # closecast stops only on a nan loss; an infinite one lets it print
        # forecasts that are no better.
        text = read_text(source("closecast", "tests", "data", "sample_run.out"))
        text = text.replace("Epoch 300, TrainLoss=14891.4893", "Epoch 300, TrainLoss=inf")
        text = text.replace("Predict=181.366", "Predict=inf")
        with tempfile.NamedTemporaryFile("w", suffix=".out") as fh:
            fh.write(text)
            fh.flush()
            out, status, _ = self.evaluate("closecast", fh.name, source("data", "5min_sample.csv"))
        self.assertEqual(status, 1)
        self.assertIn("DIVERGED: training blew up (TrainLoss=inf at epoch 300)", out)
        self.assertRegex(out, r"\nclosecast \(the trained LSTM\) +inf +inf +n/a\n")

    def test_a_dense_run_with_non_finite_figures_is_diverged(self):
        sample = source("data", "3_month_testing_data.csv")
        tech = golden("densetech", "sample")
        base = golden("densebase", "sample")
        cases = [
            ("densetech", tech.replace(" - MSE : 0.495687", " - MSE : nan"), "densetech printed figures"),
            ("densetech", tech.replace("|  147.8958 |", "|      -inf |", 1), "densetech printed figures"),
            ("densebase", base.replace("close = 147.2602", "close = nan"), "densebase printed predictions"),
            ("densetech", tech.replace("Epoch 100, Loss = 0.185981", "Epoch 100, Loss = nan"),
             "densetech's training loss is not finite (Epoch 100, Loss = nan)"),
            ("densebase", base.replace("Epoch 200, Loss = 0.259214", "Epoch 200, Loss = -inf"),
             "densebase's training loss is not finite (Epoch 200, Loss = -inf)"),
        ]
        for program, text, words in cases:
            with self.subTest(program=program, words=words):
                self.assertNotEqual(text, golden(program, "sample"))
                with tempfile.NamedTemporaryFile("w", suffix=".out") as fh:
                    fh.write(text)
                    fh.flush()
                    out, status, _ = self.evaluate(program, fh.name, sample)
                self.assertEqual(status, 1)
                self.assertIn("DIVERGED: %s" % words, " ".join(out.split()))
                self.assertNotIn("lower than every baseline", out)

    def test_a_day_starting_with_a_space(self):
        # closecast prints the day with %s: a timestamp " 2024-01-02 09:30"
        # gives the day " 2024-01-0", printed after the one space of
        # "First day:" (and the two of "Last day: "); 20 bars make 3 days.
        bars = "".join(" 2024-01-%02d 09:30,10,11,9,%d,100\n" % (d + 1, 10 + d % 2) for d in range(20))
        days = reading.read_daily_bars(bars.encode())
        self.assertEqual(days[0][0], " 2024-01-0")
        text = ("Final daily bars used: 3\nFirst day:  2024-01-0 O=10.00 H=11.00 L=9.00 C=10.00 V=100\n"
                "Last day:   2024-01-2 O=10.00 H=11.00 L=9.00 C=11.00 V=100\n"
                "Epoch  50, TrainLoss=1.0000\n\nValidation (last 30 days):\n")
        report = closecast.parse_report(text)
        self.assertEqual((report.first[0], report.last[0]), (" 2024-01-0", " 2024-01-2"))
        fig = closecast.figures(report, days, "spaced.csv")
        self.assertEqual((fig.n, fig.rows), (3, None))

    def test_report_of_another_input_is_refused(self):
        cases = [
            ("densetech", source("densetech", "tests", "golden", "rows21.stdout"), source("data", "3_month_testing_data.csv")),
            ("densebase", source("densebase", "tests", "golden", "sample.stdout"), data("hand.csv")),
            ("closecast", source("closecast", "tests", "data", "sample_run.out"), source("closecast", "tests", "data", "daily_160.csv")),
            ("closecast", source("closecast", "tests", "data", "daily_160.out"), data("daily_20.csv")),
        ]
        for program, report, input_path in cases:
            with self.subTest(program=program, input=input_path):
                with self.assertRaises(errors.Failure) as caught:
                    self.evaluate(program, report, input_path)
                self.assertEqual(caught.exception.status, 2)
                self.assertIn("the report does not belong to", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
