"""The command line, finding the programs in each layout, running them, and
the exit statuses."""
import contextlib
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from support import cli, densebase, errors, place_command, read_text, run_eval, runner, source, write_program

SAMPLE = source("data", "3_month_testing_data.csv")


def sample_head(rows):
    lines = read_text(SAMPLE).splitlines(keepends=True)
    return "".join(lines[:rows + 1])


class Usage(unittest.TestCase):
    def test_bad_usage_gives_status_2_and_one_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            cases = [
                [],
                ["densetech"],
                ["densetech", SAMPLE, "extra"],
                ["synthcell", SAMPLE],
                ["--bogus", "densetech", SAMPLE],
                ["densetech", SAMPLE, "--plot"],
                ["densetech", SAMPLE, "--plot="],
                ["densetech", os.path.join(tmp, "missing.csv")],
                ["densetech", tmp],
                ["densetech", SAMPLE, "--plot", os.path.join(tmp, "x.jpg")],
                ["densetech", SAMPLE, "--plot", os.path.join(tmp, "no", "such", "dir", "x.png")],
                ["densetech", SAMPLE, "--report", os.path.join(tmp, "missing.out")],
                ["densetech", SAMPLE, "--report", source("closecast", "tests", "data", "sample_run.out")],
                ["check", "densetech", SAMPLE, "--plot", os.path.join(tmp, "x.png")],
                ["check", "densetech", SAMPLE, "--seed", "1"],
                ["check", "densetech"],
                ["densetech", SAMPLE, SAMPLE, "--plot", os.path.join(tmp, "x.jpg")],
                ["densetech", SAMPLE, SAMPLE, "--report", SAMPLE],
                ["densetech", SAMPLE, "--jobs", "0"],
                ["densetech", SAMPLE, "--timeout", "-1"],
                ["densetech", SAMPLE, "--timeout", "1e10"],
                ["synthcell"],
                ["densetech", SAMPLE, "--seed", "-1"],
                ["densetech", SAMPLE, "--seed", "1", "--report", SAMPLE],
                ["densetech", SAMPLE, "--csv", os.path.join(tmp, "no", "such", "dir", "t.csv")],
            ]
            for args in cases:
                with self.subTest(args=args):
                    status, out, err = run_eval(args, cwd=tmp)
                    self.assertEqual(status, 2)
                    self.assertEqual(out, "")
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertTrue(err.startswith("pricenets-eval: "), err)

    def test_help(self):
        for flag in ("--help", "-h"):
            status, out, err = run_eval(["densetech", flag], cwd=source())
            self.assertEqual((status, err), (0, ""))
            self.assertIn(cli.USAGE, out)
            self.assertIn("Exit status", out)

    @unittest.skipUnless(shutil.which("taskset") and hasattr(os, "sched_getaffinity")
                         and len(os.sched_getaffinity(0)) > 2, "needs taskset and three processors")
    def test_jobs_default_to_the_processors_this_process_may_use(self):
        allowed = sorted(os.sched_getaffinity(0))
        for cpus in (allowed[:1], allowed[:2], allowed):
            with self.subTest(cpus=len(cpus)):
                done = subprocess.run(["taskset", "-c", ",".join(map(str, cpus)), sys.executable,
                                       source("eval", "pricenets-eval"), "--help"], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, check=True)
                self.assertIn(b"processors this process may run on, %d here)" % len(cpus), done.stdout)

    def test_options_in_any_place_and_with_equals(self):
        report = source("densebase", "tests", "golden", "sample.stdout")
        for args in (["--report", report, "densebase", SAMPLE], ["densebase", "--report=" + report, SAMPLE],
                     ["densebase", SAMPLE, "--report", report]):
            with self.subTest(args=args):
                status, out, err = run_eval(args, cwd=source())
                self.assertEqual((status, err), (0, ""))
                self.assertIn("densebase (the trained network)      147.2602", out)


