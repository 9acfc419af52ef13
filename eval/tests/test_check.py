"""The check: each layout people have, read by the program's own rules, and
the finding it must give (or the errors it must not give); the check as a
command and before an evaluation."""
import datetime
import json
import os
import shlex
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from support import check, read_text, run_eval, reading, source

sys.path.insert(0, source("tools"))
import gen_layouts  # noqa: E402

SAMPLE = source("data", "3_month_testing_data.csv")
BARS = source("data", "5min_sample.csv")


def sample_rows(count=30):
    """The first rows of the bundled daily sample, as field lists."""
    lines = read_text(SAMPLE).splitlines()[1:count + 1]
    return [line.split(",") for line in lines]


def daily(header, rows, fmt):
    return header + "\n" + "".join(fmt(r) + "\n" for r in rows)


def generated(tool, *args):
    return subprocess.run([sys.executable, source("tools", tool)] + [str(a) for a in args], check=True,
                          stdout=subprocess.PIPE).stdout.decode("latin-1")


def long_rows(count=300):
    """count rows of the generated daily history, as field lists."""
    return [line.split(",") for line in generated("gen_daily.py", count).splitlines()[1:]]


def swap_high_low(rows, lines):
    """rows with High and Low swapped on the given file lines (line 2 is row 0)."""
    return [r[:3] + [r[4], r[3]] + r[5:] if k + 2 in lines else r for k, r in enumerate(rows)]


def with_suffix(volume):
    v = float(volume)
    return "%.2fM" % (v / 1e6) if v >= 1e6 else "%.2fK" % (v / 1e3)


def thousands(x):
    return '"{:,.2f}"'.format(float(x) * 20)


def bare_thousands(x):
    """x (a price 20 times larger, or a volume) with thousands separators
    and no quotes."""
    return "{:,.2f}".format(float(x) * 20) if "." in x else "{:,}".format(int(x))


