"""A hostile user and a faulty machine: each fault ends in one line
`pricenets-eval: ...` and its status, no traceback, nothing left in the
temporary directory, and no file written through a symbolic link."""
import contextlib
import io
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from unittest import mock

from support import cli, place_command, png_size, read_text, runner, source, write_program

SAMPLE = source("data", "3_month_testing_data.csv")
DENSEBASE_REPORT = source("densebase", "tests", "golden", "sample.stdout")
DENSETECH_REPORT = source("densetech", "tests", "golden", "sample.stdout")
HAS_GNUPLOT = shutil.which("gnuplot") is not None
HAS_FAKETIME = runner.faketime_library() is not None


class Faults(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.tmpdir = os.path.join(self.tmp, "tmpdir")
        os.mkdir(self.tmpdir)
        self.bin = os.path.join(self.tmp, "bin")
        self.command = place_command(os.path.join(self.bin, "pricenets-eval"))
        self.env = dict(os.environ, TMPDIR=self.tmpdir)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as fh:
            fh.write(data)
        return self.path(name)

    def start(self, args, env=None, **streams):
        streams.setdefault("stdin", subprocess.DEVNULL)
        streams.setdefault("stdout", subprocess.PIPE)
        return subprocess.Popen([self.command] + args, cwd=self.tmp, env=env or self.env,
                                stderr=subprocess.PIPE, **streams)

    def run_command(self, args, env=None, **streams):
        child = self.start(args, env, **streams)
        out, err = child.communicate(timeout=120)
        return child.returncode, out, err.decode("utf-8", "replace")

    def assert_one_line(self, result, status, words):
        got, _, err = result
        self.assertEqual(got, status, err)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertTrue(err.startswith("pricenets-eval: "), err)
        self.assertIn(words, err)
        self.assertNotIn("Traceback", err)
        self.assertEqual(os.listdir(self.tmpdir), [], "left in the temporary directory")

    def test_one_line_each(self):
        fifo = self.path("fifo.csv")
        os.mkfifo(fifo)
        closed = ["sh", "-c", 'exec "$@" >&-', "sh", self.command]
        full = open("/dev/full", "wb")
        self.addCleanup(full.close)
        report = ["--report", DENSEBASE_REPORT, "densebase", SAMPLE]
        header_only = self.write("header.csv", b"Date,Symbol,Open,High,Low,Close,Volume\n")
        cases = [
            # what, arguments, streams, status, words
            ("output to a full disk", report, {"stdout": full}, 2, "cannot write the output: No space left"),
            ("--help to a full disk", ["--help"], {"stdout": full}, 2, "cannot write the output: No space left"),
            ("/dev/zero as the input", ["closecast", "/dev/zero"], {}, 2, "longer than 64 MiB"),
            ("a FIFO nobody writes", ["--timeout", "1", "densebase", fifo], {}, 2,
             "gave no end of file within 1 seconds"),
            ("a count of 5000 digits", ["--report", self.write("long.out", b"Loaded " + b"9" * 5000 +
                                                               b" samples from CSV.\n"), "densetech", SAMPLE],
             {}, 2, "not a densetech report"),
            ("Loaded 0 samples of a header-only file", ["--report", self.write("zero.out", b"Loaded 0 samples "
                                                                               b"from CSV.\n"),
                                                        "densetech", header_only],
             {}, 3, "no verdict: the input looks misread"),
            ("a report larger than any", ["--report", self.write("big.out", b"x" * (2 << 20)), "densebase",
                                          SAMPLE], {}, 2, "larger than any report the programs print"),
            ("two reports in one", ["--report", self.write("two.out", read_text(DENSEBASE_REPORT).encode() * 2),
                                    "densebase", SAMPLE], {}, 2, "holds more than one"),
            ("a seed that is no number", ["--seed", "soon", "densebase", SAMPLE], {}, 2, "--seed needs"),
            ("an RMSE whose square is not the MSE",
             ["--report", self.write("root.out", re.sub(r"(?m)^ - RMSE: .*$", " - RMSE: 0.100000",
                                                        read_text(DENSETECH_REPORT)).encode()), "densetech", SAMPLE],
             {}, 2, "not a consistent densetech report: its RMSE 0.100000 squared is not its MSE 0.495687"),
        ]
        for what, args, streams, status, words in cases:
            with self.subTest(what):
                self.assert_one_line(self.run_command(args, **streams), status, words)
        with self.subTest("the reader of the output gone: quietly, status 1"):
            read_end, write_end = os.pipe()
            os.close(read_end)
            with open(write_end, "wb") as gone:
                self.assertEqual(self.run_command(report, stdout=gone), (1, None, ""))
            self.assertEqual(os.listdir(self.tmpdir), [])
        for args in (report, ["--help"]):
            with self.subTest("standard output closed", args=args):
                done = subprocess.run(closed + args, env=self.env, stdin=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE)
                self.assert_one_line((done.returncode, b"", done.stderr.decode()), 2,
                                     "standard output is closed")

    def test_programs_that_fail_to_run(self):
        program = os.path.join(self.bin, "densebase")
        marker = self.path("ran")
        cases = [
            # what, the program's content, options, status, words
            ("not an executable", b"\x7fELF not really\n", [], 1, "cannot run %s: Exec format error" % program),
            ("a hung program", b"#!/bin/sh\nexec sleep 60\n", ["--timeout", "1"], 1,
             "densebase did not finish within 1 seconds"),
        ]
        if HAS_FAKETIME:
            # As ld.so says it when the library is not for the program's
            # machine: the clock ran, whatever the probe saw.
            cases.append(("libfaketime not preloaded into it",
                          b"#!/bin/sh\necho \"ERROR: ld.so: object '/lib/libfaketime.so.1' from LD_PRELOAD cannot be "
                          b"preloaded (wrong ELF class: ELFCLASS32): ignored.\" >&2\ncat '%s'\n"
                          % DENSEBASE_REPORT.encode(), ["--seed", "1704164645"], 2,
                          "densebase ran with its clock not frozen: ERROR: ld.so: object '/lib/libfaketime.so.1'"))
        for what, content, options, status, words in cases:
            with self.subTest(what):
                with open(program, "wb") as fh:
                    fh.write(content)
                os.chmod(program, 0o755)
                self.assert_one_line(self.run_command(options + ["densebase", SAMPLE]), status, words)
        with self.subTest("gnuplot missing, found before the run"):
            write_program(program, ': > "%s"\ncat "%s"' % (marker, DENSEBASE_REPORT))
            nowhere = self.path("empty")
            os.mkdir(nowhere)
            env = dict(self.env, PATH=nowhere)
            self.assert_one_line(self.run_command(["densebase", SAMPLE, "--plot", "x.png"], env=env), 1,
                                 "gnuplot is not installed")
            self.assertFalse(os.path.exists(marker), "the program ran before gnuplot was looked for")

    def programs_started(self, pids, count, deadline):
        """The process ids the stand-ins wrote, once count of them have."""
        programs = []
        while len(programs) < count and time.monotonic() < deadline:
            time.sleep(0.05)
            if os.path.exists(pids):
                with open(pids) as fh:
                    programs = [int(line) for line in fh if line.endswith("\n")]
        self.assertEqual(len(programs), count)
        os.remove(pids)
        return programs

    def assert_ended(self, programs, deadline):
        for program in programs:
            while time.monotonic() < deadline:
                try:
                    os.kill(program, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.05)
            else:
                self.fail("a program outlived the command")

    def assert_no_faketime_files(self, programs, seen):
        """None of libfaketime's files of the programs is left in /dev/shm,
        and (with libfaketime) each program had them."""
        for program in programs:
            for name in runner.FAKETIME_SHM:
                self.assertFalse(os.path.exists(name % program), name % program)
        if HAS_FAKETIME:
            with open(seen) as fh:
                self.assertEqual(sorted(int(line) for line in fh), sorted(programs))
            os.remove(seen)

    def test_signals_end_the_programs(self):
        # Each stand-in adds its process id to a file (and to another when
        # libfaketime's files of it are in /dev/shm), then sleeps.
        pids, seen = self.path("pids"), self.path("seen")
        write_program(os.path.join(self.bin, "densebase"), 'test -e /dev/shm/faketime_shm_$$ && echo $$ >> "%s"\n'
                      'echo $$ >> "%s"\nexec sleep 60' % (seen, pids))
        cases = [
            # signal, its name, the inputs (several: the programs run at once)
            (signal.SIGINT, "SIGINT", [SAMPLE]),
            (signal.SIGTERM, "SIGTERM", [SAMPLE]),
            (signal.SIGHUP, "SIGHUP", [SAMPLE]),
            (signal.SIGTERM, "SIGTERM", [SAMPLE, SAMPLE, SAMPLE]),
        ]
        for signum, name, inputs in cases:
            with self.subTest(name, files=len(inputs)):
                child = self.start(["densebase", "--jobs", str(len(inputs))] + inputs)
                deadline = time.monotonic() + 30
                programs = self.programs_started(pids, len(inputs), deadline)
                child.send_signal(signum)
                _, err = child.communicate(timeout=60)
                self.assert_one_line((child.returncode, b"", err.decode()), 128 + signum, "interrupted by " + name)
                self.assert_ended(programs, deadline)
                self.assert_no_faketime_files(programs, seen)

    def test_a_program_that_executes_another(self):
        # The stand-in's shell executes cat in its place: libfaketime's files
        # made for the shell are not removed by it.
        pids, seen = self.path("pids"), self.path("seen")
        write_program(os.path.join(self.bin, "densebase"), 'test -e /dev/shm/faketime_shm_$$ && echo $$ >> "%s"\n'
                      'echo $$ >> "%s"\ncat "%s"' % (seen, pids, DENSEBASE_REPORT))
        status, out, err = self.run_command(["densebase", "--jobs", "2", SAMPLE, SAMPLE])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(os.listdir(self.tmpdir), [])
        self.assert_no_faketime_files(self.programs_started(pids, 2, time.monotonic() + 30), seen)

    def test_killed_the_programs_end_too(self):
        # SIGKILL gives the command no time to end anything: the kernel
        # ends each program with it.
        pids = self.path("pids")
        write_program(os.path.join(self.bin, "densebase"), 'echo $$ >> "%s"\nexec sleep 60' % pids)
        for count in (1, 3):
            with self.subTest(files=count):
                child = self.start(["densebase", "--jobs", str(count)] + [SAMPLE] * count)
                deadline = time.monotonic() + 30
                programs = self.programs_started(pids, count, deadline)
                child.kill()
                child.communicate(timeout=60)
                self.assertEqual(child.returncode, -signal.SIGKILL)
                self.assert_ended(programs, deadline)

    def test_ended_programs_leave_nothing(self):
        # A program that ignores SIGTERM is killed after a short grace; a
        # second signal during the clean-up does not change the status.
        pids, seen = self.path("pids"), self.path("seen")
        cases = [
            # what, the stand-in's way with SIGTERM, options, the second signal, status, words
            ("out of time", "", ["--timeout", "1"], None, 1, "densebase did not finish within 1 seconds"),
            ("out of time, SIGTERM ignored", "trap '' TERM\n", ["--timeout", "1"], None, 1,
             "densebase did not finish within 1 seconds"),
            ("SIGTERM, then SIGINT in the clean-up", "trap '' TERM INT HUP\n", [], signal.SIGINT, 128 + signal.SIGTERM,
             "interrupted by SIGTERM"),
        ]
        for what, trap, options, second, status, words in cases:
            with self.subTest(what):
                write_program(os.path.join(self.bin, "densebase"), '%stest -e /dev/shm/faketime_shm_$$ && echo $$ >> '
                              '"%s"\necho $$ >> "%s"\nexec sleep 60' % (trap, seen, pids))
                child = self.start(options + ["densebase", "--jobs", "2", SAMPLE, SAMPLE])
                deadline = time.monotonic() + 30
                programs = self.programs_started(pids, 2, deadline)
                if second is not None:
                    child.send_signal(signal.SIGTERM)
                    time.sleep(0.2)  # within the grace the programs are given
                    child.send_signal(second)
                out, err = child.communicate(timeout=60)
                if second is None:
                    self.assertEqual(child.returncode, 1)  # the table, with both rows failed
                    self.assertEqual(err, b"")
                    self.assertIn(words, " ".join(out.decode().split()))
                    self.assertEqual(os.listdir(self.tmpdir), [])
                else:
                    self.assert_one_line((child.returncode, b"", err.decode()), status, words)
                self.assert_ended(programs, deadline)
                self.assert_no_faketime_files(programs, seen)

    @unittest.skipUnless(HAS_GNUPLOT, "gnuplot is not installed")
    def test_the_plot_replaces_a_link_never_its_target(self):
        target = self.write("some_file", b"keep me")
        os.symlink(target, self.path("x.png"))
        os.symlink(self.path("missing"), self.path("y.png"))
        for png in ("x.png", "y.png"):
            with self.subTest(png):
                status, _, err = self.run_command(["--report", DENSEBASE_REPORT, "densebase", SAMPLE,
                                                   "--plot", png])
                self.assertEqual(status, 0, err)
                self.assertFalse(os.path.islink(self.path(png)))
                self.assertEqual(png_size(self.path(png)), (1200, 800))
        with open(target, "rb") as fh:
            self.assertEqual(fh.read(), b"keep me")
        self.assertFalse(os.path.exists(self.path("missing")))

    def test_a_failed_plot_leaves_the_old_one(self):
        fake = self.path("fakebin")
        write_program(os.path.join(fake, "gnuplot"), "echo 'no font' >&2\nexit 1")
        old = self.write("x.png", b"the old plot")
        before = sorted(os.listdir(self.tmp))
        env = dict(self.env, PATH=fake + os.pathsep + os.environ["PATH"])
        result = self.run_command(["--report", DENSEBASE_REPORT, "densebase", SAMPLE, "--plot", old], env=env)
        self.assert_one_line(result, 1, "gnuplot could not draw %s: no font" % old)
        with open(old, "rb") as fh:
            self.assertEqual(fh.read(), b"the old plot")
        self.assertEqual(sorted(os.listdir(self.tmp)), before)

    def test_a_full_disk(self):
        # A file size limit stands for a full disk: writes past it fail
        # (and kill gnuplot, which does not ignore SIGXFSZ).
        def limited(size):
            return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
        with self.subTest("the copy of a pipe"), open(SAMPLE, "rb") as fh:
            self.assert_one_line(self.run_command(["--report", DENSEBASE_REPORT, "densebase", "/dev/stdin"],
                                                  stdin=fh, preexec_fn=limited(2048)),
                                 2, "cannot copy /dev/stdin into %s" % self.tmpdir)
        if not HAS_GNUPLOT:
            return
        with self.subTest("the plot"):
            old = self.write("x.png", b"the old plot")
            before = sorted(os.listdir(self.tmp))
            result = self.run_command(["--report", DENSEBASE_REPORT, "densebase", SAMPLE, "--plot", old],
                                      preexec_fn=limited(20000))
            self.assert_one_line(result, 1, "gnuplot could not draw %s" % old)
            with open(old, "rb") as fh:
                self.assertEqual(fh.read(), b"the old plot")
            self.assertEqual(sorted(os.listdir(self.tmp)), before)

    def test_a_hung_gnuplot(self):
        fake = self.path("fakebin")
        write_program(os.path.join(fake, "gnuplot"), "exec sleep 60")
        env = dict(self.env, PATH=fake + os.pathsep + os.environ["PATH"])
        result = self.run_command(["--timeout", "1", "--report", DENSEBASE_REPORT, "densebase", SAMPLE,
                                   "--plot", "x.png"], env=env)
        self.assert_one_line(result, 1, "gnuplot did not finish within 1 seconds")
        self.assertFalse(os.path.exists(self.path("x.png")))

    def test_odd_inputs_that_read_well(self):
        odd = os.fsdecode(b"caf\xe9 prices.csv")
        shutil.copyfile(SAMPLE, self.path(odd))
        env = dict(self.env, LC_ALL="C.UTF-8")
        cases = [
            # what, input argument, standard input, the report's first line
            ("a name not valid in the locale", odd, subprocess.DEVNULL, "densebase on caf\\xe9 prices.csv: 63 rows"),
            ("/dev/stdin, a pipe", "/dev/stdin", subprocess.PIPE, "densebase on /dev/stdin: 63 rows"),
        ]
        for what, name, stdin, first in cases:
            with self.subTest(what):
                child = self.start(["--report", DENSEBASE_REPORT, "densebase", name], env=env, stdin=stdin)
                with open(SAMPLE, "rb") as fh:
                    out, err = child.communicate(fh.read() if stdin == subprocess.PIPE else None, timeout=60)
                self.assertEqual((child.returncode, err), (0, b""))
                self.assertEqual(out.decode("utf-8").splitlines()[0], first)
                self.assertEqual(os.listdir(self.tmpdir), [])


class SignalWhileStarting(unittest.TestCase):
    """The command in this process, signalled just as it has started a
    program and before it has taken note of it."""

    def test_the_program_started_is_ended(self):
        with tempfile.TemporaryDirectory() as tmp:
            command = place_command(os.path.join(tmp, "bin", "pricenets-eval"))
            write_program(os.path.join(tmp, "bin", "densebase"), "exec sleep 60")
            started = []
            real_popen = subprocess.Popen

            def popen_then_signal(*args, **kwargs):
                child = real_popen(*args, **kwargs)
                # The program, not a helper like dpkg or the clock's probe.
                if kwargs.get("start_new_session") and any(os.path.basename(a) == "densebase" for a in args[0]):
                    started.append(child.pid)
                    os.kill(os.getpid(), signal.SIGHUP)  # its handler runs here, in this thread
                return child

            out, err = io.StringIO(), io.StringIO()
            with mock.patch.object(runner.subprocess, "Popen", popen_then_signal), \
                    contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                status = cli.main(["densebase", SAMPLE], command)
            self.assertEqual((status, out.getvalue(), err.getvalue()),
                             (128 + signal.SIGHUP, "", "pricenets-eval: interrupted by SIGHUP\n"))
            self.assertEqual(len(started), 1)
            # Ended and waited for: not even a zombie is left.
            with self.assertRaises(ProcessLookupError):
                os.kill(started[0], 0)


if __name__ == "__main__":
    unittest.main()
