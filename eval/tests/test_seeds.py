"""Several seeds and many files judged together: the verdict words over
seeds and the adjusted p-values on a hand-worked set, through the table
code; whole runs of the real closecast under one --seed against a committed
table, in two time zones; `table` merging saved JSON into that same table;
and the Diebold-Mariano p-values printed equal to significance's on the
forecasts the JSON gives, and R's forecast::dm.test on them where Rscript
is installed."""
import csv
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from types import SimpleNamespace

from pricenets_eval import closecast, output, results, runs, significance
from pricenets_eval.scoring import Evaluation, Summary, p_text
from support import EVAL, program_env, read_text, run_eval, runner, source

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = 1704164645
CLOSECAST = os.path.join(os.path.dirname(os.path.dirname(EVAL)), "closecast", "closecast") if EVAL else ""
PERSISTENCE = closecast.PERSISTENCE


def outcome(seed, skill, p, diverged=False, flat=False):
    """A closecast run at seed whose skill against persistence (MSE 1) is
    skill, its Diebold-Mariano p-value against it p."""
    s = Summary(30, 0.0, 1 - skill, PERSISTENCE, 1.0, 1.0, diverged, flat)
    dm = significance.DieboldMariano(None if p is None else 1.0, p, 30, 1, 2, "two.sided", 1)
    tests = closecast.Tests([(PERSISTENCE, dm)], significance.Following(False, 30))
    return runs.Outcome(runs.Seed(seed, True), Evaluation("", 0, None, s, tests=tests))


class Check:
    errors, warnings, kept = [], [], 40

    def as_json(self):
        return {"findings": []}


def row(name, outcomes):
    return runs.Row(SimpleNamespace(shown=name, check=Check()), outcomes)


class OverSeeds(unittest.TestCase):
    def test_hand_worked_table(self):
        # Skills (MSE 1 - skill against 1) and p-values at seeds 7, 8, 9:
        #   a  0.2 0.1 0.3, p .01 .02 .03: beats, median 0.2, p .02
        #   b  -0.1 0.05, diverged at 9 (p none): mixed, median -0.025, p .27
        #   c  -0.2 -0.3, flat -0.5 at 9 (p .2 .6 none): loses, median -0.3, p .4
        #   d  diverged at every seed: diverged, no skill, no p
        # Holm over the three p-values .02 .27 .4: 3 x .02 = .06, 2 x .27 =
        # .54, max(.54, 1 x .4) = .54. BH from the largest: .4 x 3/3 = .4,
        # min(.4, .27 x 3/2) = .4, .02 x 3 = .06.
        rows = [row("a", [outcome(7, 0.2, 0.01), outcome(8, 0.1, 0.02), outcome(9, 0.3, 0.03)]),
                row("b", [outcome(7, -0.1, 0.04), outcome(8, 0.05, 0.5), outcome(9, 0.0, None, diverged=True)]),
                row("c", [outcome(7, -0.2, 0.2), outcome(8, -0.3, 0.6), outcome(9, -0.5, None, flat=True)]),
                row("d", [outcome(k, 0.0, None, diverged=True) for k in (7, 8, 9)])]
        opts = SimpleNamespace(program="closecast", seeds=3, windows=None)
        doc = results.document(opts, runs.Seed(7, True), closecast, rows)
        head, body = output.table_rows(doc)
        self.assertEqual(head, ["file", "first seed", "days", "model RMSE", "best baseline", "its RMSE",
                                "median skill", "skill range", "beat", "verdict", "figures", "median p", "p<0.05",
                                "Holm", "BH"])
        p = PERSISTENCE
        self.assertEqual(body, [
            ["a", "7", "30", "0.000000", p, "1.000000", "0.2000", "0.1000..0.3000", "3/3", "beats", "held-out",
             "0.0200", "3/3", "0.0600", "0.0600"],
            ["b", "7", "30", "0.000000", p, "1.000000", "-0.0250", "-0.1000..0.0500", "1/3", "mixed", "held-out",
             "0.2700", "1/2", "0.5400", "0.4000"],
            ["c", "7", "30", "0.000000", p, "1.000000", "-0.3000", "-0.5000..-0.2000", "0/3", "loses", "held-out",
             "0.4000", "0/2", "0.5400", "0.4000"],
            ["d", "7", "30", "nan", p, "1.000000", "nan", "-", "0/3", "diverged", "held-out", "-", "-", "-", "-"]])
        # Median of the files' medians (0.2, -0.025, -0.3); one of three above
        # 0: P = 2 x (1 + 3) / 8 = 1.
        self.assertEqual(doc["footer"], {
            "files": 4, "seeds": 3, "windows": 1, "runs": 12, "median_skill": -0.025,
            "verdicts": {"beats": 1, "loses": 1, "mixed": 1, "other": 1}, "other_verdicts": {"diverged": 1},
            "sign_test": {"positive": 1, "judged": 3, "p_value": 1.0}, "in_sample": False})
        notes = output.notes_below(doc)
        self.assertIn("b: diverged at seed 9.\nc: flat at seed 9.\n\n4 files x 3 seeds x 1 window: 12 runs", notes)
        self.assertIn("Verdicts: 1 beats, 1 loses, 1 mixed, 1\nother (1 diverged).", notes)