def split_at(rows, k, ratio=2.0):
    """rows with the prices from row k on divided by ratio (a split left
    unadjusted)."""
    return rows[:k] + [r[:2] + ["%.2f" % (float(f) / ratio) for f in r[2:6]] + r[6:] for r in rows[k:]]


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
        ("newest first", daily(two, rows[::-1], ",".join), "error",
         "the rows are newest first: dates go backwards on 29 of the 29 steps"),
        ("K and M volumes", daily(two, rows, lambda r: ",".join(r[:6] + [with_suffix(r[6])])), "error",
         "numbers with a K, M or B suffix, such as 4.24M in Volume"),
        ("semicolons named", daily(two.replace(",", ";"), rows, ";".join), "error",
         "fields separated by semicolons, not commas: the program splits lines at commas only (first at line 2, "
         "30 lines)"),
        ("tabs", daily(two.replace(",", "\t"), rows, "\t".join), "error", "fields separated by tabs"),
        ("decimal commas", daily(two.replace(",", ";"), rows, lambda r: ";".join(f.replace(".", ",") for f in r)),
         "error", "numbers with a decimal comma, such as 148,83"),
        ("quoted thousands", daily(two, rows, lambda r: ",".join(r[:2] + [thousands(f) for f in r[2:6]] + r[6:])),
         "error", 'numbers with thousands separators, such as "2,976.60"'),
        ("quoted thousands, the quotes", daily(two, rows, lambda r: ",".join(r[:2] + [thousands(f) for f in r[2:6]]
                                                                              + r[6:])),
         "error", 'quoted fields such as "2,976.60": the program reads no number'),
        ("a quote left open", daily(two, rows, lambda r: ",".join(r[:2] + ['"' + r[2]] + r[3:])), "error",
         'quoted fields such as "148.83: the program reads no number in them (first at line 2, 30 rows)'),
        ("decimal commas in quotes", daily(two, rows, lambda r: ",".join(r[:2] + ['"%s"' % f.replace(".", ",")
                                                                                 for f in r[2:6]] + r[6:])),
         "error", 'numbers with a decimal comma, such as "148,83"'),
        ("a data frame's index column", daily("," + two.replace("Symbol,", ""), rows,
                                             lambda r: ",".join(["%d" % rows.index(r), r[0]] + r[2:])), None, ""),
        ("a date and a time first", daily("Date,Time,Open,High,Low,Close,Volume", rows,
                                          lambda r: ",".join([r[0], "16:00"] + r[2:])), None, ""),
        ("a byte-order mark before the header", "\xef\xbb\xbf" + daily(two, rows, ",".join), None, ""),
        ("an Adj Close the header does not name",
         daily(two, rows, lambda r: ",".join(r[:6] + ["%.2f" % (float(r[5]) * 0.98), r[6]])), "error",
         "data lines hold 8 fields, the header names 7: a column the header does not name (such as an Adj Close) "
         "moves the columns after it, and the field read as Volume holds prices"),
        ("an extra field after the volume", daily(two, rows, lambda r: ",".join(r + ["0"])), "warning",
         "data lines hold 8 fields, the header names 7"),
        ("a NUL byte", daily(two, rows[:3] + [rows[3][:6] + [rows[3][6] + "\0"]] + rows[4:], ",".join), "warning",
         "lines holding a NUL byte (00) (first at line 5, 1 line)"),
        ("thousands separators, no quotes", daily(two, rows, lambda r: ",".join(r[:2] + [bare_thousands(f)
                                                                                   for f in r[2:]])), "error",
         "numbers with thousands separators and no quotes, such as 2,976.60 in Open: the program splits fields at "
         "every comma, so it reads 2 there and the rest in fields of their own, moving the fields after them (the "
         "line holds 13 fields, the header names 7) (first at line 2, 30 lines)"),
        ("thousands separators in the volumes alone, an OpenInt named",
         daily(two + ",OpenInt", rows, lambda r: ",".join(r[:6] + [bare_thousands(r[6]), "0"])), "error",
         "such as 4,235,606 in Volume: the program splits fields at every comma, so it reads 4 there and the rest "
         "in fields of their own, moving the fields after them (the line holds 10 fields, the header names 8) "
         "(first at line 2, 30 lines)"),
        ("thousands separators on one line", daily(two, rows[:7] + [rows[7][:6] + [bare_thousands(rows[7][6])]]
                                                   + rows[8:], ",".join), "error",
         "such as 2,679,040 in Volume: the program splits fields at every comma, so it reads 2 there and the rest "
         "in fields of their own, moving the fields after them (the line holds 9 fields, the header names 7) "
         "(first at line 9, 1 line)"),
        # Near misses: three-digit volumes and prices of 1-3 digits, a symbol
        # of digits before an extra field, a date holding a comma.
        ("three-digit volumes", daily(two, rows, lambda r: ",".join(r[:6] + [r[6][:3]])), None, ""),
        ("three-digit volumes, then a field of three digits the header does not name",
         daily(two, rows, lambda r: ",".join(r[:6] + [r[6][:3], "100"])), "error",
         "such as 423,100 in Volume: the program splits fields at every comma, so it reads 423 there and the rest in "
         "fields of their own, moving the fields after them (the line holds 8 fields, the header names 7); unless "
         "the volumes have 1-3 digits and the fields after them are a column the header does not name, which it "
         "should then name"),
        ("two-digit volumes and three-digit open interests, an OpenInt named",
         daily(two + ",OpenInt", rows, lambda r: ",".join(r[:6] + [r[6][:2], "100"])), None, ""),
        ("a symbol of one digit, an extra field after the volume",
         daily(two, rows, lambda r: ",".join([r[0], "1"] + r[2:] + ["0"])), "warning",
         "data lines hold 8 fields, the header names 7"),
        ("whole prices of three digits, an extra field after the volume",
         daily(two, rows, lambda r: ",".join(r[:2] + [f.split(".")[0] for f in r[2:6]] + [r[6], "100"])), "warning",
         "data lines hold 8 fields, the header names 7"),
        ("a date holding a comma", daily(two, rows, lambda r: ",".join([datetime.date.fromisoformat(r[0]).strftime(
            "%b %d, %Y")] + r[1:])), "error", "Open holds no number, read as 0, such as TOVR"),
        ("a 2:1 split", daily(two, split_at(rows, 10), ",".join), "warning",
         "a probable split or unadjusted jump from one close to the next open (a ratio within 2% of a split's, or "
         "beyond 1.3 either way), close 149.55, next open 74.81 at line 12, ratio 1.999 (near 2:1) (first at line "
         "12, 1 row)"),
        ("a 1:10 reverse split", daily(two, split_at(rows, 20, 0.1), ",".join), "warning",
         "close 152.49, next open 1525.2 at line 22, ratio 0.09998 (near 1:10)"),
        ("a dollar sign and the columns in another order, in one pass",
         daily("Date,Close/Last,Volume,Open,High,Low", rows, lambda r: ",".join(
             [r[0], "$" + r[5], r[6], "$" + r[2], "$" + r[3], "$" + r[4]])), "error",
         "a currency sign before the numbers, such as $148.83 in the field read as High"),
    ]


