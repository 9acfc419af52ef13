"""The check: each layout people have, read by the program's own rules, and
the finding it must give (or the errors it must not give); the check as a
command and before an evaluation."""
import datetime
import json
import os
import tempfile
import unittest

from support import check, read_text, run_eval, source

SAMPLE = source("data", "3_month_testing_data.csv")
BARS = source("data", "5min_sample.csv")


def sample_rows(count=30):
    """The first rows of the bundled daily sample, as field lists."""
    lines = read_text(SAMPLE).splitlines()[1:count + 1]
    return [line.split(",") for line in lines]


def daily(header, rows, fmt):
    return header + "\n" + "".join(fmt(r) + "\n" for r in rows)


def dense_layouts():
    rows = sample_rows()
    two = "Date,Symbol,Open,High,Low,Close,Volume"
    return [
        # name, file text, level of the finding ("error", "warning" or None:
        # no finding at all), words the finding holds
        ("the two leading fields the programs skip", daily(two, rows, ",".join), None, ""),
        ("Date,Open,High,Low,Close,Adj Close,Volume",
         daily("Date,Open,High,Low,Close,Adj Close,Volume", rows,
               lambda r: ",".join([r[0]] + r[2:6] + ["%.2f" % (float(r[5]) * 0.98), r[6]])),
         "error", "the header puts Open in field 2, High in field 3, Low in field 4, Close in field 5"),
        ("quoted fields", daily(two, rows, lambda r: ",".join(r[:2] + ['"%s"' % f for f in r[2:]])),
         "error", 'quoted fields such as "148.83"'),
        ("a dollar sign", daily(two, rows, lambda r: ",".join(r[:2] + ["$" + f for f in r[2:6]] + r[6:])),
         "error", "Open holds no number, read as 0, such as $148.83"),
        ("NA for a volume", daily(two, rows[:3] + [rows[3][:6] + ["NA"]] + rows[4:], ",".join),
         "error", "Volume holds no number, read as 0, such as NA (first at line 5, 1 row)"),
        ("an empty field", daily(two, rows[:2] + [rows[2][:3] + [""] + rows[2][4:]] + rows[3:], ",".join),
         "warning", "lines skipped with fewer than 7 fields (first at line 4, 1 line)"),
        ("semicolons", daily(two.replace(",", ";"), rows, ";".join), "error", "no row kept"),
        ("a header only", two + "\n", "error", "no row kept"),
        ("no header: the first row is taken for one", daily(",".join(rows[0]), rows[1:], ",".join),
         "warning", "line 1 is skipped as the header, but it reads as a row"),
        ("High below Low", daily(two, rows[:5] + [rows[5][:3] + [rows[5][4], rows[5][3]] + rows[5][5:]], ",".join),
         "error", "High is below Low (first at line 7, 1 row)"),
        ("a volume of 1e308", daily(two, rows[:4] + [rows[4][:6] + ["1e308"]] + rows[5:], ",".join),
         "error", "Volume is so large that the normaliser's sum of squares overflows"),
        ("a date going backwards", daily(two, rows[:3] + [rows[5], rows[3], rows[4]] + rows[6:], ",".join),
         "warning", "dates go backwards (first at line 6, 1 row)"),
    ]


def bars(stamps, header=True):
    lines = ["Timestamp,Open,High,Low,Close,Volume"] if header else []
    lines += ["%s,10,11,9,%.3f,100" % (s, 10 + 0.001 * k) for k, s in enumerate(stamps)]
    return "\n".join(lines) + "\n"


def closecast_layouts():
    start = datetime.datetime(1990, 12, 3, 9, 30)
    days = [start + datetime.timedelta(days=d) for d in range(100)]
    us = ["%d/%d/%d %d:%02d" % (t.month, t.day, t.year, h, m) for t in days for h, m in ((9, 30), (10, 0), (15, 55))]
    bom_text = read_text(BARS).encode("latin-1")
    return [
        ("the bundled five-minute bars", read_text(BARS), None, ""),
        ("Unix seconds", bars(["%d" % (1704205800 + 60 * k) for k in range(390)]),
         "error", "the first 10 characters of the timestamps are not a date but a time in seconds, such as "
         "1704205800"),
        ("Jan 2 2024, a day a line", bars(["%s %d 2024" % (month, day) for month in
                                           ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov")
                                           for day in range(1, 10)]), None, ""),
        ("a timestamp of words", bars(["day %d" % d for d in range(40)]), "warning",
         "the first 10 characters of the timestamps are not a date, such as day 0"),
        ("12/7/1990 9:30", bars(us), "error", "so one date gives several days: 127 days from 100 dates"),
        ("a byte-order mark before the header", (b"\xef\xbb\xbf" + bom_text).decode("latin-1"), None, ""),
        ("a byte-order mark and no header",
         (b"\xef\xbb\xbf" + bom_text[bom_text.index(b"\n") + 1:]).decode("latin-1"),
         "error", "a byte-order mark starts line 1, which is no header"),
        ("20 days", bars(["2024-01-%02d 16:00" % d for d in range(1, 21)]),
         "warning", "20 days, 31 or fewer: closecast holds none out"),
        ("quoted prices", bars(['2024-01-02 09:30,"10"'] * 3).replace(",10,11", ",11"),
         "error", 'quoted fields such as "10"'),
    ]