class Refused(unittest.TestCase):
    def test_results_that_are_not_judged_together(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        opts = SimpleNamespace(program="closecast", seeds=1, windows=None)
        good = results.document(opts, runs.Seed(7, True), closecast, [row("a", [outcome(7, 0.2, 0.01)])])
        cases = [
            ("other program", dict(good, program="densetech"),
             "cannot merge good.json and other program.json: their programs differ (closecast and densetech)"),
            ("other schema", dict(good, schema=2),
             "other schema.json has results of schema 2; this pricenets-eval reads schema 1"),
            ("no command", {k: v for k, v in good.items() if k != "command"},
             "no command.json is not the results of a pricenets-eval --json run (no schema, program and files)"),
            ("a file cut short", dict(good, files=[{"file": "a"}]), "a file cut short.json: the results of a file are "
             "not whole"),
            ("not json", "Date,Open\n", "not json.json is not the JSON of a pricenets-eval --json run"),
        ]
        for name, doc in [("good", good)] + [(n, d) for n, d, _ in cases]:
            with open(os.path.join(tmp, name + ".json"), "w") as fh:
                fh.write(doc if isinstance(doc, str) else json.dumps(doc))
        status, out, err = run_eval(["table", "good.json", "good.json"], cwd=tmp)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("2 files x 1 seed x 1 window: 2 runs", out)
        for name, _, line in cases:
            with self.subTest(case=name):
                self.assertEqual(run_eval(["table", "good.json", name + ".json"], cwd=tmp),
                                 (2, "", "pricenets-eval: %s\n" % line))


class FollowsYesterday(unittest.TestCase):
    def test_note_and_flag(self):
        # Closes 100 101 99 102 100 103: the forecasts of days 1-5 given the
        # day before's close. Its close plus 0.01 lies 0.01 from it (mean
        # square 1e-4) and, the moves being 1 -2 3 -2 3, 0.99 2.01 2.99 2.01
        # 2.99 from the day's own (mean square 26.9405 / 5 = 5.3881), and it
        # moves with it (correlation 1): it follows. The day's own close less
        # 0.3 does not (rule 1 fails); a constant has no correlation.
        closes = [100.0, 101.0, 99.0, 102.0, 100.0, 103.0]
        actuals, previous = closes[1:], closes[:-1]
        cases = [([p + 0.01 for p in previous], True), ([a - 0.3 for a in actuals], False),
                 ([101.0] * 5, False)]
        for forecasts, follows in cases:
            with self.subTest(forecasts=forecasts):
                tests = closecast.held_out_tests(forecasts, previous, [101.0] * 5, actuals,
                                                 [(forecasts, actuals, previous)])
                self.assertIs(closecast.tests_json(tests)["follows_yesterday"], follows)
                text = " ".join(closecast.tests_paragraphs(tests, 5))
                self.assertEqual("FOLLOWS YESTERDAY'S CLOSE" in text, follows, text)
                if follows:
                    self.assertIn("mean squared distance to the day before's close, 0.0001, is at most half "
                                  "their distance to the day's own close, 5.3881, and their daily change goes "
                                  "with the close's change the day before (correlation 1.000, 0.5 or more)", text)


def built_ok():
    return CLOSECAST and os.access(CLOSECAST, os.X_OK) and runner.faketime_library()


@unittest.skipUnless(built_ok(), "run through ctest, with closecast built and libfaketime installed")
class SeedsOfManyFiles(unittest.TestCase):
    NAMES = ("s11.csv", "s12.csv", "s13.csv")

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        for name in cls.NAMES:
            with open(os.path.join(cls.tmp, name), "wb") as fh:
                fh.write(subprocess.run([sys.executable, source("tools", "gen_intraday.py"), "40", name[1:3]],
                                        check=True, stdout=subprocess.PIPE).stdout)
        cls.expected = read_text(os.path.join(HERE, "golden", "closecast_seeds.out"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def run_here(self, args, **env):
        return run_eval(["closecast", "--seed", str(SEED), "--seeds", "2"] + args, cwd=self.tmp, command=EVAL,
                        env=program_env(**env))

    def test_one_seed_repeats_the_table_in_any_zone(self):
        for zone in ("UTC", "Pacific/Kiritimati"):
            with self.subTest(zone=zone):
                status, out, err = self.run_here(list(self.NAMES) + ["--jobs", "3"], TZ=zone)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out, self.expected)

    def test_table_merges_two_runs_into_the_one(self):
        status, _, err = self.run_here(["--csv", "all.csv"] + list(self.NAMES))
        self.assertEqual((status, err), (0, ""))
        status, whole, _ = self.run_here(["--json"] + list(self.NAMES))
        for name, part in (("a.json", self.NAMES[:2]), ("b.json", self.NAMES[2:])):
            status, out, err = self.run_here(["--json"] + list(part))
            self.assertEqual((status, err), (0, ""))
            with open(os.path.join(self.tmp, name), "w") as fh:
                fh.write(out)
        status, out, err = run_eval(["table", "a.json", "b.json", "--csv", "merged.csv"], cwd=self.tmp,
                                    command=EVAL)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, self.expected + "Table written to merged.csv\n")
        tables = []
        for name in ("all.csv", "merged.csv"):
            with open(os.path.join(self.tmp, name), newline="") as fh:
                tables.append(list(csv.reader(fh)))
        self.assertEqual(tables[0], tables[1])
        self.assertEqual(len(tables[0]), 4)
        status, out, err = run_eval(["table", "--json", "a.json", "b.json"], cwd=self.tmp, command=EVAL)
        merged, one = json.loads(out), json.loads(whole)
        self.assertEqual(merged.pop("merged_from"), ["a.json", "b.json"])
        self.assertEqual(merged, one)
        # Results of other options are not judged together.
        status, out, err = run_eval(["closecast", "--seed", str(SEED), "--json", self.NAMES[0]], cwd=self.tmp,
                                    command=EVAL, env=program_env())
        with open(os.path.join(self.tmp, "c.json"), "w") as fh:
            fh.write(out)
        status, out, err = run_eval(["table", "a.json", "c.json"], cwd=self.tmp, command=EVAL)
        self.assertEqual((status, out), (2, ""))
        self.assertEqual(err, "pricenets-eval: cannot merge a.json and c.json: their options differ (seeds 2, "
                              "windows none and seeds 1, windows none)\n")


@unittest.skipUnless(built_ok(), "run through ctest, with closecast built and libfaketime installed")
class DieboldMarianoOfARun(unittest.TestCase):
    def test_printed_p_values_are_those_of_the_forecasts(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        with open(os.path.join(tmp, "w.csv"), "wb") as fh:
            fh.write(subprocess.run([sys.executable, source("tools", "gen_intraday.py"), "95", "5"], check=True,
                                    stdout=subprocess.PIPE).stdout)
        args = ["closecast", "w.csv", "--windows", "3", "--seeds", "2", "--seed", str(SEED)]
        status, text, err = run_eval(args, cwd=tmp, command=EVAL, env=program_env())
        self.assertEqual((status, err), (0, ""))
        status, out, err = run_eval(args + ["--json"], cwd=tmp, command=EVAL, env=program_env())
        entry = json.loads(out)["files"][0]
        self.assertEqual([s["seed"] for s in entry["seeds"]], [SEED, SEED + 1])
        reports = text.split("=== Seed ")[1:]
        pvalues = []
        for seed, report in zip(entry["seeds"], reports):
            windows = seed["figures"]["windows"]
            self.assertEqual([len(w["series"]["forecast"]) for w in windows], [30, 30, 30])

            def joined(key):
                return [v for w in windows for v in w["series"][key]]
            forecasts, actuals, todays = joined("forecast"), joined("actual"), joined("today")
            means = [w["series"]["train_mean"] for w in windows for _ in range(30)]
            errors = [f - a for f, a in zip(forecasts, actuals)]
            said = []
            for name, predicted in ((PERSISTENCE, todays), (closecast.TRAIN_MEAN, means)):
                dm = significance.diebold_mariano(errors, [p - a for p, a in zip(predicted, actuals)])
                self.assertIn({"against": name, "statistic": dm.statistic, "p_value": dm.p_value, "n": 90,
                               "reason": None}, seed["figures"]["pooled"]["diebold_mariano"])
                said.append("against %s DM = %.4f, p = %s" % (name, dm.statistic, p_text(dm.p_value)))
                if name == seed["best_baseline"]:
                    self.assertEqual(seed["p_value"], dm.p_value)
                    pvalues.append(dm.p_value)
            self.assertIn(" ".join("; ".join(said).split()), " ".join(report.split()))
            r = r_dm(tmp, errors, [[p - a for p, a in zip(predicted, actuals)] for predicted in (todays, means)])
            if r is not None:
                for (statistic, p), got in zip(r, seed["figures"]["pooled"]["diebold_mariano"]):
                    self.assertAlmostEqual(got["statistic"], statistic, delta=1e-6 * abs(statistic))
                    self.assertAlmostEqual(got["p_value"], p, delta=1e-6 * p)
        self.assertEqual(entry["p_value"], significance.p_over_seeds(pvalues)[0])


R_DM = """suppressPackageStartupMessages(library(forecast))
e <- lapply(strsplit(readLines(file("stdin")), " "), as.numeric)
for (k in 2:3) { r <- dm.test(e[[1]], e[[k]], h = 1, power = 2); cat(sprintf("%.17g %.17g\\n", r$statistic, r$p.value)) }
"""


def r_dm(tmp, errors, others):
    """R's forecast::dm.test of errors against each of others, (statistic,
    p-value) each; None without Rscript and the forecast package."""
    if shutil.which("Rscript") is None:
        return None
    lines = "".join(" ".join("%.17g" % v for v in series) + "\n" for series in [errors] + others)
    done = subprocess.run(["Rscript", "-e", R_DM], input=lines.encode(), stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, cwd=tmp)
    if done.returncode != 0:
        return None
    return [tuple(float(v) for v in line.split()) for line in done.stdout.decode().splitlines()]


if __name__ == "__main__":
    unittest.main()
