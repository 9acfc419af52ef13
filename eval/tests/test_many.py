"""Many files in one run of the build tree's command on the real programs:
the table and its CSV row by row against each file's own run, in the order
given whatever --jobs is."""
import csv
import json
import os
import shutil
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


if __name__ == "__main__":
    unittest.main()