class Layouts(unittest.TestCase):
    def check_layouts(self, program, layouts):
        for name, text, level, words in layouts:
            with self.subTest(layout=name):
                chk = check.check_file(program, text.encode("latin-1"), name)
                lines = [f.line() for f in chk.findings]
                if level is None:
                    self.assertEqual(lines, [], chk.text())
                else:
                    found = [f for f in chk.findings if words in f.line()]
                    self.assertTrue(found, chk.text())
                    self.assertEqual(found[0].level, level)
                    if level == "warning":
                        self.assertEqual(chk.errors, [], chk.text())

    def test_dense_layouts(self):
        for program in ("densetech", "densebase"):
            self.check_layouts(program, dense_layouts())

    def test_closecast_layouts(self):
        self.check_layouts("closecast", closecast_layouts())

    def test_the_first_row_as_the_program_sees_it(self):
        text = dict((n, t) for n, t, _, _ in dense_layouts())["Date,Open,High,Low,Close,Adj Close,Volume"]
        chk = check.check_file("densetech", text.encode(), "adj.csv")
        self.assertEqual(chk.first_row, "first row, line 2: Open=149.16 High=147.15 Low=147.45 Close=144.5 "
                                        "Volume=4235606")
        self.assertEqual(chk.header_names, ["High", "Low", "Close", "Adj Close", "Volume"])


class TheCommand(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.adj = os.path.join(self.tmp, "adj.csv")
        with open(self.adj, "w") as fh:
            fh.write(dense_layouts()[1][1])

    def tearDown(self):
        for name in os.listdir(self.tmp):
            os.remove(os.path.join(self.tmp, name))
        os.rmdir(self.tmp)

    def test_check_statuses(self):
        cases = [
            (["check", "densetech", self.adj], 3, "error: the header puts Open in field 2"),
            (["check", "densetech", SAMPLE], 0, "63 rows kept, 0 lines skipped"),
            (["check", "densetech", SAMPLE, self.adj], 3, "densetech reads %s: 64 lines" % SAMPLE),
            (["check", "closecast", BARS], 0, "first day, from line 2: 2024-01-02 Open=147.57 High=150.27"),
        ]
        for args, status, words in cases:
            with self.subTest(args=args):
                got, out, err = run_eval(args, cwd=self.tmp)
                self.assertEqual((got, err), (status, ""))
                self.assertIn(words, out)

    def test_no_verdict_on_a_misread_file(self):
        # No program is run: there is none beside the checkout's launcher
        # that this could reach before the check stops it.
        status, out, err = run_eval(["densetech", self.adj], cwd=self.tmp)
        self.assertEqual(status, 3)
        self.assertEqual(err, "pricenets-eval: no verdict: the input looks misread\n")
        self.assertIn("error: the header puts Open in field 2", out)
        self.assertNotIn("RMSE", out)

    def test_json(self):
        for args, status in ((["--json", "densetech", self.adj], 3), (["check", "--json", "densetech", self.adj], 3)):
            with self.subTest(args=args):
                got, out, _ = run_eval(args, cwd=self.tmp)
                self.assertEqual(got, status)
                entry = json.loads(out)["files"][0]
                self.assertEqual(entry.get("verdict", "misread"), "misread")
                findings = entry["check"]["findings"] if "check" in entry else entry["findings"]
                self.assertEqual(findings[0]["level"], "error")
                self.assertTrue(findings[0]["text"].startswith("the header puts Open in field 2"))
                self.assertEqual(findings[1]["first_line"], 2)


if __name__ == "__main__":
    unittest.main()
