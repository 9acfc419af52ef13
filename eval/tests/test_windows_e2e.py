"""closecast over several windows with the real programs under a frozen
clock: what closecast itself prints for each cut, and pricenets-eval's
windows against closecast's own single runs."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from pricenets_eval import windows
from support import EVAL, frozen_env, gnuplot, png_size, read_text, run_eval, source
from test_windows import date_of, tricky_bars

HERE = os.path.dirname(os.path.abspath(__file__))
CLOSECAST = os.path.join(os.path.dirname(os.path.dirname(EVAL)), "closecast", "closecast") if EVAL else ""
SAMPLE = source("data", "5min_sample.csv")


def predictor_tables(text):
    """Each table's three lines (model, persistence, mean), in order."""
    return re.findall(r"^(closecast \(the trained LSTM\).*\npersistence.*\ntraining-window mean close.*)$", text, re.M)


@unittest.skipUnless(CLOSECAST and os.access(CLOSECAST, os.X_OK), "run through ctest, with closecast built")
class Windows(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.env = frozen_env()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def closecast(self, data, name):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as fh:
            fh.write(data)
        done = subprocess.run([CLOSECAST, path], env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1")

    def test_closecast_reads_each_cut_as_its_first_days(self):
        # Each cut's day count, last day, and the validation rows it prints:
        # days m-31 to m-2, each with its date and the next day's. (On 570
        # days or more of these bars closecast's training diverges; its
        # report is whole all the same.)
        for total, count, kept in ((95, 3, (95, 65, 35)), (605, 2, (600, 570))):
            data = tricky_bars(total)[0]
            cuts, _ = windows.plan(data, count, "bars.csv")
            for window, m in zip(cuts, kept):
                with self.subTest(days=total, window=window.number):
                    _, out, got_err = self.closecast(window.data, "window%d.csv" % window.number)
                    self.assertEqual("Reached MAX_DAYS limit (600), later days not used.\n" in got_err,
                                     total > 600 and window.number == 1, got_err)
                    c = 100 + m - 1
                    self.assertIn("Final daily bars used: %d\nFirst day: %s O=" % (m, date_of(0)), out)
                    self.assertIn("\nLast day:  %s O=%d.00 H=%d.00 L=%d.00 C=%d.00 V=%d\n"
                                  % (date_of(m - 1), c - 1, c + 2, c - 3, c, 3 * (10 + m - 1)), out)
                    rows = re.findall(r"^ Day +(\d+) => .*\[Day (\S+) -> next day (\S+)\]$", out, re.M)
                    self.assertEqual(rows, [(str(k), date_of(k), date_of(k + 1)) for k in range(m - 31, m - 1)])

    def run_windows(self, args, env=None):
        return run_eval(args, cwd=self.tmp, command=EVAL, env=env or self.env)

    def test_the_sample_over_three_windows(self):
        status, out, err = self.run_windows(["closecast", "--windows", "3", SAMPLE, "--plot", "w.png"])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(png_size(os.path.join(self.tmp, "w.png")), (gnuplot.PLOT_WIDTH, gnuplot.PLOT_HEIGHT))
        self.assertEqual(re.findall(r"^Window (\d): the closes of days (\d+-\d+) ", out, re.M),
                         [("1", "90-119"), ("2", "60-89"), ("3", "30-59")])
        tables = predictor_tables(out)
        self.assertEqual(len(tables), 4)
        # Window 1 is closecast on the file as given: the single run's table.
        single = read_text(os.path.join(HERE, "golden", "closecast_sample.out"))
        self.assertEqual(tables[0], predictor_tables(single)[0])
        # Windows 2 and 3: the single runs on the sample cut after day 89 and
        # after day 59 (its days ascend, each a run of bars of one date:
        # every line up to the day's date).
        with open(SAMPLE, "rb") as fh:
            lines = fh.readlines()
        dates = sorted({line[:10] for line in lines[1:]})
        for window, last_day in ((2, 89), (3, 59)):
            with self.subTest(window=window):
                cut = os.path.join(self.tmp, "cut%d.csv" % window)
                with open(cut, "wb") as fh:
                    fh.writelines(lines[:1] + [line for line in lines[1:] if line[:10] <= dates[last_day]])
                status, single, err = self.run_windows(["closecast", cut])
                self.assertEqual((status, err), (0, ""))
                self.assertIn("%d days; trained on days 0-%d;" % (last_day + 1, last_day - 30), single)
                self.assertEqual(tables[window - 1], predictor_tables(single)[0])

    def test_the_same_bytes_in_any_zone_and_any_order_of_runs(self):
        args = ["closecast", "--windows", "3", SAMPLE]
        outputs = set()
        for zone in ("UTC", "Asia/Tokyo"):
            env = dict(self.env, TZ=zone, FAKETIME="1704164645", FAKETIME_FMT="%s")
            outputs.add(self.run_windows(args, env))
        outputs.add(self.run_windows(args))
        self.assertEqual(len(outputs), 1, outputs)
        status, out, err = outputs.pop()
        self.assertEqual((status, err), (0, ""))

    def test_diverged_and_flat_windows(self):
        # closecast diverges on this file (as in its committed run) and gives
        # one constant on the file cut after day 129.
        path = source("closecast", "tests", "data", "daily_160.csv")
        status, out, err = self.run_windows(["closecast", "--windows", "2", path])
        self.assertEqual(status, 1)
        self.assertEqual(err, "pricenets-eval: %s: warning: 160 days, more than 140: closecast's training is known "
                              "to diverge on long files\n"
                              "pricenets-eval: closecast's training diverged in window 1 of 2; its forecasts "
                              "there are not finite (status 1)\n" % path)
        flat = " ".join(out.split())
        self.assertIn("Window 1: the closes of days 130-159", flat)
        self.assertIn("DIVERGED: training blew up (TrainLoss=nan at epoch 50)", flat)
        self.assertIn("Diverged: 1 of 2 (window 1). Flat: 1 of 2 (window 2).", flat)
        self.assertRegex(out, r"\nclosecast \(the trained LSTM\) +nan +nan +n/a\n")


if __name__ == "__main__":
    unittest.main()