def glitch_layouts():
    """High below Low on a few rows of 300 (a warning) and on more (an
    error)."""
    rows = long_rows()
    two = "Date,Symbol,Open,High,Low,Close,Volume"
    return [
        ("the generated rows", daily(two, rows, ",".join), None, ""),
        ("High below Low on 3 rows of 300", daily(two, swap_high_low(rows, (7, 70, 200)), ",".join), "warning",
         "High is below Low on lines 7, 70, 200, at most 1% of the rows (a vendor's glitch) (first at line 7, "
         "3 rows)"),
        ("High below Low on 4 rows of 300", daily(two, swap_high_low(rows, (7, 70, 200, 201)), ",".join), "error",
         "High is below Low (first at line 7, 4 rows)"),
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
    bom_lines = read_text(BARS).split("\n")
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
         "error", "a byte-order mark (EF BB BF) starts line 1, which is no header, and makes its bars a day of their "
         "own (<BOM>2024-01)"),
        ("a byte-order mark inside the file", "\n".join(bom_lines[:40] + ["\xef\xbb\xbf" + bom_lines[40]]
                                                          + bom_lines[41:]), "warning",
         "the first 10 characters of the timestamps are not a date, such as <BOM>2024-01: closecast makes a day of "
         "every different 10 characters (first at line 41, 1 day)"),
        ("20 days", bars(["2024-01-%02d 16:00" % d for d in range(1, 21)]),
         "warning", "20 days, 31 or fewer: closecast holds none out"),
        ("quoted prices", bars(['2024-01-02 09:30,"10"'] * 3).replace(",10,11", ",11"),
         "error", 'quoted fields such as "10"'),
    ] + day_key_layouts() + intraday_layouts()


def sessions(days=100):
    """Bars at 09:30, 10:00 and 15:55 on days weekdays from 2 January 2024."""
    out = []
    day = datetime.date(2024, 1, 2)
    while len(out) < 3 * days:
        if day.weekday() < 5:
            out += [datetime.datetime(day.year, day.month, day.day, h, m) for h, m in ((9, 30), (10, 0), (15, 55))]
        day += datetime.timedelta(days=1)
    return out


