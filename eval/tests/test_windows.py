"""closecast over several windows: where the input is cut, the figures
pooled over the windows on reports worked by hand, and the refusals."""
import datetime
import math
import os
import tempfile
import unittest

from pricenets_eval import windows
from support import errors, place_command, reading, run_eval

DAY0 = datetime.date(2024, 1, 1)
HEADER = b"Timestamp,Open,High,Low,Close,Volume\r\n"


def date_of(i):
    return (DAY0 + datetime.timedelta(days=i)).isoformat()


def tricky_bars(count):
    """An intraday file of `count` valid days, day i dated DAY0 + i with
    three bars (close 100 + i, volume 3 * (10 + i)), and around the days
    closecast keeps, the lines that a cut at the wrong place would take in
    or leave out: lines skipped inside a day and before a day's first bar
    (with that day's key), a bar whose time differs from the others, an
    invalid day (a low of 0 in its second bar), a run of an earlier day's
    date further on (a day of its own, invalid), line ends with and without
    a carriage return, and no line end at the very end.

    Returns the bytes and the days closecast keeps, (date, close, volume)
    each."""
    out = [HEADER]
    for i in range(count):
        d = date_of(i).encode()
        c = 100 + i
        if i % 5 == 0:
            out.append(d + b" 09:00:00,n/a,1,1,1,1\n")  # skipped: no number
            out.append(d + b" 09:05:00,1,2,3\n")  # skipped: too few fields
        out.append(b"%s 09:30:00,%d,%d,%d,%d,%d\r\n" % (d, c - 1, c + 2, c - 3, c - 1, 10 + i))
        if i % 3 == 0:
            out.append(b"\n")
        out.append(b"%s 12:00:00,%d,%d,%d,%d,%d\n" % (d, c - 1, c + 1, c - 2, c + 1, 10 + i))
        out.append(b"%sT16:00,%d,%d,%d,%d,%d\n" % (d, c + 1, c + 1, c - 1, c, 10 + i))
        if i % 4 == 1:
            out.append(d + b" 16:30:00,x,x,x,x,x\n")  # skipped after the last bar
        if i % 30 == 4:
            # After the last day of each cut file (days 34, 64): a day
            # closecast builds and drops (valid first bar, low 0 after).
            bad = date_of(i + 1000).encode()
            out.append(b"%s 09:30:00,%d,%d,%d,%d,5\n" % (bad, c, c + 1, c - 1, c))
            out.append(b"%s 09:35:00,%d,%d,0,%d,5\n" % (bad, c, c + 1, c))
        if i % 30 == 14:
            # The date of day i - 10 (34, 64) again: a day of its own, invalid.
            out.append(b"%s 09:30:00,%d,%d,%d,%d,-1\n" % (date_of(i - 10).encode(), c, c, c, c))
    text = b"".join(out).rstrip(b"\n")
    return text, [(date_of(i), 100.0 + i, 3.0 * (10 + i)) for i in range(count)]


def plain_bars(count):
    """An intraday file of `count` valid days, three bars each, that the
    check passes: for the refusals, which must come before any run."""
    out = [HEADER]
    for i in range(count):
        d = date_of(i).encode()
        c = 100 + i
        for t in (b"09:30:00", b"12:00:00", b"15:55:00"):
            out.append(b"%s %s,%d,%d,%d,%d,%d\n" % (d, t, c, c + 1, c - 1, c, 10 + i))
    return b"".join(out)


def seen(days):
    return [(d[0], d[4], d[5]) for d in days]


class Cuts(unittest.TestCase):
    def test_each_cut_gives_the_first_days_only(self):
        data, days = tricky_bars(95)
        self.assertEqual(seen(reading.read_daily_bars(data)), days)
        cuts, not_read = windows.plan(data, 3, "bars.csv")
        self.assertFalse(not_read)
        self.assertEqual([w.number for w in cuts], [1, 2, 3])
        self.assertIs(cuts[0].data, data)
        for window, kept in zip(cuts, (95, 65, 35)):
            with self.subTest(window=window.number):
                self.assertTrue(data.startswith(window.data))
                self.assertEqual(seen(reading.read_daily_bars(window.data)), days[:kept])
                self.assertEqual(seen(window.days), days[:kept])
        # The cut lies just before the bar that opens the next day built: a
        # dropped day (day 34 is followed by one) and skipped lines of the
        # next kept day's key stay out.
        self.assertTrue(cuts[2].data.endswith(b"%sT16:00,135,135,133,134,44\n" % date_of(34).encode()))
        self.assertTrue(cuts[1].data.endswith(b"%sT16:00,165,165,163,164,74\n" % date_of(64).encode()))
        self.assertEqual(cuts[2].what, "bars.csv cut after day 34 (%s)" % date_of(34))

    def test_beyond_600_days_the_windows_end_at_the_600th(self):
        data, days = tricky_bars(605)
        cuts, not_read = windows.plan(data, 2, "bars.csv")
        self.assertTrue(not_read)
        self.assertEqual([len(w.days) for w in cuts], [600, 570])
        self.assertEqual(seen(reading.read_daily_bars(cuts[1].data)), days[:570])

    def test_how_many_windows_the_days_allow(self):
        # The oldest window's file needs 32 days: 30 forecasts, 2 training days.
        cases = [(31, 0), (32, 1), (61, 1), (62, 2), (91, 2), (92, 3), (600, 19)]
        for n, most in cases:
            with self.subTest(days=n):
                self.assertEqual(windows.most_windows(n), most)
                data = tricky_bars(n)[0]
                if most:
                    self.assertEqual(len(windows.plan(data, most, "f")[0]), most)
                with self.assertRaises(errors.Failure) as caught:
                    windows.plan(data, most + 1, "f")
                self.assertEqual(caught.exception.status, 2)


