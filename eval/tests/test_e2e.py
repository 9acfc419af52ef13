"""The build tree's pricenets-eval running the real programs under a frozen
clock, as a user runs it from a checkout."""
import os
import shutil
import subprocess
import tempfile
import unittest

from support import (EVAL, frozen_env, gnuplot, place_command, png_size, program_env, read_text, run_eval, source,
                     write_program)

HERE = os.path.dirname(os.path.abspath(__file__))


def built(program):
    return os.path.join(os.path.dirname(os.path.dirname(EVAL)), program, program)


@unittest.skipUnless(EVAL and os.access(EVAL, os.X_OK), "run through ctest: PRICENETS_EVAL names the build tree's copy")
class FromTheBuildTree(unittest.TestCase):
    def setUp(self):
        # The user's folder: the bundled samples under data/, as in a checkout.
        self.tmp = tempfile.mkdtemp()
        os.mkdir(os.path.join(self.tmp, "data"))
        for name in ("3_month_testing_data.csv", "5min_sample.csv"):
            shutil.copyfile(source("data", name), os.path.join(self.tmp, "data", name))
        self.env = frozen_env()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def run_here(self, args):
        return run_eval(args, cwd=self.tmp, command=EVAL, env=self.env)

    def test_the_two_commands_of_the_readme(self):
        cases = [
            ("densetech", "data/3_month_testing_data.csv", "x.png", "densetech_sample.out"),
            ("closecast", "data/5min_sample.csv", "y.png", "closecast_sample.out"),
        ]
        for program, input_path, png, golden in cases:
            with self.subTest(program=program):
                if not os.access(built(program), os.X_OK):
                    self.skipTest("%s is not built" % program)
                status, out, err = self.run_here([program, input_path, "--plot", png])
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out, read_text(os.path.join(HERE, "golden", golden)))
                self.assertEqual(png_size(os.path.join(self.tmp, png)), (gnuplot.PLOT_WIDTH, gnuplot.PLOT_HEIGHT))
                # The programs ran elsewhere: nothing is left in the user's folder.
                self.assertIn(png, os.listdir(self.tmp))
                self.assertEqual(sorted(os.listdir(os.path.join(self.tmp, "data"))),
                                 ["3_month_testing_data.csv", "5min_sample.csv"])
        self.assertEqual(sorted(os.listdir(self.tmp)), ["data", "x.png", "y.png"])

    def test_a_seed_repeats_the_run_in_any_zone(self):
        # No clock frozen around the command: --seed alone gives the bytes
        # of the committed run under the clock 2024-01-02 03:04:05 UTC.
        for program, input_path, golden in (("densetech", "data/3_month_testing_data.csv", "densetech_sample.out"),
                                            ("closecast", "data/5min_sample.csv", "closecast_sample.out")):
            with self.subTest(program=program):
                if not os.access(built(program), os.X_OK):
                    self.skipTest("%s is not built" % program)
                outputs = []
                for zone in ("UTC", "Asia/Tokyo"):
                    status, out, err = run_eval([program, "--seed", "1704164645", input_path], cwd=self.tmp,
                                                command=EVAL, env=program_env(TZ=zone))
                    self.assertEqual((status, err), (0, ""))
                    outputs.append(out)
                self.assertEqual(outputs[0], outputs[1])
                expected = read_text(os.path.join(HERE, "golden", golden))
                self.assertEqual(outputs[0], expected[:expected.index("Plot written")])
                status, other, _ = run_eval([program, "--seed", "1704164646", input_path], cwd=self.tmp,
                                            command=EVAL, env=program_env(TZ="UTC"))
                self.assertIn("Seed: 1704164646 (--seed 1704164646 repeats this run).", other)

    def test_libfaketime_settings_around_change_nothing(self):
        # Settings of libfaketime's in the user's environment that would
        # skip the program, start its clock after a while or start another
        # command: --seed still gives the committed run.
        if not os.access(built("densetech"), os.X_OK):
            self.skipTest("densetech is not built")
        env = program_env(TZ="UTC", FAKETIME_SKIP_CMDS="densetech", FAKETIME_START_AFTER_NUMCALLS="1000",
                          FAKETIME_SPAWN_TARGET="/bin/sleep 600", FAKETIME_SPAWN_SECONDS="0",
                          FAKETIME="@2030-01-01 00:00:00", FAKERANDOM_SEED="0x12345678DEADBEEF")
        status, out, err = run_eval(["densetech", "--seed", "1704164645", "data/3_month_testing_data.csv"],
                                    cwd=self.tmp, command=EVAL, env=env)
        self.assertEqual((status, err), (0, ""))
        expected = read_text(os.path.join(HERE, "golden", "densetech_sample.out"))
        self.assertEqual(out, expected[:expected.index("Plot written")])

    def test_a_pipe_as_the_input(self):
        # closecast is handed the private copy, not a name that would mean its
        # own standard input.
        if not os.access(built("closecast"), os.X_OK):
            self.skipTest("closecast is not built")
        expected = read_text(os.path.join(HERE, "golden", "closecast_sample.out"))
        # The figures after the first paragraph, which names the input.
        expected = expected[:expected.index("Plot written")].split("\n\n", 1)
        for name in ("/dev/stdin", "-"):  # - is standard input too
            with open(os.path.join(self.tmp, "data", "5min_sample.csv"), "rb") as fh:
                done = subprocess.run([EVAL, "closecast", name], cwd=self.tmp, env=self.env, stdin=fh,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertEqual((done.returncode, done.stderr), (0, b""), name)
            out = done.stdout.decode().split("\n\n", 1)
            self.assertTrue(out[0].startswith("closecast on /dev/stdin: 120 days"), out[0])
            self.assertEqual(out[1], expected[1], name)

    def test_an_input_changed_while_the_program_starts(self):
        # A stand-in beside a copy of the command changes the input given the
        # moment it is started, then runs the real program: the check, the
        # baselines and the program all read the copy taken before, so every
        # figure is the clean file's, as the command run on it alone gives.
        changes = {
            # how, the shell command that changes the file "$F"
            "replaced": 'printf "Date,X,Open,High,Low,Close,Volume\\n1,X,5,4,6,5,0\\n" > "$F.new" && mv "$F.new" "$F"',
            "appended": 'printf "2024-12-31,X,1,999,0.5,998,1\\n2024-12-31 16:00,1,999,0.5,998,1\\n" >> "$F"',
            "emptied": ': > "$F"',
        }
        cases = [
            # program, input, options, how it is changed
            ("densebase", "data/3_month_testing_data.csv", [], "replaced"),
            ("densetech", "data/3_month_testing_data.csv", [], "appended"),
            ("closecast", "data/5min_sample.csv", [], "emptied"),
            ("closecast", "data/5min_sample.csv", ["--windows", "1"], "appended"),
        ]
        for program, input_path, options, how in cases:
            with self.subTest(program=program, options=options, how=how):
                if not os.access(built(program), os.X_OK):
                    self.skipTest("%s is not built" % program)
                original = os.path.join(self.tmp, input_path)
                with open(original, "rb") as fh:
                    clean_bytes = fh.read()
                clean = self.run_here([program, input_path] + options)
                self.assertEqual(clean[0], 0, clean[2])
                stand_in = os.path.join(self.tmp, "standin", "bin")
                command = place_command(os.path.join(stand_in, "pricenets-eval"))
                write_program(os.path.join(stand_in, program), 'F="%s"\n%s\nexec "%s" "$@"'
                              % (original, changes[how], built(program)))
                changed = run_eval([program, input_path] + options, cwd=self.tmp, command=command, env=self.env)
                with open(original, "rb") as fh:
                    self.assertNotEqual(fh.read(), clean_bytes, "the stand-in did not change the input")
                self.assertEqual(changed, clean)
                with open(original, "wb") as fh:
                    fh.write(clean_bytes)
                shutil.rmtree(os.path.join(self.tmp, "standin"))

    def test_closecast_on_names_it_could_not_open(self):
        # closecast is handed its private copy's short name: an input whose
        # full name is longer than the system takes (PATH_MAX, 4096) and a
        # link to /dev/stdin give the figures of the file itself.
        if not os.access(built("closecast"), os.X_OK):
            self.skipTest("closecast is not built")
        sample = os.path.join(self.tmp, "data", "5min_sample.csv")
        steps = ["d" * 200] * 22
        self.assertGreater(len(os.path.join(self.tmp, *steps)), 4096)
        # Made a step at a time, each in the one before: the whole name is too
        # long for the system to take.
        deep = os.open(self.tmp, os.O_RDONLY | os.O_DIRECTORY)
        for step in steps:
            os.mkdir(step, dir_fd=deep)
            inner = os.open(step, os.O_RDONLY | os.O_DIRECTORY, dir_fd=deep)
            os.close(deep)
            deep = inner
        self.addCleanup(os.close, deep)
        with open(sample, "rb") as src, open(os.open("bars.csv", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=deep),
                                             "wb") as out:
            out.write(src.read())
        shutil.copyfile(sample, os.path.join(self.tmp, "bars.csv"))
        clean = self.run_here(["closecast", "bars.csv"])
        self.assertEqual(clean[0], 0, clean[2])
        self.assertTrue(clean[1].startswith("closecast on bars.csv: 120 days"), clean[1])
        done = subprocess.run([EVAL, "closecast", "bars.csv"], preexec_fn=lambda: os.fchdir(deep), env=self.env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((done.returncode, done.stdout.decode(), done.stderr.decode()), clean)
        linked = os.path.join(self.tmp, "linked")
        os.mkdir(linked)
        os.symlink("/dev/stdin", os.path.join(linked, "bars.csv"))
        with open(sample, "rb") as fh:
            done = subprocess.run([EVAL, "closecast", "bars.csv"], cwd=linked, env=self.env, stdin=fh,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((done.returncode, done.stdout.decode(), done.stderr.decode()), clean)

    def test_densebase(self):
        if not os.access(built("densebase"), os.X_OK):
            self.skipTest("densebase is not built")
        status, out, err = self.run_here(["densebase", "data/3_month_testing_data.csv"])
        self.assertEqual((status, err), (0, ""))
        # The predictions of the committed run under the same clock.
        golden = read_text(source("densebase", "tests", "golden", "sample.stdout"))
        self.assertIn("Prediction for row 0's close = 147.2602", golden)
        self.assertIn("densebase (the trained network)      147.2602   -0.1898     149.2146   +1.2246", out)

    def test_a_diverged_run(self):
        if not os.access(built("closecast"), os.X_OK):
            self.skipTest("closecast is not built")
        path = source("closecast", "tests", "data", "daily_160.csv")
        status, out, err = self.run_here(["closecast", path, "--plot", "d.png"])
        self.assertEqual(status, 1)
        # The check's warning comes before the run, the run's outcome after.
        self.assertEqual(err, "pricenets-eval: %s: warning: 160 days, more than 140: closecast's training is known "
                              "to diverge on long files\n"
                              "pricenets-eval: closecast's training diverged; its forecasts are not finite (status 1)\n"
                              % path)
        self.assertIn("DIVERGED: training blew up (TrainLoss=nan at epoch 50)", out)
        self.assertEqual(png_size(os.path.join(self.tmp, "d.png")), (gnuplot.PLOT_WIDTH, gnuplot.PLOT_HEIGHT))

    def test_failed_runs(self):
        # One row or one day: the check finds nothing wrong, the programs
        # stop for lack of data.
        one_row = {"densetech": "Date,Symbol,Open,High,Low,Close,Volume\n2024-01-02,X,10,11,9,10.5,100\n",
                   "closecast": "Timestamp,Open,High,Low,Close,Volume\n2024-01-02 09:30,10,11,9,10.5,100\n"}
        one_row["densebase"] = one_row["densetech"]
        for program in ("densetech", "densebase", "closecast"):
            with self.subTest(program=program):
                if not os.access(built(program), os.X_OK):
                    self.skipTest("%s is not built" % program)
                path = os.path.join(self.tmp, "one.csv")
                with open(path, "w") as fh:
                    fh.write(one_row[program])
                status, out, err = self.run_here([program, path, "--plot", "never.png"])
                self.assertEqual((status, out), (1, ""))
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("pricenets-eval: %s failed with status 1: " % program), err)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "never.png")))


if __name__ == "__main__":
    unittest.main()