def day_key_layouts():
    """closecast's day key, the first 10 characters of a timestamp, against
    the dates the whole timestamps name."""
    t = sessions()
    clean = [("ISO", "%Y-%m-%d %H:%M:%S"), ("ISO with a T", "%Y-%m-%dT%H:%M"), ("year/month/day", "%Y/%m/%d %H:%M"),
             ("day.month.year", "%d.%m.%Y %H:%M"), ("month/day/year, zero-padded", "%m/%d/%Y %H:%M")]
    out = [("%s timestamps" % name, bars([s.strftime(form) for s in t]), None, "") for name, form in clean]
    several_dates = "one of closecast's days, the bars sharing the first 10 characters of their timestamps, holds " \
        "bars of several dates: the day "
    return out + [
        ("quoted timestamps", bars(['"%s"' % s.strftime("%Y-%m-%d %H:%M") for s in t]), "error",
         several_dates + '"2024-01-0 holds bars of 2024-01-02 to 2024-01-09'),
        ("a leading space", bars([" " + s.strftime("%Y-%m-%d %H:%M") for s in t]), "error",
         several_dates + " 2024-01-0 holds bars of 2024-01-02 to 2024-01-09"),
        ("two-digit years", bars([s.strftime("%m/%d/%y %H:%M") for s in t]), "error",
         "timestamps of one date differ in their first 10 characters (01/02/24 0 and 01/02/24 1), so one date "
         "gives several days: 200 days from 100 dates"),
        ("month names", bars(["%s %d %d %s" % (s.strftime("%B"), s.day, s.year, s.strftime("%H:%M")) for s in t]),
         "error", several_dates + "February 1 holds bars of 2024-02-12 to 2024-02-19"),
    ]


def intraday_layouts():
    text = generated("gen_intraday.py", 100)
    lines = text.splitlines()
    head, body = lines[0], lines[1:]
    rows = [line.split(",") for line in body]

    def write(header, fmt, rows=rows):
        return "\n".join(([header] if header else []) + [fmt(r) for r in rows]) + "\n"

    days = [body[k:k + 78] for k in range(0, len(body), 78)]
    split = [line.split(",") for line in body[:78 * 20]] + \
        [r[:1] + ["%.2f" % (float(f) / 2) for f in r[1:5]] + r[5:] for r in rows[78 * 20:]]
    glitch = [r[:2] + [r[3], r[2]] + r[4:] if k == 100 else r for k, r in enumerate(rows)]
    return [
        ("generated bars", text, None, ""),
        ("newest first", write(head, ",".join, rows[::-1]), "error",
         "the days are newest first: dates go backwards on 99 of the 99 steps from one date to the next, and "
         "closecast reads the oldest first (within a day, the bars newest first swap its open and close)"),
        ("bars newest first within each day", "\n".join([head] + [b for d in days for b in d[::-1]]) + "\n",
         "error", "the bars of each day are newest first: timestamps go backwards on 7700 of the 7700 steps from "
         "one bar to the next within a day, so closecast takes each day's last bar for its open and its first for "
         "its close (first at line 3, 7700 lines)"),
        ("one bar out of order", "\n".join([head] + body[:10] + [body[11], body[10]] + body[12:]) + "\n", "warning",
         "a bar's timestamp comes before the one above it, within a day (first at line 13, 1 line)"),
        ("days newest first, bars in order", "\n".join([head] + [b for d in days[::-1] for b in d]) + "\n", "error",
         "the days are newest first"),
        ("Date,Time,Open", write("Date,Time,Open,High,Low,Close,Volume", lambda r: r[0].replace(" ", ",")[:-3] + ","
                                 + ",".join(r[1:])), "error",
         "the field read as Open holds a time of day, such as 09:30: the file has a separate time field, where "
         "closecast reads a price"),
        ("YYYYMMDD,HHMM without a header", write(None, lambda r: r[0][:10].replace("-", "") + "," +
                                                 r[0][11:16].replace(":", "") + "," + ",".join(r[1:])), "error",
         "the field read as Open holds a time of day, such as 0930"),
        ("semicolons", write(head.replace(",", ";"), ";".join), "error",
         "fields separated by semicolons, not commas: the program splits lines at commas only (first at line 2, "
         "7800 lines)"),
        ("thousands separators in the volumes", write(head, lambda r: ",".join(r[:5] + ["{:,}".format(int(r[5]))])),
         "error", "numbers with thousands separators and no quotes, such as 61,634 in Volume: the program splits "
         "fields at every comma, so it reads 61 there and the rest in fields of their own, moving the fields after "
         "them (the line holds 7 fields, the header names 6); unless the volumes have 1-3 digits and the fields "
         "after them are a column the header does not name, which it should then name (first at line 2, 7800 "
         "lines)"),
        ("thousands separators, no header", write(None, lambda r: ",".join(r[:5] + ["{:,}".format(int(r[5]))])),
         "error", "(the line holds 7 fields, closecast reads 6); unless"),
        ("K volumes", write(head, lambda r: ",".join(r[:5] + ["%.1fK" % (float(r[5]) / 1000)])), "error",
         "numbers with a K, M or B suffix, such as 61.6K in Volume"),
        ("a 2:1 split overnight", write(head, ",".join, split), "warning",
         "close 159.49, next open 79.34 at line 1562, ratio 2.01 (near 2:1) (first at line 1562, 1 day)"),
        ("an Adj Close the header does not name", write(head, lambda r: ",".join(r[:5] + [r[4], r[5]])), "error",
         "data lines hold 7 fields, the header names 6"),
        ("High below Low on one bar of 7800", write(head, ",".join, glitch), "warning",
         "High is below Low on line 102, at most 1% of the bars (a vendor's glitch)"),
    ]