def report(days, forecasts, losses):
    """closecast's report, as it prints one, on days (date, close) with the
    given forecasts for the last 30 closes and loss log."""
    n = len(days)
    lines = ["Final daily bars used: %d" % n]
    for label, (date, c) in (("First day: ", days[0]), ("Last day:  ", days[-1])):
        lines.append("%s%s O=%.2f H=%.2f L=%.2f C=%.2f V=1000" % (label, date, c, c + 1, c - 1, c))
    lines += ["Epoch %3d, TrainLoss=%.4f" % (50 * (k + 1), loss) for k, loss in enumerate(losses)]
    lines += ["", "Validation (last 30 days):"]
    for k, f in zip(range(n - 31, n - 1), forecasts):
        lines.append(" Day %3d => Predict=%.3f, Actual=%.3f [Day %s -> next day %s]"
                     % (k, f, days[k + 1][1], days[k][0], days[k + 1][0]))
    return "\n".join(lines) + "\n"


class Pooled(unittest.TestCase):
    """62 days, two windows: day 0 closes at 94, then the closes go 102, 100,
    102, ... (odd days 102). Window 2 (days 0-31) trains on days 0-1, mean
    98, and forecasts days 2-31 exactly; window 1 trains on days 0-31, mean
    3226 / 32 = 100.8125, and forecasts 102.5 for each of days 32-61.

    By hand, over the 60 forecasts: the model's squared errors are 0 in
    window 2 and 2.5^2 or 0.5^2 (15 each) in window 1, MSE 97.5 / 60 =
    1.625, MAE 45 / 60 = 0.75; it is right on direction 30 times in window
    2 and 15 in window 1 (up from 100, up from 102). Persistence is always
    2 off: MSE 4. The mean: window 2 is 2 or 4 off (MSE 10, MAE 3), window
    1 is 0.8125 or 1.1875 off (MSE 1.03515625, MAE 1), MSE 5.517578125, MAE
    2, 15 + 30 directions right. Persistence is the best baseline: skill
    1 - 1.625 / 4 = 0.59375. Half the closes rose."""

    def setUp(self):
        closes = [94.0] + [102.0 if d % 2 else 100.0 for d in range(1, 62)]
        self.days = [(date_of(d), c) for d, c in enumerate(closes)]
        self.data = "".join("%s 16:00:00,%.2f,%.2f,%.2f,%.2f,1000\n" % (date, c, c + 1, c - 1, c)
                            for date, c in self.days).encode()
        self.cuts, not_read = windows.plan(self.data, 2, "hand.csv")
        self.assertFalse(not_read)
        self.latest = report(self.days, [102.5] * 30, [1.0] * 6)
        self.oldest = report(self.days[:32], closes[2:32], [1.0] * 6)

    def evaluate(self, texts):
        return windows.evaluate(self.cuts, texts, False, "hand.csv", "hand.csv")

    def test_figures_worked_by_hand(self):
        result = self.evaluate([self.latest, self.oldest])
        self.assertEqual(result.status, 0)
        pooled = result.figures["pooled"]
        self.assertEqual((pooled["forecasts"], pooled["ups"]), (60, 30))
        by_name = {p["name"]: p for p in pooled["predictors"]}
        want = {
            "closecast (the trained LSTM)": (round(math.sqrt(1.625), 6), 0.75, 45),
            "persistence (today's close)": (2.0, 2.0, None),
            "training-window mean close": (round(math.sqrt(5.517578125), 6), 2.0, 45),
        }
        self.assertEqual({name: (p["rmse"], p["mae"], p["direction_right"]) for name, p in by_name.items()}, want)
        self.assertEqual((pooled["best_baseline"], pooled["skill"]), ("persistence (today's close)", 0.5938))
        self.assertEqual((pooled["diverged"], pooled["flat"], pooled["nearly_flat"]), ([], [1], []))
        self.assertEqual(result.summary.model_mse, 1.625)
        self.assertEqual(result.summary.skill, 0.59375)
        self.assertEqual(result.summary.verdict, "beats")
        self.assertEqual([w["train_mean"] for w in result.figures["windows"]], [100.8125, 98.0])
        text = result.text
        self.assertIn("\nclosecast (the trained LSTM)         1.274755     0.750000       45/60  75.0%\n", text)
        self.assertIn("\ntraining-window mean close           2.348953     2.000000       45/60  75.0%\n", text)
        self.assertIn("\npersistence (today's close)          2.000000     2.000000                n/a\n", text)
        flat = " ".join(text.split())
        self.assertIn("Window 2: the closes of days 2-31 (2024-01-03 to 2024-02-01), forecast by closecast on "
                      "the file cut after day 31, 2024-02-01 (32 days, trained on days 0-1); training-window "
                      "mean close 98.0000.", flat)
        self.assertIn("Diverged: 0 of 2. Flat: 1 of 2 (window 1). Nearly flat: 0 of 2.", flat)
        self.assertIn("against persistence (today's close): 0.5938 (better than the naive guess)", flat)
        self.assertIn("The close rose on 30 of the 60 days", flat)
        self.assertIn("The model's RMSE is lower than every baseline's.", flat)

    def test_a_diverged_window(self):
        diverged = report(self.days[:32], [math.nan] * 30, [math.nan])
        result = self.evaluate([self.latest, diverged])
        self.assertEqual(result.status, 1)
        self.assertEqual(result.summary.verdict, "diverged")
        pooled = result.figures["pooled"]
        self.assertEqual((pooled["diverged"], pooled["skill"]), ([2], None))
        model = pooled["predictors"][0]
        self.assertEqual((model["rmse"], model["direction_right"]), (None, None))
        # The baselines stay scored over all 60 days.
        self.assertEqual(pooled["predictors"][1]["rmse"], 2.0)
        flat = " ".join(result.text.split())
        self.assertIn("DIVERGED: training blew up (TrainLoss=nan at epoch 50)", flat)
        self.assertIn("Diverged: 1 of 2 (window 2).", flat)
        self.assertIn("No skill score and no verdict", flat)
        self.assertEqual(windows.diverged_windows(result.figures), "window 2 of 2")

    def test_a_report_of_another_cut_is_refused(self):
        # The reports swapped: each names other days than its window's file.
        with self.assertRaises(errors.Failure) as caught:
            self.evaluate([self.oldest, self.latest])
        self.assertEqual(caught.exception.status, 2)
        self.assertIn("the report does not belong to hand.csv", str(caught.exception))


