"""--plot on the committed reports: a PNG of the stated size for every kind of
report, and names that cannot change the gnuplot script."""
import os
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


if __name__ == "__main__":
    unittest.main()