# Findings a layout must not give beside the one it gives: the near misses.
ABSENT = {
    "quoted fields": ["thousands separators", "decimal comma"],
    "quoted thousands": ["no quotes"],
    "thousands separators, no quotes": ["unless"],
    "thousands separators on one line": ["unless"],
    "a symbol of one digit, an extra field after the volume": ["thousands"],
    "whole prices of three digits, an extra field after the volume": ["thousands"],
    "a date holding a comma": ["thousands"],
    "an Adj Close the header does not name": ["thousands"],
    "a dollar sign": ["quoted fields"],
    "a date going backwards": ["newest first"],
    "an empty field": ["separated by"],
    "an extra field after the volume": ["holds prices", "thousands"],
    "High below Low on 3 rows of 300": ["error"],
    "a 2:1 split": ["error"],
    "quoted prices": ["thousands separators"],
    "12/7/1990 9:30": ["holds bars of several dates"],
    "month names": ["one date gives several days"],
    "quoted timestamps": ["one date gives several days"],
    "two-digit years": ["holds bars of several dates"],
    "Date,Time,Open": ["suffix"],
    "K volumes": ["time of day"],
    "newest first": ["dates go backwards (", "bars of each day"],
    "days newest first, bars in order": ["bars of each day"],
}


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
                for absent in ABSENT.get(name, []):
                    self.assertFalse([f for f in chk.findings if absent in f.line()], chk.text())
                # Every error ends with its fix, printed on the line after it.
                shown = chk.text()
                for f in chk.errors:
                    self.assertTrue(f.fix, f.line())
                    self.assertIn("\n    fix: %s\n" % f.fix, shown)
                self.assertNotIn("\u00ef\u00bb\u00bf", shown)  # a byte-order mark decoded as letters
                self.assertNotIn('such as "3 (', shown)

    def test_dense_layouts(self):
        for program in ("densetech", "densebase"):
            self.check_layouts(program, dense_layouts())

    def test_closecast_layouts(self):
        self.check_layouts("closecast", closecast_layouts())

    def test_every_near_miss_names_a_layout(self):
        names = {n for n, _, _, _ in dense_layouts() + closecast_layouts() + glitch_layouts()}
        self.assertEqual(set(ABSENT) - names, set())

    def test_glitches(self):
        self.check_layouts("densetech", glitch_layouts())

    def test_every_cause_in_one_pass(self):
        # A portal's file: the columns in another order, dollar signs,
        # newest first: all three named at once, each with the command that
        # rewrites the file.
        rows = sample_rows()
        text = daily("Date,Close/Last,Volume,Open,High,Low", rows[::-1], lambda r: ",".join(
            [r[0], "$" + r[5], r[6], "$" + r[2], "$" + r[3], "$" + r[4]]))
        chk = check.check_file("densetech", text.encode(), "prices.csv")
        starts = sorted(f.text.split(",")[0].split(":")[0] for f in chk.errors)
        self.assertEqual(starts, ["a currency sign before the numbers", "no row kept",
                                  "the header puts Open in field 4", "the rows are newest first"])
        self.assertEqual({f.fix for f in chk.errors},
                         {"pricenets-eval convert densetech prices.csv -o prices.densetech.csv"})

    def test_fix_lines(self):
        cases = [
            ("densetech", "prices.csv", "suffix", "pricenets-eval convert densetech prices.csv -o prices.densetech.csv"),
            ("closecast", "/d/my bars.txt", "newest",
             "pricenets-eval convert closecast '/d/my bars.txt' -o '/d/my bars.closecast.csv'"),
            ("densebase", "prices", "separator", "pricenets-eval convert densebase prices -o prices.densebase.csv"),
            ("closecast", "b.csv", "epoch", "pricenets-eval convert closecast b.csv --tz ZONE -o b.closecast.csv  "
             "(ZONE: the exchange's time zone, such as America/New_York)"),
            ("densetech", "p.csv", "glitch", "correct or remove the lines where Low is above Open, Close or High, "
             "or, where the fields are in another order, name them in the file's order: pricenets-eval convert "
             "densetech p.csv --columns date,symbol,open,high,low,close,volume -o p.densetech.csv"),
            ("densetech", "p.csv", "rows", "give a file whose lines hold at least 7 fields, Open, High, Low, Close "
             "and Volume in fields 3-7"),
            ("closecast", "p.csv", "zero", "give the prices in fields 2-6, Open, High, Low, Close and Volume in "
             "that order"),
            ("densetech", "p.csv", "bare thousands", "export the file again without thousands separators, or with "
             "its numbers in quotes (\"1,234.50\"), which pricenets-eval convert rewrites: where the comma separates "
             "both, neither the program nor convert can tell which comma is which"),
        ]
        for program, path, kind, want in cases:
            with self.subTest(kind=kind):
                self.assertEqual(check.fix_line(program, path, kind), want)

    def test_fix_lines_from_convert_run_on_the_bytes(self):
        # An error convert rewrites gets its command only where convert,
        # run on the same bytes, gives rows; else what it needs, or the edit.
        two = b"Date,Ticker,Open,High,Low,Close,Volume\n" + b"".join(
            b"2024-01-%02d,%s,1,2,0.5,1.5,1.2K\n" % (d, t) for d in range(2, 12) for t in (b"AAA", b"BBB"))
        undated = b"Date,Open,High,Low,Close,Volume\n" + b"".join(
            b"day%d,$1,$2,$0.5,$1.5,100\n" % d for d in range(2, 12))
        epoch = b"time,open,high,low,close,volume\n" + b"".join(
            b"%d,1,2,0.5,1.5,100\n" % (1704205800 + 300 * k) for k in range(50))
        portal = gen_layouts.make("portal", 3).data
        bare = b"Date,Symbol,Open,High,Low,Close,Volume\n" + b"".join(
            b"2020-01-%02d,X,1,2%02d.5,1,300,1,200,1,250,1,000\n" % (d, d) for d in range(28, 1, -1))
        cases = [
            ("densetech", two, {"suffix"}, "pricenets-eval convert needs --symbol: column 2 ('Ticker') holds 2 "
             "tickers (AAA, BBB): give --symbol S to keep one"),
            ("densebase", undated, {"separator", "columns", "currency"}, "pricenets-eval convert needs "
             "--date-format: the dates in column 1 ('Date') are of no form known, such as 'day2': give "
             "--date-format (a strptime format such as %d/%m/%Y)"),
            ("closecast", epoch, {"epoch"}, "pricenets-eval convert closecast f.csv --tz ZONE -o f.closecast.csv  "
             "(ZONE: the exchange's time zone, such as America/New_York)"),
            ("densetech", portal, {"columns"}, "pricenets-eval convert densetech f.csv -o f.densetech.csv"),
            # Thousands separators that are the comma too: convert refuses
            # the file rather than take the wrong fields.
            ("densebase", bare, {"newest"}, "edit the file by hand; pricenets-eval convert cannot read it: numbers "
             "with thousands separators and no quotes, such as '1,228.5' at line 2, on 27 of the 27 lines holding "
             "more fields than the header names (7): the comma separates both fields and thousands, so which is "
             "which cannot be told; export the file again without thousands separators, or with its numbers in "
             "quotes"),
        ]
        for program, data, kinds, fix in cases:
            with self.subTest(program=program, kinds=kinds):
                chk = check.check_file(program, data, "f.csv")
                converts = [f for f in chk.errors if f.kind in check.CONVERTS]
                self.assertEqual({f.kind for f in converts}, kinds, chk.text())
                self.assertEqual({f.fix for f in converts}, {fix})
                self.assertEqual(check.fix_line(program, "f.csv", converts[0].kind, data), fix)

    def test_the_first_row_as_the_program_sees_it(self):
        text = dict((n, t) for n, t, _, _ in dense_layouts())["Date,Open,High,Low,Close,Adj Close,Volume"]
        chk = check.check_file("densetech", text.encode(), "adj.csv")
        self.assertEqual(chk.first_row, "first row, line 2: Open=149.16 High=147.15 Low=147.45 Close=144.5 "
                                        "Volume=4235606")
        self.assertEqual(chk.header_names, ["High", "Low", "Close", "Adj Close", "Volume"])


