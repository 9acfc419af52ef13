"""The input rows and days as the programs read them: tables of tricky
lines."""
import unittest

from support import reading


def rows_of(text):
    return reading.read_price_rows(text.encode("latin-1"))


class DenseReadingRules(unittest.TestCase):
    def test_tricky_lines(self):
        header = "Date,Symbol,Open,High,Low,Close,Volume\n"
        cases = [
            # (data lines, rows the programs store)
            ("d,s,1,2,3,4,5\n", [(1, 2, 3, 4, 5)]),
            ("d,,s,1,2,3,4,5\n", [(1, 2, 3, 4, 5)]),            # a comma run is one separator
            ("d,s,1,2,3,4\n", []),                               # six fields
            ("d,s,1,2,3,4,\n", [(1, 2, 3, 4, 0)]),               # the line end is a field of its own
            ("d,s,12abc,x,3,4,5\n", [(12, 0, 3, 4, 5)]),         # number prefix; no number reads 0
            ("d,s,nan,2,3,4,5\nd,s,1,inf,3,4,5\nd,s,1,2,1e999,4,5\n", []),  # not finite: skipped
            ("d,s,1,2,3,4,5\r\n", [(1, 2, 3, 4, 5)]),
            ("d,s,1,2,3,4,5,extra,7\n", [(1, 2, 3, 4, 5)]),
            ("d,s,1,2\0,3,4,5,6\n", []),                          # a NUL ends the line
            ("d,s, 0x10,2,3,4,5", [(16, 2, 3, 4, 5)]),            # strtod's forms; no final line end
        ]
        for lines, expected in cases:
            with self.subTest(lines=lines):
                self.assertEqual(rows_of(header + lines), [tuple(float(v) for v in r) for r in expected])

    def test_numbers_split_at_their_thousands_separators(self):
        # Lines holding more fields than seven whose fields from the third
        # on regroup as numbers with thousands separators, prices agreeing:
        # {(fields, fields joined, the Volume alone joined): (first line,
        # count, (column, text, fields))}.
        header = b"Date,Symbol,Open,High,Low,Close,Volume\n"
        cases = [
            (b"d,s,1,234.5,1,300.0,1,200.0,1,250.0,1000\n", {(11, 4, False): (2, 1, ("Open", b"1,234.5", 11))}),
            (b"d,s,999.5,1,000.25,998,999,1,500\n",   # one joined, or two: the fields the header names tell
             {(9, 1, False): (2, 1, ("High", b"1,000.25", 9)), (9, 2, False): (2, 1, ("High", b"1,000.25", 9))}),
            (b"d,s,1,234,1,300,1,200,1,250,5\n", {(11, 4, False): (2, 1, ("Open", b"1,234", 11))}),
            (b"d,s,1,1,200,0.5,1.5,300\n", {}),             # 1,200 would make High 2400 times Low
            (b"d,s,$1,234.5,$1,300,$1,200,$1,250,1,000,000\r\n",  # a volume of 1,000,000, or 1,000, or 1
             {(13, k, False): (2, 1, ("Open", b"$1,234.5", 13)) for k in (4, 5, 6)}),
            (b"d,s,1,2,0.5,1.5,12,345,6\nd,s,1,2,0.5,1.5,12,345\n",
             {(9, 1, True): (2, 1, ("Volume", b"12,345", 9)), (8, 1, True): (3, 1, ("Volume", b"12,345", 8))}),
            (b"d,s,148.8,149,147,148,1000,0\n", {}),        # 149,147 would make Open above High
            (b"d,s,148.83,149.1,147.0,148.5,147.1,425\n", {}),  # an Adj Close: no field of 1-3 digits before 425
            (b"d,s,0,234.5,1,300,1,200,1,250,100\n", {}),   # no number starts with 0,
            (b"d,s,1,2345,1,300,1,200,1,250,100\n", {}),    # nor has a group of four digits
            (b"Jan 2, 2024,X,1,234.5,240,230,235,100\n", {}),  # the date's comma: the symbol read as Open
            (b"d,1,234.5,240,230,235,100\n", {}),           # a symbol of digits: seven fields
            (b"d,s,1,,234.5,240,230,235,100\n", {}),        # a run of commas, one separator: seven fields
        ]
        for lines, expected in cases:
            with self.subTest(lines=lines):
                found = reading.scan_price_rows(header + lines).thousands.table
                self.assertEqual({k: (t.first, t.count, t.example) for k, t in found.items()}, expected)

    def test_no_more_lines_tried_once_a_file_shows_none(self):
        # Past TRIAL lines holding more fields than seven, a tenth at most of
        # them regrouping, no more lines are tried.
        header = b"Date,Symbol,Open,High,Low,Close,Volume\n"
        wide = b"d,s,148,149,147,148,1000,425\n"  # a field the header leaves out: 149,147 would not agree
        split = b"d,s,1,234.5,1,300,1,200,1,250,1000\n"
        for before, tried in ((reading.Thousands.TRIAL - 1, True), (reading.Thousands.TRIAL, False)):
            with self.subTest(before=before):
                found = reading.scan_price_rows(header + wide * before + split).thousands
                self.assertEqual({k: t.first for k, t in found.table.items()},
                                 {(11, 4, False): before + 2} if tried else {})
                self.assertEqual(found.stopped, not tried)

    def test_header_is_skipped_whatever_it_holds(self):
        self.assertEqual(rows_of("d,s,9,9,9,9,9\nd,s,1,2,3,4,5\n"), [(1.0, 2.0, 3.0, 4.0, 5.0)])

    def test_row_limit(self):
        text = "h\n" + "d,s,1,2,3,4,5\n" * (reading.MAX_SAMPLES + 3)
        self.assertEqual(len(rows_of(text)), reading.MAX_SAMPLES)


class DailyBarRules(unittest.TestCase):
    def test_days_as_closecast_builds_them(self):
        text = (
            "Timestamp,Open,High,Low,Close,Volume\n"
            "2024-01-02 09:30,10,11,9,10.5,100\n"
            "2024-01-02 09:35,10.5,12,9.5,11,50\n"       # merged: high 12, close 11, volume 150
            "2024-01-02 09:40,\"1\",13,1,1,1\n"           # no number: skipped, the day stays open
            "2024-01-02 09:45,nan,13,1,1,1\n"             # not finite: skipped
            "2024-01-03 09:30,20,21,0,20,10\n"            # low 0: the day is dropped
            "2024-01-04 09:30,,30,31,29,30.5,7,9\n"       # empty open: fields shift left
            "2024-01-02 10:00,5,6,4,5.5,1\n"              # the date again: a new day
        )
        days = reading.read_daily_bars(text.encode())
        self.assertEqual(days, [["2024-01-02", 10, 12, 9, 11, 150],
                                ["2024-01-04", 30, 31, 29, 30.5, 7],
                                ["2024-01-02", 5, 6, 4, 5.5, 1]])

    def test_first_line_without_timestamp_is_a_bar(self):
        self.assertEqual(len(reading.read_daily_bars(b"2024-01-02 09:30,1,1,1,1,1\n")), 1)

    def test_single_precision(self):
        days = reading.read_daily_bars(b"Timestamp\nd,0.1,0.1,0.1,0.1,16777216\nd,0.1,0.1,0.1,0.1,1\n")
        self.assertEqual(days[0][4], reading.f32(0.1))
        self.assertEqual(days[0][5], 16777216.0)  # + 1 is lost in single precision


if __name__ == "__main__":
    unittest.main()
