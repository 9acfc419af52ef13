"""A hostile user and a faulty machine: each fault ends in one line
`pricenets-eval: ...` and its status, no traceback, nothing left in the
temporary directory, no file written through a symbolic link, and no input
or special file changed."""
import contextlib
import errno
import io
import json
import os
import resource
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

from support import (LAUNCHER, PROGRAM_LAUNCHER, cli, inputs as input_module, place_command, png_size, read_text,
                     runner, source, write_program)

SAMPLE = source("data", "3_month_testing_data.csv")
DENSEBASE_REPORT = source("densebase", "tests", "golden", "sample.stdout")
HAS_GNUPLOT = shutil.which("gnuplot") is not None
HAS_FAKETIME = runner.faketime_library() is not None
# The one-row table of densebase's saved report on the sample, as --csv
# writes it (the file as given: "sample.csv").
SAMPLE_CSV = ("file,seed,rows,model RMSE,best baseline,its RMSE,skill,verdict,figures\n"
              "sample.csv,-,63,0.876262,same-day midpoint (H+L)/2,1.298085,0.5443,beats,in-sample\n").encode()
IS_ROOT = os.geteuid() == 0
# The build's pricenets-eval-launch, runnable here (not in a cross build).
HAS_PROGRAM_LAUNCHER = os.path.isfile(PROGRAM_LAUNCHER)


