"""Many files in one run of the build tree's command on the real programs:
the table and its CSV row by row against each file's own run, in the order
given whatever --jobs is."""
import csv
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import EVAL, program_env, read_text, run_eval, runner, source

SEED = "1704164645"


def built(program):
    return os.path.join(os.path.dirname(os.path.dirname(EVAL)), program, program)


@unittest.skipUnless(EVAL and os.access(EVAL, os.X_OK), "run through ctest: PRICENETS_EVAL names the build tree's copy")
@unittest.skipUnless(runner.faketime_library(), "libfaketime is not installed")
class ManyFiles(unittest.TestCase):
    def setUp(self):
        if not os.access(built("densetech"), os.X_OK):
            self.skipTest("densetech is not built")
        self.tmp = tempfile.mkdtemp()
        lines = read_text(source("data", "3_month_testing_data.csv")).splitlines(keepends=True)
        adjusted = ["Date,Open,High,Low,Close,Adj Close,Volume\n"] + [
            ",".join(f[:1] + f[2:6] + [f[5], f[6]]) for f in (line.split(",") for line in lines[1:])]
        self.files = {
            "sample.csv": "".join(lines),
            "head21.csv": "".join(lines[:22]),
            "adjusted.csv": "".join(adjusted),
            "one row.csv": "".join(lines[:2]),
            "head40.csv": "".join(lines[:41]),
        }
        for name, text in self.files.items():
            with open(os.path.join(self.tmp, name), "w") as fh:
                fh.write(text)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def run_here(self, args):
        return run_eval(args, cwd=self.tmp, command=EVAL, env=program_env())

    def test_table_and_csv(self):
        names = list(self.files)
        outputs = []
        for jobs in ("1", "4"):
            status, out, err = self.run_here(["densetech", "--seed", SEED, "--jobs", jobs,
                                              "--csv", "t%s.csv" % jobs] + names)
            self.assertEqual((status, err), (3, ""))
            outputs.append(out)
        self.assertEqual(outputs[0], outputs[1].replace("t4.csv", "t1.csv"))
        with open(os.path.join(self.tmp, "t1.csv"), newline="") as fh:
            table = list(csv.reader(fh))
        with open(os.path.join(self.tmp, "t4.csv"), newline="") as fh:
            self.assertEqual(list(csv.reader(fh)), table)
        self.assertEqual(table[0], ["file", "seed", "rows", "model RMSE", "best baseline", "its RMSE", "skill",
                                    "verdict", "figures"])
        self.assertEqual([r[0] for r in table[1:]], names)
        by_name = {r[0]: r for r in table[1:]}
        self.assertEqual(by_name["adjusted.csv"][1:], ["-", "63", "-", "-", "-", "-", "misread", "in-sample"])
        self.assertEqual(by_name["one row.csv"][1:], [SEED, "1", "-", "-", "-", "-", "failed", "in-sample"])
        self.assertIn("one row.csv: densetech failed with status 1", outputs[0])
        for name in ("sample.csv", "head21.csv", "head40.csv"):
            with self.subTest(file=name):
                status, out, err = self.run_here(["densetech", "--seed", SEED, "--json", name])
                self.assertEqual((status, err), (0, ""))
                alone = json.loads(out)["files"][0]["seeds"][0]
                row = by_name[name]
                self.assertEqual(row[1:], [SEED, str(alone["figures"]["rows"]), "%.6f" % alone["model_rmse"],
                                           alone["best_baseline"], "%.6f" % alone["best_baseline_rmse"],
                                           "%.4f" % alone["skill"], alone["verdict"], "in-sample"])
                # The table's numbers are the text report's numbers.
                status, text, _ = self.run_here(["densetech", "--seed", SEED, name])
                self.assertIn("densetech (the trained network)  %12.6f %12.6f"
                              % (alone["figures"]["predictors"][0]["mse"], alone["model_rmse"]), text)