class ReadingTheOptions(unittest.TestCase):
    """The command line read word by word: what each option takes, and the
    words of each refusal."""

    def test_options_and_words(self):
        cases = [
            # argv, (program, inputs, jobs, csv, seed, report) or the refusal (before " (see --help)")
            (["densetech", "a", "--", "b"], ("densetech", ["a", "b"], None, None, None, None)),
            (["--", "--jobs", "densetech"], "unknown program '--jobs': pricenets-eval evaluates densetech, "
                                            "densebase, closecast"),
            (["densetech", "-5", "a b", "-a b"], ("densetech", ["-5", "a b", "-a b"], None, None, None, None)),
            (["--jobs", "2", "densetech", "--jobs=3", "a"], ("densetech", ["a"], 3, None, None, None)),
            (["--report", "-", "--csv", "-", "densetech", "a"], ("densetech", ["a"], None, "-", None, "-")),
            (["--csv=a b", "densetech", "-"], ("densetech", ["/dev/stdin"], None, "a b", None, None)),
            (["--seed", "-5", "densetech", "a"], "argument --seed: --seed needs seconds from 0 to 8589934591"),
            (["--foo", "densetech", "--bar=1", "x"], "unrecognized arguments: --foo --bar=1"),
            (["-x", "-j", "2", "densetech", "a"], "unrecognized arguments: -x -j"),
            (["--see", "1", "densetech", "a"], "unrecognized arguments: --see"),
            (["--foo", "--jobs", "x", "densetech", "a"], "argument --jobs: --jobs needs a number, not 'x'"),
            (["densetech", "x", "--jobs"], "argument --jobs: expected one argument"),
            (["--csv", "-x", "densetech", "a"], "argument --csv: expected one argument"),
            (["--csv", "--", "densetech", "a"], "argument --csv: expected one argument"),
            (["--csv", "", "densetech", "a"], "argument --csv: --csv needs a file name"),
            (["--jobs=", "densetech", "a"], "argument --jobs: --jobs needs a number, not ''"),
            (["--json=1", "densetech", "a"], "argument --json: ignored explicit argument '1'"),
            (["-hx"], "argument -h/--help: ignored explicit argument 'x'"),
            (["--help=1"], "argument -h/--help: ignored explicit argument '1'"),
        ]
        for argv, want in cases:
            with self.subTest(argv=argv):
                try:
                    opts = cli.parse_args(argv)
                    got = (opts.program, opts.inputs, None if opts.jobs == cli.DEFAULT_JOBS else opts.jobs,
                           opts.csv, opts.seed, opts.report)
                except errors.Failure as f:
                    self.assertEqual(f.status, 2)
                    got = str(f)
                    if got.endswith(" (see --help)"):
                        got = got[:-len(" (see --help)")]
                self.assertEqual(got, want)
        for argv in (["-h"], ["densetech", "--help", "a"], ["--foo", "--help"]):
            with self.subTest(argv=argv):
                if argv[0] == "--foo":
                    self.assertRaises(errors.Failure, cli.parse_args, argv)
                else:
                    self.assertIsNone(cli.parse_args(argv))


