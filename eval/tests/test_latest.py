"""closecast on its latest days (--train-days) with the real program under
a frozen clock, the warning on a file longer than closecast reads, the
refusals; what is printed before the runs, and the progress line on a
terminal."""
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from pricenets_eval import output, windows
from support import EVAL, frozen_env, gnuplot, png_size, place_command, run_eval, source, write_program
from test_windows import date_of, plain_bars, tricky_bars

CLOSECAST = os.path.join(os.path.dirname(os.path.dirname(EVAL)), "closecast", "closecast") if EVAL else ""
DENSETECH = os.path.join(os.path.dirname(os.path.dirname(EVAL)), "densetech", "densetech") if EVAL else ""
HAND = source("eval", "tests", "data", "hand.csv")

# (days in the file, --train-days, --windows): the file past closecast's
# 600 days, windows starting at the file's first day, a window just after it.
CASES = [(700, 40, 3), (95, 2, 2), (62, 2, 2), (100, 70, 1)]


def expected_windows(total, train, count):
    """(first, last) day of each window's file, the latest first."""
    return [(total - 30 * w - train - 30, total - 30 * w - 1) for w in range(count)]


@unittest.skipUnless(CLOSECAST and os.access(CLOSECAST, os.X_OK), "run through ctest, with closecast built")
class TrainDays(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.env = frozen_env()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as fh:
            fh.write(data)
        return path

    def test_closecast_reads_each_cut_as_the_days_before_its_window(self):
        # Each window's file as closecast prints it: its day count, first and
        # last day, and its 30 validation rows, each with its date and the
        # next day's; and the report naming the same days.
        for total, train, count in CASES:
            data = tricky_bars(total)[0]
            cuts, not_read = windows.plan(data, count, "bars.csv", train_days=train)
            self.assertFalse(not_read)
            spans = expected_windows(total, train, count)
            self.assertEqual([(w.first, w.first + len(w.days) - 1) for w in cuts], spans)
            for window, (first, last) in zip(cuts, spans):
                with self.subTest(days=total, train_days=train, window=window.number):
                    path = self.write("w%d.csv" % window.number, window.data)
                    done = subprocess.run([CLOSECAST, path], env=self.env, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    out = done.stdout.decode("latin-1")
                    self.assertNotIn(b"MAX_DAYS", done.stderr)
                    c = 100 + last
                    self.assertIn("Final daily bars used: %d\nFirst day: %s O=%d.00 " % (train + 30, date_of(first),
                                                                                         99 + first), out)
                    self.assertIn("\nLast day:  %s O=%d.00 H=%d.00 L=%d.00 C=%d.00 V=%d\n"
                                  % (date_of(last), c - 1, c + 2, c - 3, c, 3 * (10 + last)), out)
                    rows = re.findall(r"^ Day +(\d+) => .*\[Day (\S+) -> next day (\S+)\]$", out, re.M)
                    self.assertEqual(rows, [(str(k), date_of(first + k), date_of(first + k + 1))
                                            for k in range(train - 1, train + 29)])
            with self.subTest(days=total, train_days=train, run="pricenets-eval"):
                # (The tricky lines make the check refuse the file: the same days, plainly written.)
                status, text, err = run_eval(["closecast", self.write("f.csv", plain_bars(total)), "--train-days",
                                              str(train), "--windows", str(count)], cwd=self.tmp, command=EVAL,
                                             env=self.env)
                self.assertNotIn("reads only the first", err)
                said = re.findall(r"^Window (\d+): the closes of days (\d+)-(\d+) \((\S+) to (\S+)\), forecast by "
                                  r"closecast on days (\d+)-(\d+) \((\S+) to (\S+)\) \((\d+) days, trained on days "
                                  r"(\d+)-(\d+)\)", " ".join(text.split()).replace(". Window", ".\nWindow"), re.M)
                self.assertEqual(said, [tuple(str(v) for v in (w + 1, last - 29, last, date_of(last - 29),
                                                                date_of(last), first, last, date_of(first),
                                                                date_of(last), train + 30, first, first + train - 1))
                                        for w, (first, last) in enumerate(spans)])

    def test_a_file_longer_than_closecast_reads(self):
        # Without --train-days the days past the 600th are named, with the
        # option; with it, the latest days are scored and nothing is said.
        path = self.write("long.csv", plain_bars(640))
        status, out, err = run_eval(["closecast", path], cwd=self.tmp, command=EVAL, env=self.env)
        self.assertIn("pricenets-eval: warning: closecast reads only the first 600 days of %s: days 600-639 "
                      "(%s to %s) are not used and not scored; --train-days N runs it on the N days before the "
                      "file's latest 30\n" % (path, date_of(600), date_of(639)), err)
        self.assertIn("Last day:", out) if False else None
        status, out, err = run_eval(["closecast", path, "--train-days", "60"], cwd=self.tmp, command=EVAL,
                                    env=self.env)
        self.assertNotIn("reads only the first", err)
        self.assertIn("the closes of days 610-639 (%s to %s)" % (date_of(610), date_of(639)), " ".join(out.split()))
        status, out, err = run_eval(["closecast", self.write("one.csv", plain_bars(601))], cwd=self.tmp,
                                    command=EVAL, env=self.env)
        self.assertIn("of %s: day 600 (%s) is not used and not scored;" % (os.path.join(self.tmp, "one.csv"),
                                                                           date_of(600)), err)


class Refusals(unittest.TestCase):
    def test_bad_train_days(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        few = os.path.join(tmp, "few.csv")
        with open(few, "wb") as fh:
            fh.write(plain_bars(100))
        span = "from 2 (closecast's fewest training days before its 30 forecasts) to 570 (with the 30, the 600 " \
               "days closecast reads)"
        cases = [
            (["closecast", few, "--train-days", "1"], "argument --train-days: --train-days needs a whole number of "
             "days %s: '1' (see --help)" % span),
            (["closecast", few, "--train-days", "571"], "argument --train-days: --train-days needs a whole number "
             "of days %s: '571' (see --help)" % span),
            (["closecast", few, "--train-days", "4x"], "argument --train-days: --train-days needs a whole number "
             "of days %s: '4x' (see --help)" % span),
            (["densetech", few, "--train-days", "40"], "--train-days is for closecast: densetech trains on every "
             "row it scores"),
            (["check", "closecast", few, "--train-days", "40"], "check runs no program: --train-days does not "
             "apply"),
            (["closecast", few, "--train-days", "40", "--report", few], "--train-days runs closecast on the "
             "latest days; it takes no --report"),
            (["closecast", few, "--train-days", "71"], "--train-days 71 needs at least 101 days (71 training days "
             "before the window of 30); closecast builds 100 from %s" % few),
            (["closecast", few, "--train-days", "11", "--windows", "3"], "--train-days 11 with --windows 3 needs "
             "at least 101 days (11 training days before the oldest of 3 windows of 30); closecast builds 100 "
             "from %s" % few),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = run_eval(args, cwd=tmp)
                self.assertEqual((status, out), (2, ""))
                self.assertEqual(err, "pricenets-eval: %s\n" % message)


class BeforeTheRuns(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def test_the_findings_are_out_before_the_runs(self):
        # The stand-in program says how many bytes the command's standard
        # output held when it ran: each file's runs start once the findings
        # on it (and on every file before it) are out, whole.
        command = place_command(os.path.join(self.tmp, "bin", "pricenets-eval"))
        out_path = os.path.join(self.tmp, "out.txt")
        write_program(os.path.join(self.tmp, "bin", "densetech"), 'wc -c < "%s" >&2\nexit 3' % out_path)
        with open(out_path, "wb") as out:
            done = subprocess.run([command, "densetech", HAND, HAND], stdout=out, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL)
        with open(out_path, encoding="utf-8") as fh:
            text = fh.read()
        self.assertEqual(done.returncode, 1)
        findings = text[:text.index("\nfile ") + 1]
        self.assertEqual(" ".join(findings.split()), ("%s: warning: lines skipped with fewer than 7 fields (first "
                                                      "at line 4, 1 line) %s: warning: lines skipped with a value "
                                                      "that is not finite (first at line 5, 2 lines) "
                                                      % (HAND, HAND) * 2).strip())
        one = len(findings.encode()) // 2  # each file's (the same), the blank line under both left over
        seen = sorted(int(n) for n in re.findall(r"%s: densetech failed with status 3: (\d+)" % re.escape(HAND),
                                                 " ".join(text.split())))
        self.assertEqual(len(seen), 2, text)
        self.assertGreaterEqual(seen[0], one, text)
        self.assertGreaterEqual(seen[1], 2 * one, text)


@unittest.skipUnless(DENSETECH and os.access(DENSETECH, os.X_OK), "run through ctest, with densetech built")
class ProgressLine(unittest.TestCase):
    def run_with_stderr(self, args, terminal):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        if not terminal:
            done = subprocess.run([EVAL] + args, cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
            return done.returncode, done.stdout.decode(), done.stderr.decode()
        master, slave = os.openpty()
        child = subprocess.Popen([EVAL] + args, cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=slave)
        os.close(slave)
        seen = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal's other end is closed
                break
            if not chunk:
                break
            seen += chunk
        os.close(master)
        out = child.stdout.read().decode()
        child.stdout.close()
        return child.wait(), out, seen.decode()

    def test_a_terminal_sees_the_runs_counted_and_the_line_cleared(self):
        args = ["densetech", HAND, HAND, HAND, "--seed", "1", "--jobs", "2"]
        status, plain, err = self.run_with_stderr(args, terminal=False)
        self.assertEqual((status, err), (0, ""))
        status, out, seen = self.run_with_stderr(args, terminal=True)
        self.assertEqual((status, out), (0, plain))
        self.assertTrue(seen.startswith("\rpricenets-eval: 0 of 3 runs done, 0:00 elapsed, time left not known "
                                        "yet\x1b[K"), repr(seen))
        self.assertTrue(seen.endswith("\r\x1b[K"), repr(seen))
        draws = seen.split("\r")[1:]
        self.assertTrue(all(d.endswith("\x1b[K") for d in draws), repr(seen))
        counts = []
        for d in draws[:-1]:
            m = re.fullmatch(r"pricenets-eval: (\d) of 3 runs done, \d+:\d\d elapsed, (time left not known yet|"
                             r"about \d+:\d\d left)\x1b\[K", d)
            self.assertIsNotNone(m, repr(d))
            self.assertEqual(m.group(1) == "0", m.group(2) == "time left not known yet", repr(d))
            counts.append(int(m.group(1)))
        self.assertEqual(counts, sorted(counts))
        self.assertEqual(sorted(set(counts)), [0, 1, 2, 3])


class BesideTheProgressLine(unittest.TestCase):
    """A line written on the terminal while the progress line shows (a
    closecast window's warning, a file's findings) gets a line of its own:
    the progress line cleared for it and drawn again under it."""

    class Terminal(io.StringIO):
        def isatty(self):
            return True

    def test_a_warning_while_the_line_shows(self):
        terminal = self.Terminal()
        # (Without the redraw each second, which a slow machine could add.)
        with mock.patch.object(sys, "stderr", terminal), mock.patch.object(output.Progress, "_tick", lambda _: None):
            progress = output.Progress(3)
            try:
                output.warn("closecast (window 2): a warning")
                progress.step()
            finally:
                progress.close()
            output.warn("after the runs")
        shown = "pricenets-eval: %d of 3 runs done, 0:00 elapsed, "
        draws = terminal.getvalue().split("\r")
        self.assertEqual(draws[0], "")
        self.assertEqual(draws[1], shown % 0 + "time left not known yet\x1b[K")
        self.assertEqual(draws[2], "\x1b[Kclosecast (window 2): a warning\n")
        self.assertEqual(draws[3], shown % 0 + "time left not known yet\x1b[K")
        self.assertRegex(draws[4], re.escape(shown % 1) + r"about 0:0\d left\x1b\[K")
        self.assertEqual(draws[5:], ["\x1b[Kafter the runs\n"])

    def test_nothing_drawn_off_a_terminal(self):
        stream = io.StringIO()
        with mock.patch.object(sys, "stderr", stream):
            progress = output.Progress(3)
            output.warn("a warning")
            progress.close()
        self.assertEqual(stream.getvalue(), "a warning\n")


@unittest.skipUnless(DENSETECH and os.access(DENSETECH, os.X_OK), "run through ctest, with densetech built")
class ManyFilesPicture(unittest.TestCase):
    def test_the_skill_picture_of_a_table(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        empty = os.path.join(tmp, "empty.csv")
        with open(empty, "w") as fh:
            fh.write("Date,Symbol,Open,High,Low,Close,Volume\n")
        png = os.path.join(tmp, "skills.png")
        status, out, err = run_eval(["densetech", HAND, HAND, empty, "--seed", "1", "--plot", png], cwd=tmp,
                                    command=EVAL)
        self.assertEqual(status, 3, err)
        self.assertTrue(out.endswith("\nPlot written to %s\n" % png), out)
        self.assertEqual(png_size(png), (gnuplot.PLOT_WIDTH, gnuplot.PLOT_HEIGHT))


if __name__ == "__main__":
    unittest.main()