class FifoReader(threading.Thread):
    """Reads a FIFO whole once started (its open waits for a writer): the
    bytes in .data once joined."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path, self.data = path, None

    def run(self):
        with open(self.path, "rb") as fh:
            self.data = fh.read()

    def begin(self):
        self.start()
        time.sleep(0.2)  # the reader opens first: a FIFO without one is refused
        return self


def file_state(path):
    """What a file is, to be compared before and after: its type, device
    and inode, and a regular file's bytes (a link's target)."""
    info = os.lstat(path)
    if stat.S_ISREG(info.st_mode):
        with open(path, "rb") as fh:
            return ("file", info.st_ino, fh.read())
    if stat.S_ISLNK(info.st_mode):
        return ("link", info.st_ino, os.readlink(path))
    return (stat.S_IFMT(info.st_mode), info.st_ino, info.st_rdev)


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
        # A pipe that never ends: its writing end stays open here.
        endless, writing = os.pipe()
        self.addCleanup(os.close, writing)
        self.addCleanup(os.close, endless)
        tech = read_text(source("densetech", "tests", "golden", "sample.stdout"))
        base = read_text(DENSEBASE_REPORT)

        def saved(name, text, old, new):
            self.assertIn(old, text)
            return self.write(name, text.replace(old, new).encode())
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
            ("a report from a FIFO nobody writes", ["--timeout", "1", "--report", fifo, "densebase", SAMPLE], {}, 2,
             "%s gave no end of file within 1 seconds" % fifo),
            ("a report from a pipe that never ends", ["--timeout", "1", "--report", "/dev/stdin", "densebase", SAMPLE],
             {"stdin": endless}, 2, "/dev/stdin gave no end of file within 1 seconds"),
            ("--timeout past what the system waits", ["--timeout", "1e10", "densebase", "/dev/stdin"],
             {"stdin": endless}, 2, "--timeout needs at most %d seconds" % cli.MAX_TIMEOUT),
            ("a dense report with a nan loss", ["--report", saved("nan.out", base, "Epoch 100, Loss = 0.449376",
                                                                  "Epoch 100, Loss = nan"), "densebase", SAMPLE],
             {}, 1, "densebase's training diverged"),
            ("a dense report with an infinite loss", ["--report", saved("inf.out", tech, "Epoch 0, Loss = 0.560626",
                                                                        "Epoch 0, Loss = inf"), "densetech", SAMPLE],
             {}, 1, "densetech's training diverged"),
            ("a report with a negative MSE (a skill above 1)",
             ["--report", saved("negative.out", tech, " - MSE : 0.495687", " - MSE : -0.495687"), "densetech", SAMPLE],
             {}, 2, "not a consistent densetech report: its MSE is below 0"),
            ("an RMSE whose square is far from the MSE",
             ["--report", saved("far.out", tech, " - MSE : 0.495687", " - MSE : 0.395687"), "densetech", SAMPLE],
             {}, 2, "not a consistent densetech report: its RMSE 0.704050 squared is 0.495686, far from its MSE "
                    "0.395687"),
            ("synthcell alone", ["synthcell"], {}, 2, "pricenets-eval evaluates densetech, densebase, closecast; not "
             "synthcell: it reads no file but makes up its own series"),
            ("synthcell with an input", ["synthcell", SAMPLE], {}, 2, "not synthcell: it reads no file"),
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

    def without_program_launcher(self):
        """Takes the placed pricenets-eval-launch away: the command then
        starts the programs through setpriv and sh."""
        launcher = os.path.join(self.tmp, "libexec", "pricenets", runner.LAUNCHER)
        if os.path.exists(launcher):
            os.remove(launcher)
        self.assertFalse(os.path.exists(launcher))

    def test_how_the_programs_are_started(self):
        # A program whose interpreter is missing fails in execve with
        # ENOENT, which each way of starting it words its own way: which one
        # started it shows in the reason.
        program = os.path.join(self.bin, "densebase")
        write_program(program, "")
        with open(program, "w") as fh:
            fh.write("#!/nonexistent/interpreter\n")
        cases = [
            # what, the line's end (None: that way is not there to try)
            ("through pricenets-eval-launch",
             "cannot run %s: No such file or directory" % program if HAS_PROGRAM_LAUNCHER else None),
            ("through setpriv and sh", "cannot run %s: not found" % program if runner._setpriv_and_sh() else None),
            # setpriv not found along PATH: sh alone.
            ("through sh", "cannot run %s: not found" % program),
        ]
        no_setpriv = self.path("no-setpriv")
        os.mkdir(no_setpriv)
        for what, words in cases:
            with self.subTest(what):
                if words is None:
                    self.skipTest("not built or not installed here")
                env = dict(self.env, PATH=no_setpriv) if what == "through sh" else None
                self.assert_one_line(self.run_command(["densebase", SAMPLE], env=env), 1, words)
                self.without_program_launcher()

    @unittest.skipUnless(HAS_PROGRAM_LAUNCHER, "no pricenets-eval-launch for this machine in the build")
    def test_the_program_launcher(self):
        # Run directly, as the command runs it: its parent's process id, the
        # directory to change into, LD_PRELOAD to give (+) or -, the program
        # and its arguments.
        parent = str(os.getpid())
        show = ["/bin/sh", "-c", 'echo "${LD_PRELOAD-unset} $# $1"', "sh", "one argument"]
        missing = self.path("missing")
        not_elf = self.write("not-elf", b"\x7fELF not really\n")
        os.chmod(not_elf, 0o755)
        folder = self.path("its-directory")
        os.mkdir(folder)
        cases = [
            # what, arguments, LD_PRELOAD in its environment, status, stdout, stderr
            ("LD_PRELOAD given", [parent, ".", "+/nowhere/a.so"] + show, None, 0, "/nowhere/a.so 1 one argument\n",
             None),
            ("LD_PRELOAD given, replacing the environment's", [parent, ".", "+/nowhere/b.so"] + show,
             "/nowhere/c.so", 0, "/nowhere/b.so 1 one argument\n", None),
            ("none given, none in the environment", [parent, ".", "-"] + show, None, 0, "unset 1 one argument\n", ""),
            ("none given, the environment's kept", [parent, ".", "-"] + show, "/nowhere/c.so", 0,
             "/nowhere/c.so 1 one argument\n", None),
            ("an empty one given", [parent, ".", "+"] + show, None, 0, " 1 one argument\n", ""),
            ("a program found along PATH", [parent, ".", "-", "sh", "-c", "echo $0", "found"], None, 0, "found\n", ""),
            ("run in the directory given", [parent, folder, "-", "/bin/sh", "-c", "pwd -P"], None, 0,
             os.path.realpath(folder) + "\n", ""),
            ("a directory it cannot change into", [parent, missing, "-"] + show, None, 125, "",
             "pricenets-eval-launch: cannot change into %s: No such file or directory\n" % missing),
            ("its parent not the one named", ["1", ".", "-"] + show, None, 125, "", ""),
            ("a parent that is no number", [parent + "x", ".", "-"] + show, None, 125, "", ""),
            ("no such program", [parent, ".", "-", missing], None, 127, "",
             "pricenets-eval-launch: cannot execute %s: No such file or directory\n" % missing),
            ("no such program along PATH", [parent, ".", "-", "pricenets-no-such-program"], None, 127, "",
             "pricenets-eval-launch: cannot execute pricenets-no-such-program: No such file or directory\n"),
            ("not an executable", [parent, ".", "-", not_elf], None, 126, "",
             "pricenets-eval-launch: cannot execute %s: Exec format error\n" % not_elf),
            ("too few arguments", [parent, ".", "-"], None, 2, "",
             "Usage: pricenets-eval-launch PARENT_PID DIRECTORY +PRELOAD|- PROGRAM [ARGUMENT...]\n"),
        ]
        with self.subTest("looked for beside the package, or installed in libexec/pricenets"):
            self.assertEqual(runner.find_launcher(os.path.dirname(PROGRAM_LAUNCHER)), PROGRAM_LAUNCHER)
            installed = place_command(self.path("usr/bin/pricenets-eval"))
            found = self.path("usr/libexec/pricenets/pricenets-eval-launch")
            self.assertEqual(runner.find_launcher(self.path("usr/share/pricenets")), found)
            os.chmod(found, 0o644)  # no longer executable: not taken
            self.assertIsNone(runner.find_launcher(self.path("usr/share/pricenets")))
            self.assertTrue(os.path.isfile(installed))
        for what, args, preload, status, out, err in cases:
            with self.subTest(what):
                env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
                if preload is not None:
                    env["LD_PRELOAD"] = preload
                done = subprocess.run([PROGRAM_LAUNCHER] + args, env=env, stdin=subprocess.DEVNULL,
                                      capture_output=True)
                self.assertEqual((done.returncode, done.stdout.decode()), (status, out), done.stderr)
                if err is not None:  # (else ld.so's warning of the library it cannot find)
                    self.assertEqual(done.stderr.decode(), err)

    @unittest.skipUnless(HAS_PROGRAM_LAUNCHER, "no pricenets-eval-launch for this machine in the build")
    def test_the_launchers_server(self):
        # Requests as the command makes them; each program is a child of
        # this process, which waits for it.
        server = subprocess.Popen([PROGRAM_LAUNCHER, "--serve", str(os.getpid())], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        self.addCleanup(server.wait)
        self.addCleanup(server.stdout.close)
        self.addCleanup(server.stdin.close)
        folder = self.path("its-directory")
        os.mkdir(folder)
        show = ["/bin/sh", "sh", "-c", 'pwd -P; echo "${LD_PRELOAD-unset} $# $1"; read x || echo "no input"', "sh",
                "one argument"]
        not_elf = self.write("not-elf", b"\x7fELF not really\n")
        os.chmod(not_elf, 0o755)
        missing = self.path("missing")

        def ask(tag, limit, directory, program, argv, env, name="out"):
            out, err = self.path(name), self.path(name + ".err")
            fields = [str(tag), str(limit), directory, out, err, program, str(len(argv))] + argv + [str(len(env))] + env
            data = b"".join(f.encode() + b"\0" for f in fields)
            server.stdin.write(struct.pack("<I", len(data)) + data)
            server.stdin.flush()
            return out, err

        def answer():
            return struct.unpack("<Ii", server.stdout.read(8))

        def request(directory, program, argv, env):
            out, err = ask(7, 0, directory, program, argv, env)
            tag, pid = answer()
            self.assertEqual(tag, 7)
            if pid < 0:
                return pid, None, None
            status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
            return status, read_text(out), read_text(err)

        cases = [
            # what, directory, program and argv, environment, (status, out, err)
            ("in its directory, LD_PRELOAD given", folder, show, ["LD_PRELOAD=/nowhere/a.so"],
             (0, "%s\n/nowhere/a.so 1 one argument\nno input\n" % os.path.realpath(folder), None)),
            ("none given", folder, show, [], (0, "%s\nunset 1 one argument\nno input\n" % os.path.realpath(folder),
                                               "")),
            ("a directory it cannot change into", missing, show, [],
             (125, "", "pricenets-eval-launch: cannot change into %s: No such file or directory\n" % missing)),
            ("no such program", folder, [missing, "x"], [],
             (127, "", "pricenets-eval-launch: cannot execute %s: No such file or directory\n" % missing)),
            ("not an executable", folder, [not_elf, "x"], [],
             (126, "", "pricenets-eval-launch: cannot execute %s: Exec format error\n" % not_elf)),
        ]
        for what, directory, argv, env, want in cases:
            with self.subTest(what):
                got = request(directory, argv[0], argv[1:], env)
                if want[2] is None:  # (else ld.so's warning of the library it cannot find)
                    got = got[:2] + (None,)
                self.assertEqual(got, want)
        with self.subTest("requests that make no program"):
            # Not a number for a tag; too few fields; a negative limit.
            for data, tag in ((b"x\0\0", 0), (b"12\0" + b"\0" * 5, 12),
                              (b"5\0-1\0a\0b\0c\0/bin/true\0" b"1\0true\0" b"0\0", 5)):
                server.stdin.write(struct.pack("<I", len(data)) + data)
                server.stdin.flush()
                self.assertEqual(answer(), (tag, -errno.EINVAL))
        with self.subTest("one place: each started as the one before it ends, in order"):
            wait = ["/bin/sh", "sh", "-c", 'date +%s.%N; sleep 0.3; date +%s.%N']
            outs = [ask(tag, 1, folder, wait[0], wait[1:], [], name="slow-%d" % tag)[0] for tag in (1, 2, 3)]
            # Not limited: started at once, beside the one running.
            ask(4, 0, folder, "/bin/true", ["true"], [])
            answers = [answer() for _ in range(4)]
            self.assertEqual([tag for tag, _ in answers], [1, 4, 2, 3])
            for _, pid in answers:
                self.assertEqual(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), 0)
            times = [[float(t) for t in read_text(out).split()] for out in outs]
            self.assertTrue(all(times[k][0] >= times[k - 1][1] for k in (1, 2)), times)
        with self.subTest("the input ended: those waiting answered, not started"):
            ask(8, 1, folder, "/bin/sleep", ["sleep", "0.5"], [])
            ask(9, 1, folder, "/bin/sh", ["sh", "-c", "touch started"], [])
            server.stdin.close()
            tag, pid = answer()
            self.assertEqual(tag, 8)
            self.assertEqual(answer(), (9, -errno.ECANCELED))
            self.assertEqual(server.wait(timeout=10), 0)
            os.waitpid(pid, 0)
            self.assertFalse(os.path.exists(os.path.join(folder, "started")))
        with self.subTest("its parent not the one named"):
            done = subprocess.run([PROGRAM_LAUNCHER, "--serve", "1"], stdin=subprocess.DEVNULL, capture_output=True)
            self.assertEqual((done.returncode, done.stdout, done.stderr), (125, b"", b""))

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
        for launched, count in ((True, 1), (True, 3), (False, 1), (False, 3)):
            with self.subTest(files=count, program_launcher=launched):
                if not launched:
                    self.without_program_launcher()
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


class JsonInAnyLocale(unittest.TestCase):
    def test_ascii_json_and_the_same_name_in_the_text(self):
        # JSON is written in ASCII alone (\u escapes), so it is valid JSON
        # whatever the locale; the text names the file as the JSON does.
        ascii_locale = dict(os.environ, LC_ALL="C", PYTHONCOERCECLOCALE="0", PYTHONUTF8="0")
        utf8_locale = dict(os.environ, LC_ALL="C.UTF-8")
        cases = [
            # locale, the file's name (bytes), its name in the JSON and in the text
            ("C.UTF-8", utf8_locale, "café prices.csv".encode(), "café prices.csv"),
            ("ASCII", ascii_locale, "café prices.csv".encode(), "caf\\xc3\\xa9 prices.csv"),
            ("C.UTF-8", utf8_locale, b"caf\xe9 prices.csv", "caf\\xe9 prices.csv"),
            ("ASCII", ascii_locale, b"caf\xe9 prices.csv", "caf\\xe9 prices.csv"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for locale, env, name, shown in cases:
                with self.subTest(locale=locale, name=name):
                    path = os.path.join(os.fsencode(tmp), name)
                    shutil.copyfile(SAMPLE, path)
                    outputs = []
                    for json_option in (["--json"], []):
                        done = subprocess.run([sys.executable, LAUNCHER, "--report", DENSEBASE_REPORT, "densebase",
                                               name] + json_option, cwd=tmp, env=env, stdin=subprocess.DEVNULL,
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                        self.assertEqual((done.returncode, done.stderr), (0, b""))
                        outputs.append(done.stdout)
                    document = json.loads(outputs[0].decode("ascii"))
                    self.assertEqual(document["files"][0]["file"], shown)
                    first = outputs[1].decode("utf-8" if locale == "C.UTF-8" else "ascii").splitlines()[0]
                    self.assertEqual(first, "densebase on %s: 63 rows" % shown)
                    os.remove(path)
            with self.subTest("a finding quoting a field not in ASCII, in the ASCII locale"):
                odd = os.path.join(tmp, "odd.csv")
                with open(odd, "wb") as fh:
                    fh.write(read_text(SAMPLE).replace(",147.45,", ",\xe9147.45,", 1).encode("latin-1"))
                done = subprocess.run([sys.executable, LAUNCHER, "--json", "densebase", odd], env=ascii_locale,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual((done.returncode, done.stderr),
                                 (3, b"pricenets-eval: no verdict: the input looks misread\n"))
                findings = json.loads(done.stdout.decode("ascii"))["files"][0]["check"]["findings"]
                self.assertIn("such as \xe9147.45", findings[0]["text"])


class Outputs(unittest.TestCase):
    """--csv and --plot: a device, a FIFO or standard output written into,
    never renamed over; an input never written over; a name that cannot be
    written refused before any run."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.tmpdir = os.path.join(self.tmp, "tmpdir")
        os.mkdir(self.tmpdir)
        self.env = dict(os.environ, TMPDIR=self.tmpdir)
        shutil.copyfile(SAMPLE, self.path("sample.csv"))
        # A stand-in densebase that says it ran and prints the saved report.
        self.command = place_command(self.path("bin/pricenets-eval"))
        self.ran = self.path("ran")
        write_program(self.path("bin/densebase"), ': > "%s"\ncat "%s"' % (self.ran, DENSEBASE_REPORT))

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def run_command(self, args, stdout=subprocess.PIPE, **more):
        done = subprocess.run([self.command] + args, cwd=self.tmp, env=self.env, stdin=subprocess.DEVNULL,
                              stdout=stdout, stderr=subprocess.PIPE, timeout=120, **more)
        return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")

    def assert_kept(self, before):
        for name, state in before.items():
            self.assertEqual(file_state(name), state, name)
        self.assertEqual(os.listdir(self.tmpdir), [], "left in the temporary directory")

    def test_special_targets_are_written_into(self):
        fifo = self.path("fifo.csv")
        os.mkfifo(fifo)
        cases = [
            # what, --csv, the CSV on standard output (None: the text report)
            ("-", "-", SAMPLE_CSV),
            ("/dev/stdout", "/dev/stdout", SAMPLE_CSV),
            ("/dev/null", "/dev/null", None),
            ("a FIFO with its reader", fifo, None),
        ]
        if IS_ROOT:
            os.mknod(self.path("null.csv"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
            cases.append(("a device of its own", self.path("null.csv"), None))
        names = ["/dev/null", "/dev/stdout", fifo, self.path("sample.csv")] + [c[1] for c in cases[4:]]
        for what, target, on_stdout in cases:
            with self.subTest(what):
                before = {name: file_state(name) for name in names}
                reader = FifoReader(fifo).begin() if target == fifo else None
                status, out, err = self.run_command(["--report", DENSEBASE_REPORT, "densebase", "sample.csv",
                                                     "--csv", target])
                self.assertEqual((status, err), (0, ""))
                if on_stdout is not None:
                    self.assertEqual(out, on_stdout)
                else:
                    self.assertTrue(out.startswith(b"densebase on sample.csv: 63 rows\n"), out)
                    self.assertTrue(out.endswith(("\nTable written to %s\n" % target).encode()), out)
                if reader is not None:
                    reader.join(30)
                    self.assertEqual(reader.data, SAMPLE_CSV)
                self.assert_kept(before)
        for what, target in (("a FIFO with its reader", fifo), ("a device of its own", self.path("null.csv"))):
            if not HAS_GNUPLOT or not os.path.exists(target):
                continue
            with self.subTest("--plot into " + what):
                png = self.path("picture.png")
                os.rename(target, png)
                before = {name: file_state(name) for name in names if name != target}
                before[png] = file_state(png)
                reader = FifoReader(png).begin() if target == fifo else None
                status, out, err = self.run_command(["--report", DENSEBASE_REPORT, "densebase", "sample.csv",
                                                     "--plot", png])
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(out.endswith(("\nPlot written to %s\n" % png).encode()), out)
                if reader is not None:
                    reader.join(60)
                    got = self.path("got.png")
                    with open(got, "wb") as fh:
                        fh.write(reader.data)
                    self.assertEqual(png_size(got), (1200, 800))
                    os.remove(got)
                self.assert_kept(before)
                os.rename(png, target)
        with self.subTest("/dev/stdout with standard output a file"):
            before = {name: file_state(name) for name in names}
            with open(self.path("out.txt"), "wb") as out:
                status, _, err = self.run_command(["--report", DENSEBASE_REPORT, "densebase", "sample.csv", "--csv",
                                                   "/dev/stdout"], stdout=out)
            self.assertEqual((status, err), (0, ""))
            with open(self.path("out.txt"), "rb") as fh:
                self.assertEqual(fh.read(), SAMPLE_CSV)
            self.assert_kept(before)

    def test_targets_refused_before_any_run(self):
        os.mkfifo(self.path("fifo.csv"))
        os.link(self.path("sample.csv"), self.path("hard.csv"))
        os.symlink(self.path("sample.csv"), self.path("soft.csv"))
        shutil.copyfile(SAMPLE, self.path("in.png"))
        shutil.copyfile(SAMPLE, self.path("other.csv"))
        with open(self.path("old.png"), "wb") as fh:
            fh.write(b"an old picture")
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(self.path("sock.csv"))
        plot = ["--plot", "x.png"] if HAS_GNUPLOT else []
        log = open(self.path("log.txt"), "wb")
        self.addCleanup(log.close)
        cases = [
            # what, arguments, words
            ("--csv an input", ["densebase", "other.csv", "sample.csv", "--csv", "sample.csv"],
             "--csv sample.csv is the input sample.csv: pricenets-eval never writes over an input"),
            ("--csv a hard link of an input", ["densebase", "sample.csv", "--csv", "hard.csv"],
             "--csv hard.csv is the input sample.csv"),
            ("--csv a symbolic link to an input", ["densebase", "sample.csv", "--csv", "soft.csv"],
             "--csv soft.csv is the input sample.csv"),
            ("--csv the input by another name", ["densebase", "sample.csv", "--csv", "./bin/../sample.csv"],
             "--csv ./bin/../sample.csv is the input sample.csv"),
            ("--plot the input", ["densebase", "in.png", "--plot", "in.png"], "--plot in.png is the input in.png"),
            ("--csv the saved report", ["--report", self.path("report.out"), "densebase", "sample.csv", "--csv",
                                        self.path("report.out")], "is the input %s" % self.path("report.out")),
            ("--csv and --plot one new name", ["densebase", "sample.csv", "--plot", "new.png", "--csv", "./new.png"],
             "--csv ./new.png is the same file as --plot new.png"),
            ("--csv and --plot one old file", ["densebase", "sample.csv", "--plot", "old.png", "--csv", "old.png"],
             "--csv old.png is the same file as --plot old.png"),
            ("--csv a socket", ["densebase", "sample.csv", "--csv", "sock.csv"],
             "cannot write to sock.csv: it is a socket"),
            ("--csv /dev/fd/N, a file", ["densebase", "sample.csv", "--csv", "/dev/fd/%d" % log.fileno()],
             "cannot write to /dev/fd/%d: a link of the system's to a file; name the file itself" % log.fileno()),
            ("--csv standard output with --json", ["--json", "densebase", "sample.csv", "--csv", "/dev/stdout"],
             "--csv /dev/stdout and --json both go to standard output"),
            ("a name too long", ["densebase", "sample.csv", "--csv", "x" * 300 + ".csv"] + plot,
             "cannot write to %s: File name too long" % ("x" * 300 + ".csv")),
            ("a name in no directory", ["densebase", "sample.csv", "--csv", "gone/t.csv"],
             "cannot write to gone/t.csv: no such directory"),
        ]
        shutil.copyfile(DENSEBASE_REPORT, self.path("report.out"))
        names = [self.path(n) for n in ("sample.csv", "hard.csv", "soft.csv", "in.png", "other.csv", "old.png",
                                        "fifo.csv", "report.out", "sock.csv", "log.txt")]
        names += ["/dev/stdout", "/dev/stderr"]
        for what, args, words in cases:
            with self.subTest(what):
                before = {name: file_state(name) for name in names}
                listed = sorted(os.listdir(self.tmp))
                status, out, err = self.run_command(args, pass_fds=(log.fileno(),))
                self.assertEqual((status, out), (2, b""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("pricenets-eval: "), err)
                self.assertIn(words, err)
                self.assertFalse(os.path.exists(self.ran), "the program ran")
                self.assert_kept(before)
                self.assertEqual(sorted(os.listdir(self.tmp)), listed)
        with self.subTest("--plot standard output"):
            before = {name: file_state(name) for name in names}
            with open(self.path("out.png"), "wb") as out:
                status, _, err = self.run_command(["densebase", "sample.csv", "--plot", "out.png"], stdout=out)
            self.assertEqual((status, err), (2, "pricenets-eval: cannot draw out.png: it is standard output, "
                                                "where the report goes\n"))
            self.assertEqual(os.path.getsize(self.path("out.png")), 0)
            self.assertFalse(os.path.exists(self.ran), "the program ran")
            self.assert_kept(before)
        with self.subTest("a FIFO nobody reads: refused when it is written"):
            before = {name: file_state(name) for name in names}
            status, out, err = self.run_command(["densebase", "sample.csv", "--csv", "fifo.csv"])
            self.assertEqual((status, out), (2, b""), err)
            self.assertEqual(err, "pricenets-eval: cannot write fifo.csv: nothing reads the FIFO\n")
            self.assert_kept(before)

    def test_one_input_writes_the_one_row_table(self):
        status, out, err = self.run_command(["--report", DENSEBASE_REPORT, "densebase", "sample.csv", "--csv",
                                             "t.csv"])
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.endswith(b"\nTable written to t.csv\n"), out)
        with open(self.path("t.csv"), "rb") as fh:
            self.assertEqual(fh.read(), SAMPLE_CSV)

    def test_a_working_directory_gone(self):
        gone = self.path("gone")
        os.mkdir(gone)
        shutil.copyfile(SAMPLE, os.path.join(gone, "sample.csv"))
        cases = [
            # arguments, words
            (["densebase", "sample.csv"], "the working directory is gone"),
            (["densebase", SAMPLE, "--csv", "t.csv"], "the working directory is gone"),
            (["--report", "report.out", "densebase", SAMPLE], "the working directory is gone"),
        ]
        # The command finds its package beside it, whatever this process's
        # PYTHONPATH (which may be relative: gone with the directory).
        env = {k: v for k, v in self.env.items() if k != "PYTHONPATH"}
        for args, words in cases:
            with self.subTest(args=args):
                os.makedirs(gone, exist_ok=True)
                done = subprocess.run(["sh", "-c", 'cd "$1" && rmdir "$1" 2>/dev/null; rm -rf "$1"; shift; exec "$@"',
                                       "sh", gone, self.command] + args, env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
                err = done.stderr.decode()
                self.assertEqual((done.returncode, done.stdout), (2, b""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("pricenets-eval: ") and words in err, err)
                self.assertFalse(os.path.exists(self.ran), "the program ran")
                self.assertEqual(os.listdir(self.tmpdir), [])


class FewerThreads(unittest.TestCase):
    """The command in this process where the system gives fewer threads
    than --jobs (a process limit, which does not bind root, stood for by a
    Thread.start that fails past a count): fewer run at once, or all in the
    main thread, and every file is evaluated."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.command = place_command(os.path.join(self.tmp, "bin", "pricenets-eval"))
        write_program(os.path.join(self.tmp, "bin", "densebase"), 'cat "%s"' % DENSEBASE_REPORT)
        self.names = []
        for k in range(3):
            self.names.append(os.path.join(self.tmp, "in-%d.csv" % k))
            shutil.copyfile(SAMPLE, self.names[-1])

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_every_file_evaluated(self):
        real_start = threading.Thread.start
        fifo = os.path.join(self.tmp, "fifo.csv")
        os.mkfifo(fifo)
        row = r"^%s +[0-9]+ +63 +0\.876262 +same-day midpoint \(H\+L\)/2 +1\.298085 +0\.5443 +beats +in-sample$"
        for allowed in (0, 1, 2, 100):
            for args, status, want in [
                (["--jobs", "3", "densebase"] + self.names, 0, None),
                (["densebase", fifo], 2, "pricenets-eval: cannot read %s: no thread to read it in "
                                         "(a process limit?)\n" % fifo),
            ]:
                if want is not None and allowed:
                    continue
                with self.subTest(threads=allowed, args=args):
                    started = []

                    def start(thread):
                        if len(started) >= allowed:
                            raise RuntimeError("can't start new thread")
                        started.append(thread)
                        real_start(thread)
                    out, err = io.StringIO(), io.StringIO()
                    with mock.patch.object(threading.Thread, "start", start), \
                            mock.patch.object(runner, "faketime_library", lambda: None), \
                            contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                        got = cli.main(args, self.command)
                    self.assertEqual((got, err.getvalue()), (status, want or ""))
                    if want is None:
                        lines = out.getvalue().splitlines()
                        for k, name in enumerate(self.names):
                            self.assertRegex(lines[1 + k], row % name)
                    self.assertLessEqual(len(started), allowed)

    def test_a_program_the_system_cannot_start(self):
        # No process to be had for the second file's program: that row
        # fails with the reason, the others are evaluated.
        real_start = runner._start

        def start(argv, *args):
            if any(a.endswith(os.path.join("run-1", "run")) for a in argv):
                raise BlockingIOError(11, "Resource temporarily unavailable")
            return real_start(argv, *args)
        out, err = io.StringIO(), io.StringIO()
        with mock.patch.object(runner, "_start", start), \
                mock.patch.object(runner, "faketime_library", lambda: None), \
                contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            got = cli.main(["--jobs", "3", "densebase"] + self.names, self.command)
        self.assertEqual((got, err.getvalue()), (1, ""))
        lines = out.getvalue().splitlines()
        self.assertRegex(lines[2], r"^%s +[0-9]+ +63 +- +- +- +- +failed +" % self.names[1])
        for k in (0, 2):
            self.assertRegex(lines[1 + k], r"^%s +[0-9]+ +63 +0\.876262 .* beats +in-sample$" % self.names[k])
        self.assertIn("%s: cannot run %s: Resource temporarily unavailable"
                      % (self.names[1], os.path.join(self.tmp, "bin", "densebase")), " ".join(out.getvalue().split()))


class CheckedAsItRuns(unittest.TestCase):
    """One file's program starts as the file is checked: a run that ends
    first waits for the check, and a file that looks misread ends its run
    at once."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.command = place_command(os.path.join(self.tmp, "bin", "pricenets-eval"))
        self.pids = os.path.join(self.tmp, "pids")

    def main(self, program, args, check_delay):
        write_program(os.path.join(self.tmp, "bin", "densebase"), 'echo $$ >> "%s"\n%s' % (self.pids, program))
        real_check = input_module.check_input

        def slow_check(*a):
            time.sleep(check_delay)
            return real_check(*a)
        out, err = io.StringIO(), io.StringIO()
        with mock.patch.object(input_module, "check_input", slow_check), \
                mock.patch.object(runner, "faketime_library", lambda: None), \
                contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = cli.main(args, self.command)
        return status, out.getvalue(), err.getvalue()

    def test_a_run_done_before_its_check(self):
        status, out, err = self.main('cat "%s"' % DENSEBASE_REPORT, ["densebase", SAMPLE], 0.5)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("densebase (the trained network)      147.2602", out)

    def test_a_misread_file_ends_its_run(self):
        misread = os.path.join(self.tmp, "misread.csv")
        with open(misread, "w") as fh:
            fh.write("Date,Symbol,Open,High,Low,Close,Volume\n" +
                     "".join("2024-01-%02d,X,10,9,11,10,100\n" % d for d in range(1, 29)))
        start = time.monotonic()
        status, out, err = self.main("exec sleep 60", ["densebase", misread], 0.5)
        self.assertLess(time.monotonic() - start, 30)
        self.assertEqual((status, err), (3, "pricenets-eval: no verdict: the input looks misread\n"))
        self.assertIn("error: ", out)
        with open(self.pids) as fh:
            pid = int(fh.read().split()[0])
        with self.assertRaises(ProcessLookupError):  # ended and waited for
            os.kill(pid, 0)


@unittest.skipUnless(HAS_PROGRAM_LAUNCHER and hasattr(os, "sched_getaffinity") and len(os.sched_getaffinity(0)) > 1,
                     "needs the build's pricenets-eval-launch and two processors")
class OneProcessorForTheCommand(unittest.TestCase):
    """While a pool of programs runs, the command's threads keep to one
    processor; the programs (started by the launcher's server, or by a
    thread that falls back to starting them itself) keep every processor
    the command may use, and so does the command after the runs."""

    def test_the_programs_keep_every_processor(self):
        with tempfile.TemporaryDirectory() as tmp:
            command = place_command(os.path.join(tmp, "bin", "pricenets-eval"))
            seen = os.path.join(tmp, "seen")
            write_program(os.path.join(tmp, "bin", "densebase"),
                          'grep Cpus_allowed_list /proc/self/status >> "%s"\ncat "%s"' % (seen, DENSEBASE_REPORT))
            names = []
            for k in range(4):
                names.append(os.path.join(tmp, "in-%d.csv" % k))
                shutil.copyfile(SAMPLE, names[-1])
            before = os.sched_getaffinity(0)
            threads = []
            real_start = runner._start

            def start(argv, *args):
                threads.append(os.sched_getaffinity(0))
                if len(threads) == 2:  # the server gone: this thread starts the rest itself
                    runner.stop_serving()
                return real_start(argv, *args)
            out = io.StringIO()
            with mock.patch.object(runner, "_start", start), \
                    mock.patch.object(runner, "faketime_library", lambda: None), contextlib.redirect_stdout(out):
                self.assertEqual(cli.main(["--jobs", "2", "densebase"] + names, command), 0)
            self.assertEqual(os.sched_getaffinity(0), before)
            self.assertEqual(len(threads[0]), 1)  # the first start, in a thread keeping to one
            with open(seen) as fh:
                lines = fh.read().splitlines()
            self.assertEqual(len(lines), 4)
            with open("/proc/self/status") as fh:
                mine = [line.strip() for line in fh if line.startswith("Cpus_allowed_list")][0]
            self.assertEqual([" ".join(line.split()) for line in lines], [" ".join(mine.split())] * 4)


class AtMostJobsAtOnce(unittest.TestCase):
    """--jobs programs run at once, never more: started by the launcher's
    server as others end, or by the command's threads once the server is
    gone (it stops after the third start here)."""

    def test_the_places_are_kept(self):
        with tempfile.TemporaryDirectory() as tmp:
            command = place_command(os.path.join(tmp, "bin", "pricenets-eval"))
            spans = os.path.join(tmp, "spans")
            write_program(os.path.join(tmp, "bin", "densebase"),
                          'echo "+ $(date +%%s.%%N)" >> "%s"\nsleep 0.2\ncat "%s"\necho "- $(date +%%s.%%N)" >> "%s"'
                          % (spans, DENSEBASE_REPORT, spans))
            names = []
            for k in range(7):
                names.append(os.path.join(tmp, "in-%d.csv" % k))
                shutil.copyfile(SAMPLE, names[-1])
            real_start = runner._start
            starts = []

            def start(argv, *args):
                starts.append(argv)
                if len(starts) == 4 and gone:
                    runner.stop_serving()
                return real_start(argv, *args)
            for gone in (False, True):
                with self.subTest(server_gone=gone):
                    if os.path.exists(spans):
                        os.unlink(spans)
                    del starts[:]
                    out = io.StringIO()
                    with mock.patch.object(runner, "_start", start), \
                            mock.patch.object(runner, "faketime_library", lambda: None), \
                            contextlib.redirect_stdout(out):
                        self.assertEqual(cli.main(["--jobs", "3", "densebase"] + names, command), 0)
                    with open(spans) as fh:
                        marks = sorted((float(t), 1 if sign == "+" else -1) for sign, t in map(str.split, fh))
                    running = [sum(step for _, step in marks[:k + 1]) for k in range(len(marks))]
                    self.assertEqual((len(marks), max(running)), (14, 3))


class SignalWhileStarting(unittest.TestCase):
    """The command in this process, signalled just as it has started a
    program and before it has taken note of it."""

    def test_the_program_started_is_ended(self):
        with tempfile.TemporaryDirectory() as tmp:
            command = place_command(os.path.join(tmp, "bin", "pricenets-eval"))
            write_program(os.path.join(tmp, "bin", "densebase"), "exec sleep 60")
            started = []
            real_start = runner._start

            def start_then_signal(argv, *args):
                child = real_start(argv, *args)
                # The program, not a helper like dpkg or the clock's probe.
                if any(os.path.basename(a) == "densebase" for a in argv):
                    started.append(child.pid)
                    os.kill(os.getpid(), signal.SIGHUP)  # its handler runs here, in this thread
                return child

            out, err = io.StringIO(), io.StringIO()
            with mock.patch.object(runner, "_start", start_then_signal), \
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