def scaled(text, factor):
    """A daily file with its prices multiplied by factor (written with 6
    decimals, which hold a 2-decimal price times 0.01 or 0.005 exactly) and
    its volumes kept."""
    lines = text.splitlines()
    out = [lines[0]]
    for line in lines[1:]:
        f = line.split(",")
        f[2:6] = ["%.6f" % (float(x) * factor) for x in f[2:6]]
        out.append(",".join(f))
    return "\n".join(out) + "\n"


def midpoint_tight(text):
    """The same closes with High and Low a cent or two either side of each
    (Open kept within them): the midpoint is then the best of the naive
    guesses by far, and the network loses to it."""
    lines = text.splitlines()
    out = [lines[0]]
    for k, line in enumerate(lines[1:]):
        f = line.split(",")
        o, c = float(f[2]), float(f[5])
        h, l = c + 0.01 * (1 + k % 2), c - 0.01 * (1 + k // 2 % 2)
        f[2:6] = ["%.2f" % v for v in (min(max(o, l), h), h, l, c)]
        out.append(",".join(f))
    return "\n".join(out) + "\n"


@unittest.skipUnless(EVAL and os.access(EVAL, os.X_OK), "run through ctest: PRICENETS_EVAL names the build tree's copy")
@unittest.skipUnless(runner.faketime_library(), "libfaketime is not installed")
class LowPrices(unittest.TestCase):
    """A file and the same file scaled down to prices near 1.5, 0.75 and
    0.15, where densetech's MSE shows few digits or none: the scaled file's
    verdict is the original's, or undecided, never the other word."""

    def test_scaled_files_agree(self):
        if not os.access(built("densetech"), os.X_OK):
            self.skipTest("densetech is not built")
        daily = subprocess.run([sys.executable, source("tools", "gen_daily.py"), "63"], check=True,
                               stdout=subprocess.PIPE).stdout.decode()
        with tempfile.TemporaryDirectory() as tmp:
            names = []
            for base, text in (("beats", daily), ("tight", midpoint_tight(daily))):
                for factor in (1, 0.01, 0.005, 0.001):
                    names.append("%s-%g.csv" % (base, factor))
                    with open(os.path.join(tmp, names[-1]), "w") as fh:
                        fh.write(scaled(text, factor) if factor != 1 else text)
            status, out, err = run_eval(["densetech", "--seed", SEED, "--json"] + names, cwd=tmp, command=EVAL,
                                        env=program_env())
            self.assertEqual((status, err), (0, ""))
            files = {f["file"]: f for f in json.loads(out)["files"]}
            for name in ("beats-0.001.csv", "tight-0.001.csv"):
                # The case that misled: no digit of the model's MSE printed.
                self.assertEqual(files[name]["seeds"][0]["figures"]["predictors"][0]["mse"], 0.0)
            for base, verdict in (("beats", "beats"), ("tight", "loses")):
                whole = files["%s-1.csv" % base]["seeds"][0]
                self.assertEqual(whole["verdict"], verdict)
                for factor in (0.01, 0.005, 0.001):
                    with self.subTest(base=base, factor=factor):
                        self.assertEqual(files["%s-%g.csv" % (base, factor)]["verdict"],
                                         files["%s-%g.csv" % (base, factor)]["seeds"][0]["verdict"])
                        part = files["%s-%g.csv" % (base, factor)]["seeds"][0]
                        self.assertIn(part["verdict"], (verdict, "undecided"))
                        if part["verdict"] == verdict:
                            # The same training at another scale: a skill
                            # within 1% of the original's (1.0, as a missing
                            # MSE once gave, is far off).
                            self.assertAlmostEqual(part["skill"], whole["skill"],
                                                   delta=0.01 * max(1.0, abs(whole["skill"])))
                        else:
                            self.assertIsNone(part["skill"])
                            low, high = part["skill_interval"]
                            self.assertLessEqual(low, 0)
                            self.assertGreaterEqual(high, 0)


if __name__ == "__main__":
    unittest.main()