class FindingThePrograms(unittest.TestCase):
    """Each layout the command is run from, with stand-in programs that say
    where they are and where they run."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.input = os.path.join(self.tmp, "my prices 'x'.csv")
        with open(self.input, "w") as fh:
            fh.write(sample_head(11))
        self.report = source("densebase", "tests", "golden", "rows11.stdout")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def fake(self, path, tag):
        write_program(path, 'echo "%s in $(pwd): $(ls)" >&2\ncat "%s"' % (tag, self.report))

    def run_from(self, command):
        return run_eval(["densebase", self.input], cwd=self.tmp, command=command)

    def assert_ran(self, result, tag):
        status, out, err = result
        self.assertEqual(status, 0, err)
        self.assertIn("densebase (the trained network)      147.4581", out)
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertTrue(lines[0].startswith("densebase: %s in " % tag), err)
        # A fresh directory holding only the copy under the programs' name.
        where = lines[0][len("densebase: %s in " % tag):].split(": ")
        self.assertEqual(where[1], densebase.INPUT_NAME)
        self.assertNotEqual(where[0], self.tmp)
        self.assertFalse(os.path.exists(where[0]), "the run's directory is left behind")

    def test_layouts(self):
        layouts = [
            # where the command is, where the program is
            ("usr/bin/pricenets-eval", "usr/bin/densebase"),
            ("build/release/eval/pricenets-eval", "build/release/densebase/densebase"),
            ("checkout/eval/pricenets-eval", "checkout/build/release/densebase/densebase"),
        ]
        for command, program in layouts:
            with self.subTest(command=command):
                self.fake(os.path.join(self.tmp, program), "found")
                self.assert_ran(self.run_from(place_command(os.path.join(self.tmp, command))), "found")
                os.remove(os.path.join(self.tmp, program))

    def test_through_a_symbolic_link(self):
        command = place_command(os.path.join(self.tmp, "opt/bin/pricenets-eval"))
        self.fake(os.path.join(self.tmp, "opt/bin/densebase"), "beside the target")
        os.makedirs(os.path.join(self.tmp, "home/bin"))
        link = os.path.join(self.tmp, "home/bin/pricenets-eval")
        os.symlink(command, link)
        self.assert_ran(self.run_from(link), "beside the target")

    def test_beside_comes_first_and_non_executables_are_passed_over(self):
        command = place_command(os.path.join(self.tmp, "tree/eval/pricenets-eval"))
        self.fake(os.path.join(self.tmp, "tree/densebase/densebase"), "build tree")
        self.fake(os.path.join(self.tmp, "tree/eval/densebase"), "beside")
        self.assert_ran(self.run_from(command), "beside")
        os.chmod(os.path.join(self.tmp, "tree/eval/densebase"), stat.S_IRUSR | stat.S_IWUSR)
        self.assert_ran(self.run_from(command), "build tree")

    def test_nowhere(self):
        command = place_command(os.path.join(self.tmp, "lonely/bin/pricenets-eval"))
        status, out, err = self.run_from(command)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(len(err.splitlines()), 1)
        self.assertIn("cannot find densebase (looked for %s" % os.path.join(self.tmp, "lonely/bin/densebase"), err)


class WithoutLibfaketime(unittest.TestCase):
    """The command in this process, told that libfaketime is missing."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.command = place_command(os.path.join(self.tmp, "bin", "pricenets-eval"))
        write_program(os.path.join(self.tmp, "bin", "densebase"),
                      'echo "clock: $FAKETIME" >&2\ncat "%s"' % source("densebase", "tests", "golden", "sample.stdout"))
        self.saved = runner.faketime_library
        runner.faketime_library = lambda: None

    def tearDown(self):
        runner.faketime_library = self.saved
        shutil.rmtree(self.tmp)

    def run_main(self, args):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = cli.main(args, self.command)
        return status, out.getvalue(), err.getvalue()

    def test_a_seed_needs_it_a_run_does_not(self):
        status, out, err = self.run_main(["--seed", "1704164645", "densebase", SAMPLE])
        self.assertEqual((status, out), (2, ""))
        self.assertEqual(err, "pricenets-eval: --seed needs libfaketime to freeze the program's clock "
                              "(Debian package libfaketime)\n")
        status, out, err = self.run_main(["densebase", SAMPLE])
        self.assertEqual((status, err), (0, "densebase: clock: \n"))
        self.assertRegex(out, r"\nSeed: [0-9]+, the second the run started \(not frozen: libfaketime is not "
                              r"installed\)\.\n$")