class Blocks(unittest.TestCase):
    """The file is read in blocks, each column by column where its lines
    allow it, else line by line: what the check finds must not depend on
    where the blocks end."""

    def test_the_same_findings_whatever_the_blocks(self):
        rows = long_rows()
        dense = daily("Date,Symbol,Open,High,Low,Close,Volume", rows, ",".join).split("\n")
        for line in (2, 51, 152, 301):  # an escape byte in the symbol, a field the program does not read
            dense[line - 1] = dense[line - 1].replace(",TOVR,", ",TO\x1bVR,")
        dense[99] = dense[99].replace(",", ",,", 1)  # a line that makes its block be read line by line
        intraday = generated("gen_intraday.py", 100).split("\n")
        deleted = list(intraday)
        for line in (2, 3000, 7801):
            deleted[line - 1] = deleted[line - 1].replace(",", "\x7f,", 1)  # after the timestamp's time
        deleted[5000] += ",0"
        times = ["Timestamp,Open,High,Low,Close,Volume"] + ["%s,%02d%02d,11,9,10.5,100" % (d, 9 + k // 60, k % 60)
                                                            for d in ("2024-01-%02d" % d for d in range(2, 31))
                                                            for k in range(30, 90)]
        times[700] = times[700].replace(",11,", ",11 ,")
        stamps = [t.strftime("%Y-%m-%d %H:%M") for t in sessions(40)]
        stamps[10], stamps[11] = stamps[11], stamps[10]  # line 13 before line 12, in one day
        stamps[12] = stamps[12].replace(" ", "_")  # no ISO timestamp: the bars' order is not told across it
        order = bars(stamps).split("\n")
        order[60] = order[60].replace(",", ",,", 1)
        thousands = [",".join(r[:6] + [bare_thousands(r[6]) if k % 7 else r[6][:3]]) for k, r in enumerate(rows)]
        # Past 200 wide lines none of which regroups, the thousands after
        # them are not looked for, wherever the blocks end.
        late = [",".join(r[:2] + [f.split(".")[0] for f in r[2:6]] + [r[6], "0"]) for r in rows[:250]] + \
            [",".join(r[:6] + [bare_thousands(r[6])]) for r in rows[250:]]
        late[120] = late[120].replace(",", ",,", 1)
        bar_thousands = intraday[:1] + [line[:line.rindex(",")] + "," + "{:,}".format(int(line[line.rindex(",") + 1:]))
                                        for line in intraday[1:-1]]
        cases = [
            ("densetech", "\n".join(dense), "lines holding an escape byte (1B) (first at line 2, 4 lines)"),
            ("closecast", "\n".join(deleted), "lines holding a control byte (7F) (first at line 2, 3 lines)"),
            ("closecast", "\n".join(times) + "\n", "the field read as Open holds a time of day, such as 0930"),
            ("closecast", "\n".join(order), "a bar's timestamp comes before the one above it, within a day (first "
             "at line 13, 1 line)"),
            ("densetech", daily("Date,Symbol,Open,High,Low,Close,Volume", thousands, str),
             "such as 3,629,831 in Volume: the program splits fields at every comma, so it reads 3 there"),
            ("closecast", "\n".join(bar_thousands) + "\n", "such as 61,634 in Volume"),
            ("densetech", daily("Date,Symbol,Open,High,Low,Close,Volume", late, str),
             "warning: data lines hold 8 fields, the header names 7"),
        ]
        for program, text, words in cases:
            with self.subTest(words=words):
                seen = {}
                for size in (1, 512, reading.BLOCK_BYTES, 1 << 30):
                    with mock.patch.object(reading, "BLOCK_BYTES", size):
                        seen[size] = [f.line() for f in check.check_file(program, text.encode("latin-1"), "f").findings]
                self.assertTrue([line for line in seen[1] if words in line], seen[1])
                for size, lines in seen.items():
                    self.assertEqual(lines, seen[1], "blocks of %d bytes" % size)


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
            (["check", "densetech", self.adj], 3, "\n    fix: pricenets-eval convert densetech %s -o %s\n"
             % (self.adj, os.path.join(self.tmp, "adj.densetech.csv"))),
            (["check", "densetech", SAMPLE], 0, "63 rows kept, 0 lines skipped"),
            (["check", "densetech", SAMPLE, self.adj], 3, "densetech reads %s: 64 lines" % SAMPLE),
            (["check", "closecast", BARS], 0, "first day, from line 2: 2024-01-02 Open=147.57 High=150.27"),
        ]
        for args, status, words in cases:
            with self.subTest(args=args):
                got, out, err = run_eval(args, cwd=self.tmp)
                self.assertEqual((got, err), (status, ""))
                self.assertIn(words, out)

    def test_a_refused_portal_files_fix_runs_as_printed(self):
        # A portal's download, newest first: refused, and its fix line, run
        # as printed, writes a file the check passes.
        sample = gen_layouts.make("portal", 5, days=80)
        lines = sample.data.decode().splitlines()
        path = os.path.join(self.tmp, "AAPL download.csv")
        with open(path, "w") as fh:
            fh.write("\n".join(lines[:1] + lines[:0:-1]) + "\n")
        status, out, err = run_eval(["check", "densetech", path], cwd=self.tmp)
        self.assertEqual((status, err), (3, ""))
        self.assertIn("error: the rows are newest first", out)
        fixes = [line.strip()[len("fix: "):] for line in out.splitlines() if line.strip().startswith("fix: ")]
        commands = {f for f in fixes if f.startswith("pricenets-eval convert")}
        self.assertEqual(len(commands), 1, out)
        command = commands.pop()
        self.assertEqual(len(fixes), 3, out)  # the columns, High below Low, newest first
        self.assertTrue(all(f.endswith(command) for f in fixes), out)
        words = shlex.split(command)
        self.assertEqual(words[:3], ["pricenets-eval", "convert", "densetech"])
        status, _, err = run_eval(words[1:], cwd=self.tmp)
        self.assertEqual(status, 0, err)
        converted = words[words.index("-o") + 1]
        self.assertEqual(converted, os.path.join(self.tmp, "AAPL download.densetech.csv"))
        status, out, err = run_eval(["check", "densetech", converted], cwd=self.tmp)
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn("%d rows kept, 0 lines skipped\n" % len(sample.rows), out)
        self.assertIn("\n  no errors, no warnings\n", out)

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
                self.assertEqual(findings[0]["fix"], "pricenets-eval convert densetech %s -o %s"
                                 % (self.adj, os.path.join(self.tmp, "adj.densetech.csv")))
                self.assertEqual(findings[1]["first_line"], 2)


if __name__ == "__main__":
    unittest.main()
