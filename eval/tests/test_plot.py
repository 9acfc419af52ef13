"""--plot on the committed reports: a PNG of the stated size for every kind of
report, and names that cannot change the gnuplot script."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import LAUNCHER, data, gnuplot, png_size, run_eval, source

CASES = [
    # program, report, input (a number: the first rows of the bundled sample)
    ("densetech", source("densetech", "tests", "golden", "sample.stdout"), source("data", "3_month_testing_data.csv")),
    ("densetech", source("densetech", "tests", "golden", "rows2.stdout"), 2),
    ("densebase", source("densebase", "tests", "golden", "sample.stdout"), source("data", "3_month_testing_data.csv")),
    ("densebase", source("densebase", "tests", "golden", "rows10.stdout"), 10),
    ("closecast", source("closecast", "tests", "data", "sample_run.out"), source("data", "5min_sample.csv")),
    ("closecast", source("closecast", "tests", "data", "daily_160.out"), source("closecast", "tests", "data", "daily_160.csv")),
    ("closecast", data("daily_20.out"), data("daily_20.csv")),
]


@unittest.skipIf(shutil.which("gnuplot") is None, "gnuplot is not installed (tools/deps.sh installs gnuplot-nox)")
class Plot(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def input_for(self, input_path):
        if isinstance(input_path, str):
            return input_path
        rows = input_path
        path = os.path.join(self.tmp, "head%d.csv" % rows)
        with open(source("data", "3_month_testing_data.csv")) as fh:
            lines = fh.readlines()
        with open(path, "w") as fh:
            fh.writelines(lines[:rows + 1])
        return path

    def test_every_kind_of_report(self):
        for program, report, input_path in CASES:
            with self.subTest(program=program, report=os.path.basename(report)):
                png = os.path.join(self.tmp, "%s-%s.png" % (program, os.path.basename(report)))
                status, out, err = run_eval(["--report", report, "--plot", png, program,
                                             self.input_for(input_path)], cwd=self.tmp)
                self.assertEqual(status, 1 if "daily_160" in report else 0, err)
                self.assertEqual(png_size(png), (gnuplot.PLOT_WIDTH, gnuplot.PLOT_HEIGHT))
                self.assertTrue(out.endswith("Plot written to %s\n" % png))

    def test_names_cannot_change_the_script(self):
        # Quotes, backquotes, a gnuplot command, a macro and a newline in the
        # input's name (shown in the title) and in the PNG's path.
        hostile = "a'b\"c`touch pwned1`;system('touch pwned2') @ARG0\n$(touch pwned3)"
        folder = os.path.join(self.tmp, hostile)
        os.mkdir(folder)
        input_path = os.path.join(folder, hostile + ".csv")
        shutil.copyfile(source("data", "5min_sample.csv"), input_path)
        png = os.path.join(folder, hostile + "'; set output 'elsewhere.png.png")
        status, _, err = run_eval(["--report", source("closecast", "tests", "data", "sample_run.out"),
                                   "--plot", png, "closecast", input_path], cwd=folder)
        self.assertEqual(status, 0, err)
        self.assertEqual(png_size(png), (gnuplot.PLOT_WIDTH, gnuplot.PLOT_HEIGHT))
        self.assertEqual(sorted(os.listdir(folder)), sorted([os.path.basename(input_path), os.path.basename(png)]))
        self.assertEqual(sorted(os.listdir(self.tmp)), [hostile])

    def test_gnuplot_failure_is_status_1(self):
        # A gnuplot that fails: the command says so in one line.
        fake_bin = os.path.join(self.tmp, "bin")
        os.mkdir(fake_bin)
        with open(os.path.join(fake_bin, "gnuplot"), "w") as fh:
            fh.write("#!/bin/sh\necho 'could not find font' >&2\nexit 1\n")
        os.chmod(os.path.join(fake_bin, "gnuplot"), 0o755)
        env = dict(os.environ, PATH=fake_bin + os.pathsep + os.environ.get("PATH", ""))
        png = os.path.join(self.tmp, "x.png")
        done = subprocess.run([sys.executable, LAUNCHER, "--report", CASES[0][1], "--plot", png,
                               "densetech", CASES[0][2]], env=env, cwd=self.tmp,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr.decode(), "pricenets-eval: gnuplot could not draw %s: could not find font\n" % png)
        self.assertFalse(os.path.exists(png))


def names_and_spans(n):
    return ["f%02d.csv" % k for k in range(n)], [((k - 20) / 40, (k - 25) / 40, (k - 18) / 40) for k in range(n)]


@unittest.skipIf(shutil.which("gnuplot") is None, "gnuplot is not installed (tools/deps.sh installs gnuplot-nox)")
class Pictures(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def test_the_skill_of_many_files(self):
        # A row per file, the first on top; the name as data, quoted, its
        # own quotes turned, a long one cut at the front; the line at 0 in
        # range however the skills lie; the picture as tall as the files need.
        long_name = "x" * 60 + ".csv"
        script, args, data = gnuplot.skill_chart(['a "b" c.csv', long_name, "d.csv"],
                                                 [(0.5, 0.25, 0.75), (-0.5, -1.0, -0.25), (2.0, 2.0, 2.0)],
                                                 "title", "subtitle")
        self.assertEqual(data, '2 0.5 0.25 0.75 1 "a \'b\' c.csv"\n'
                               '1 -0.5 -1.0 -0.25 0 "...%s.csv"\n'
                               '0 2.0 2.0 2.0 1 "d.csv"\n' % ("x" * 41))
        self.assertIn("set xrange [-1.15:2.15]\n", script)
        self.assertEqual(args, ["title", "subtitle", "skill = 1 - MSE(model) / MSE(best baseline)"])
        floor = "skill = 1 - MSE(model) / MSE(best baseline); the axis stops at -2: lower skills run off its left edge"
        for low, expected, xlabel in ((0.25, "[-0.0125:0.2625]", args[2]), (-1.5, "[-1.575:0.07500000000000001]", args[2]),
                                      (0.0, "[-0.1:0.1]", args[2]), (-4.0, "[-2.1:0.1]", floor),
                                      (-1e30, "[-2.1:0.1]", floor)):
            with self.subTest(low=low):
                script, texts, _ = gnuplot.skill_chart(["f"], [(low, low, low)], "t", "s")
                self.assertIn("set xrange %s\n" % expected, script)
                self.assertEqual(texts[2], xlabel)
        for n, height in ((3, gnuplot.PLOT_HEIGHT), (50, 160 + 18 * 50)):
            with self.subTest(files=n):
                script, args, data = gnuplot.skill_chart(*names_and_spans(n), "title", "subtitle")
                png = os.path.join(self.tmp, "many%d.png" % n)
                gnuplot.draw(script, args, png, self.tmp, 60, data)
                self.assertEqual(png_size(png), (gnuplot.PLOT_WIDTH, height))

    def test_nineteen_windows(self):
        # Windows numbered at their foot past six, named up to it; the ones
        # not drawn on a line of their own, in runs.
        from types import SimpleNamespace
        from pricenets_eval import windows
        self.assertEqual([windows.number_runs(c) for c in ([1], [1, 2], [1, 2, 3, 5], [2, 4, 5, 6, 9, 10], [])],
                         ["1", "1, 2", "1-3, 5", "2, 4-6, 9, 10", ""])
        days = [("2024-01-%02d" % (1 + d % 28), 0, 0, 0, 100.0 + d % 7, 0) for d in range(600)]
        for count, diverged in ((19, list(range(1, 17))), (6, [2])):
            cuts = [SimpleNamespace(number=w, first=0, file_days=days) for w in range(1, count + 1)]
            figs = [SimpleNamespace(rows=[(k, 0, 0) for k in range(568 - 30 * w, 598 - 30 * w)],
                                    forecasts=[float("nan") if w + 1 in diverged else 100.0] * 30)
                    for w in range(count)]
            script, args = windows.plot(cuts, figs, "f.csv")
            with self.subTest(windows=count):
                labels = re.findall(r"^set label '([^']*)' at ", script, re.M)
                if count == 19:
                    self.assertEqual(labels, [str(w) for w in range(1, 20)])
                    self.assertEqual(args[1], "19 windows of 30 next-day forecasts over the actual closes, "
                                              "numbered at their foot (1 the latest)")
                    self.assertEqual(args[3], "not drawn (diverged): windows 1-16")
                else:
                    self.assertEqual(labels, ["window %d" % w for w in range(1, 7)])
                    self.assertEqual(args[1], "6 windows of 30 next-day forecasts over the actual closes")
                    self.assertEqual(args[3], "not drawn (diverged): window 2")
                png = os.path.join(self.tmp, "w%d.png" % count)
                gnuplot.draw(script, args, png, self.tmp, 60)
                self.assertEqual(png_size(png), (gnuplot.PLOT_WIDTH, gnuplot.PLOT_HEIGHT))


if __name__ == "__main__":
    unittest.main()