class WithABrokenLibfaketime(unittest.TestCase):
    """The command in this process, given a libfaketime that does not
    freeze the clock: one that cannot be preloaded, and a library that
    loads but fakes nothing."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.command = place_command(os.path.join(self.tmp, "bin", "pricenets-eval"))
        write_program(os.path.join(self.tmp, "bin", "densebase"),
                      'echo "clock: $FAKETIME" >&2\ncat "%s"' % source("densebase", "tests", "golden", "sample.stdout"))
        self.library = os.path.join(self.tmp, "lib", "libfaketime.so.1")
        os.mkdir(os.path.dirname(self.library))
        self.saved = runner.faketime_library
        runner.faketime_library = lambda: self.library

    def tearDown(self):
        runner.faketime_library = self.saved
        shutil.rmtree(self.tmp)

    def test_not_frozen_is_said(self):
        import ctypes.util
        import sysconfig
        other = ctypes.util.find_library("m")  # a library that fakes nothing
        arch = sysconfig.get_config_var("MULTIARCH") or ""
        placed = [p for p in ("/lib/" + arch, "/usr/lib/" + arch, "/lib64", "/usr/lib", "/lib")
                  if other and os.path.exists(os.path.join(p, other))]
        cases = [
            # what, the library's content, the reason said
            ("too short to be one", b"not a library\n",
             "libfaketime could not be preloaded (ERROR: ld.so: object '%s' from LD_PRELOAD cannot be preloaded "
             "(file too short): ignored.)" % self.library),
        ]
        if placed:
            with open(os.path.join(placed[0], other), "rb") as fh:
                cases.append(("a library that fakes nothing", fh.read(), "under libfaketime read the clock as '"))
        for what, content, reason in cases:
            with self.subTest(what):
                with open(self.library, "wb") as fh:
                    fh.write(content)
                status, out, err = WithoutLibfaketime.run_main(self, ["--seed", "1704164645", "densebase", SAMPLE])
                self.assertEqual((status, out), (2, ""))
                self.assertTrue(err.startswith("pricenets-eval: --seed cannot freeze the program's clock: "), err)
                self.assertIn(reason, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                status, out, err = WithoutLibfaketime.run_main(self, ["densebase", SAMPLE])
                self.assertEqual((status, err), (0, "densebase: clock: \n"))
                seed = out.splitlines()[-1]
                self.assertRegex(seed, r"^Seed: [0-9]+, the second the run started \(not frozen: libfaketime did "
                                       r"not freeze the clock: ")
                self.assertIn(reason, seed)


class UndecidedEverywhere(unittest.TestCase):
    """A stand-in densetech whose printed digits cannot settle the
    comparison on a low-priced file: the table, the JSON and the text all
    say undecided, with the skill's interval and no skill."""

    CLOSES = (0.75, 0.76, 0.77, 0.765)  # the midpoint 0.0001 under each: RMSE 0.0001

    def test_one_word_in_every_output(self):
        with tempfile.TemporaryDirectory() as tmp:
            command = place_command(os.path.join(tmp, "bin", "pricenets-eval"))
            with open(os.path.join(tmp, "low.csv"), "w") as fh:
                fh.write("Date,Symbol,Open,High,Low,Close,Volume\n" + "".join(
                    "2024-01-0%d,X,%.4f,%.4f,%.4f,%.4f,1000\n" % (k + 2, c + 0.0002, c + 0.0002, c - 0.0004, c)
                    for k, c in enumerate(self.CLOSES)))
            shutil.copyfile(os.path.join(tmp, "low.csv"), os.path.join(tmp, "low2.csv"))
            with open(os.path.join(tmp, "report"), "w") as fh:
                fh.write("Loaded 4 samples from CSV.\n" + "".join(
                    "     %d |   %7.4f |   %7.4f |    0.0000\n" % (k, c, c) for k, c in enumerate(self.CLOSES))
                    + "\nError Metrics (all 4 samples):\n - MSE : 0.000000\n - RMSE: 0.000100\n"
                      " - MAE : 0.000100\n")
            write_program(os.path.join(tmp, "bin", "densetech"), 'cat "%s"' % os.path.join(tmp, "report"))
            status, out, err = run_eval(["densetech", "--seed", "1704164645", "low.csv", "low2.csv"], cwd=tmp,
                                        command=command)
            self.assertEqual((status, err), (0, ""))
            lines = out.splitlines()
            self.assertEqual(lines[1].split()[-3:], ["-0.0101..0.0100", "undecided", "in-sample"])
            self.assertEqual(lines[2].split()[-3:], ["-0.0101..0.0100", "undecided", "in-sample"])
            self.assertIn("undecided: the digits densetech printed leave the model's MSE on both sides of the best "
                          "baseline's", " ".join(out.split()))
            status, out, err = run_eval(["densetech", "--seed", "1704164645", "--json", "low.csv"], cwd=tmp,
                                        command=command)
            self.assertEqual((status, err), (0, ""))
            run = json.loads(out)["files"][0]["seeds"][0]
            self.assertEqual((run["verdict"], run["skill"], run["skill_interval"]),
                             ("undecided", None, [-0.0101, 0.01]))
            status, out, err = run_eval(["densetech", "--seed", "1704164645", "low.csv"], cwd=tmp, command=command)
            self.assertEqual((status, err), (0, ""))
            self.assertIn("they cannot tell whether the network beats it (undecided).", " ".join(out.split()))


class FailedRuns(unittest.TestCase):
    def test_the_programs_status_is_passed_on(self):
        cases = [
            # stand-in body, status, message
            ('echo "Loaded 1 samples from CSV."\necho "Not enough data." >&2\nexit 1', 1,
             "pricenets-eval: densetech failed with status 1: Not enough data.\n"),
            ("echo partial\nexit 3", 3, "pricenets-eval: densetech failed with status 3\n"),
            ("kill -9 $$", 137, "pricenets-eval: densetech failed with status 137\n"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            command = place_command(os.path.join(tmp, "bin", "pricenets-eval"))
            for body, want_status, want_err in cases:
                with self.subTest(body=body):
                    write_program(os.path.join(tmp, "bin", "densetech"), body)
                    result = run_eval(["densetech", SAMPLE], cwd=tmp, command=command)
                    self.assertEqual(result, (want_status, "", want_err))


if __name__ == "__main__":
    unittest.main()