class Refusals(unittest.TestCase):
    """Each: status 2, one line, and no program started (a stand-in
    closecast that would leave a mark)."""

    def test_bad_window_counts_and_combinations(self):
        with tempfile.TemporaryDirectory() as tmp:
            command = place_command(os.path.join(tmp, "bin", "pricenets-eval"))
            mark = os.path.join(tmp, "ran")
            for program in ("closecast", "densetech"):
                with open(os.path.join(tmp, "bin", program), "w") as fh:
                    fh.write("#!/bin/sh\ntouch '%s'\n" % mark)
                os.chmod(os.path.join(tmp, "bin", program), 0o755)
            bars = os.path.join(tmp, "bars.csv")
            with open(bars, "wb") as fh:
                fh.write(plain_bars(95))
            few = os.path.join(tmp, "few.csv")
            with open(few, "wb") as fh:
                fh.write(plain_bars(31))
            cases = [
                (["--windows", "4"], bars, "--windows 4 needs at least 122 days"),
                (["--windows=1"], few, "closecast builds 31 from %s, enough for none" % few),
                (["--windows", "0"], bars, "--windows needs a whole number"),
                (["--windows", "-2"], bars, "--windows"),
                (["--windows", "2.5"], bars, "--windows needs a whole number"),
                (["--windows"], bars, "--windows"),
                (["--windows", "2", "--report", bars], bars, "it takes no --report"),
            ]
            for args, input_path, message in cases:
                with self.subTest(args=args, input=os.path.basename(input_path)):
                    status, out, err = run_eval(args + ["closecast", input_path], cwd=tmp, command=command)
                    self.assertEqual((status, out), (2, ""))
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertTrue(err.startswith("pricenets-eval: "), err)
                    self.assertIn(message, err)
            status, out, err = run_eval(["closecast", bars, bars, "--windows", "2"], cwd=tmp, command=command)
            self.assertEqual((status, out, err), (2, "", "pricenets-eval: --windows takes one INPUT, not 2\n"))
            status, out, err = run_eval(["densetech", bars, "--windows", "2"], cwd=tmp, command=command)
            self.assertEqual((status, out, err), (2, "", "pricenets-eval: --windows is for closecast: densetech "
                                                         "forecasts no days\n"))
            self.assertFalse(os.path.exists(mark), "a program ran")


if __name__ == "__main__":
    unittest.main()
