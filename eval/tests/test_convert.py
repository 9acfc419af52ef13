"""convert: each layout the generator writes, rewritten to its committed
canonical bytes and to exactly the values the source wrote; hand-written
lines of the traps; the numbers' rewriting; idempotence; the refusals (one
line, status 3); where the output goes."""
import datetime
import os
import shlex
import stat
import subprocess
import sys
import tempfile
import unittest
from decimal import Decimal

from support import HERE, LAUNCHER, read_text, run_eval, source

sys.path.insert(0, source("tools"))
import gen_layouts  # noqa: E402
from pricenets_eval import convert  # noqa: E402

GOLDEN = os.path.join(HERE, "golden", "convert")
# The golden files hold each layout of seed 1, 3 days of 2 bars, converted
# for the program that reads its kind (closecast for intraday layouts).
GOLDEN_SEED, GOLDEN_DAYS, GOLDEN_BARS = 1, 3, 2


def program_for(sample):
    return "closecast" if sample.intraday else "densetech"


def values_of(program, out):
    """The rows of a converted file: (when, five Decimals)."""
    rows = []
    for line in out.decode("utf-8").splitlines()[1:]:
        fields = line.split(",")
        numbers = fields[1:6] if program == "closecast" else fields[2:7]
        rows.append((fields[0], tuple(Decimal(x) for x in numbers)))
    return rows


def stamp(bar, program):
    day = bar.date.isoformat()
    if program == "closecast":
        return day + " %02d:%02d:%02d" % (bar.time or (0, 0, 0))
    return day + (" %02d:%02d:%02d" % bar.time if bar.time else "")


class Layouts(unittest.TestCase):
    def test_each_layout_gives_its_golden_bytes(self):
        regenerate = os.environ.get("PRICENETS_REGENERATE") == "1"
        for name in gen_layouts.NAMES:
            with self.subTest(layout=name):
                sample = gen_layouts.make(name, GOLDEN_SEED, GOLDEN_DAYS, GOLDEN_BARS)
                program = program_for(sample)
                out, _ = convert.convert(program, sample.data, convert.Options(**sample.options))
                path = os.path.join(GOLDEN, "%s.%s.csv" % (name, program))
                if regenerate:
                    os.makedirs(GOLDEN, exist_ok=True)
                    with open(path, "wb") as fh:
                        fh.write(out)
                with open(path, "rb") as fh:
                    self.assertEqual(out.decode("utf-8"), fh.read().decode("utf-8"))

    def test_every_program_gets_the_values_the_source_wrote(self):
        for name in gen_layouts.NAMES:
            for seed in range(1, 4):
                sample = gen_layouts.make(name, seed)
                for program in convert.PROGRAMS:
                    with self.subTest(layout=name, seed=seed, program=program):
                        out, notes = convert.convert(program, sample.data, convert.Options(**sample.options))
                        want = [(stamp(b, program), (b.open, b.high, b.low, b.close, b.volume))
                                for b in sample.rows]
                        self.assertEqual(values_of(program, out), want, "\n".join(notes))
                        header = convert.CLOSECAST_HEADER if program == "closecast" else convert.DENSE_HEADER
                        self.assertTrue(out.startswith(header.encode() + b"\n"))

    def test_converting_a_converted_file_changes_nothing(self):
        for name in gen_layouts.NAMES:
            sample = gen_layouts.make(name, 2)
            for program in convert.PROGRAMS:
                with self.subTest(layout=name, program=program):
                    out, _ = convert.convert(program, sample.data, convert.Options(**sample.options))
                    again, notes = convert.convert(program, out)
                    self.assertEqual(again, out)
                    self.assertIn("already in %s's layout: the output is the input (line ends aside)" % program,
                                  notes)

    def test_the_bundled_samples_are_already_canonical(self):
        for program, path in (("densetech", source("data", "3_month_testing_data.csv")),
                              ("closecast", source("data", "5min_sample.csv"))):
            with self.subTest(program=program):
                with open(path, "rb") as fh:
                    data = fh.read()
                out, notes = convert.convert(program, data)
                self.assertEqual(out, data.replace(b"\r\n", b"\n"))
                self.assertIn("already in %s's layout: the output is the input (line ends aside)" % program, notes)

    def test_what_the_notes_say(self):
        cases = [
            # layout, program, words some note holds
            ("quoted", "densetech", ["a UTF-8 byte-order mark at the start: removed", "quoted fields",
                                     "changed: K/M/B suffixes multiplied out",
                                     "newest first: order reversed", "not read: Change %", "close=2 (Price)",
                                     "symbol TICKER (none in the file: the default"]),
            ("quoted_comma", "densetech", ["decimal mark ','", "changed: decimal commas made points",
                                           "dates: day, month, year, written as YYYY-MM-DD"]),
            ("portal_null", "densetech", ["dropped, rows with null:", "not read: Adj Close"]),
            ("pylib", "densetech", ["(and 2 lines after it)", "symbol AAPL (the header's Ticker line)"]),
            ("pylib_intraday", "closecast", ["times kept as the wall-clock times they state; offsets (-0"]),
            ("exchange", "densetech", ["changed: currency signs removed",
                                       "dates: month, day, year, written as YYYY-MM-DD"]),
            ("terminal", "closecast", ["tab-separated", "volume=7 (<TICKVOL>)",
                                       "volume from <TICKVOL>: <VOL> is 0 throughout"]),
            ("klines_ms", "closecast", ["no header: columns told by their content",
                                        "timestamps moved from Unix epoch milliseconds into America/New_York"]),
            ("aggregates_ns", "densetech", ["Unix epoch nanoseconds", "symbol AAPL (column 1 ('ticker'))"]),
            ("dataframe", "densetech", ["not read: (field 1, no name)"]),
            ("us_semicolon", "closecast", ["semicolon-separated", "date=1, time=2"]),
            ("quoted", "densetech", ["decimal mark '.', quoted fields"]),
        ]
        for name, program, words in cases:
            sample = gen_layouts.make(name, 3)
            _, notes = convert.convert(program, sample.data, convert.Options(**sample.options))
            for w in words:
                with self.subTest(layout=name, words=w):
                    self.assertTrue(any(w in n for n in notes), "\n".join(notes))


def lines(*rows):
    return ("\n".join(rows) + "\n").encode("utf-8")


class HandWritten(unittest.TestCase):
    """Lines as real exports write them, and the canonical lines they give."""

    def test_table(self):
        dense = convert.DENSE_HEADER
        cases = [
            # what, program, options, input, expected output
            ("K/M volumes in the programs' own layout", "densetech", {},
             lines("Date,Symbol,Open,High,Low,Close,Volume", "2024-01-02,X,1.5,2,1,1.75,1.38M",
                   "2024-01-03,X,1.5,2,1,1.75,850.30K"),
             lines(dense, "2024-01-02,X,1.5,2,1,1.75,1380000", "2024-01-03,X,1.5,2,1,1.75,850300")),
            ("newest first, decimal comma, semicolons", "densetech", {"symbol": "SAP"},
             lines("Datum;Er\u00f6ffnung;Hoch;Tief;Schluss;Volumen", "03.01.2024;1.234,50;1.240,00;1.230,25;1.238,75;"
                   "12.345", "02.01.2024;1.220,00;1.236,00;1.219,50;1.233,00;9.876"),
             lines(dense, "2024-01-02,SAP,1220.00,1236.00,1219.50,1233.00,9876",
                   "2024-01-03,SAP,1234.50,1240.00,1230.25,1238.75,12345")),
            ("French names, Spanish names", "densetech", {},
             lines("Date;Ouverture;Plus haut;Plus bas;Cl\u00f4ture;Volume", "02/01/2024;10,5;11;10;10,75;100"),
             lines(dense, "2024-01-02,TICKER,10.5,11,10,10.75,100")),
            ("Spanish names in a portal's quoted export", "densetech", {},
             lines('"Fecha","\u00daltimo","Apertura","M\u00e1ximo","M\u00ednimo","Vol.","% var."',
                   '"13.01.2024","10,75","10,5","11","10","1,5K","0,5%"'),
             lines(dense, "2024-01-13,TICKER,10.5,11,10,10.75,1500")),
            ("a data frame's index", "densetech", {},
             lines(",Date,Open,High,Low,Close,Volume", "0,2010-01-04,148.73,149.1,147.9,148.5,100",
                   "1,2010-01-05,148.5,150,148,149.25,120"),
             lines(dense, "2010-01-04,TICKER,148.73,149.1,147.9,148.5,100",
                   "2010-01-05,TICKER,148.5,150,148,149.25,120")),
            ("YYYYMMDD,HHMM with a repeated bar and an N/D row", "closecast", {},
             lines("Date,Time,Open,High,Low,Close,Volume", "20240102,930,10,11,9,10.5,5",
                   "20240102,935,10.5,11,10,10.75,6", "20240102,935,10.5,11,10,10.75,6",
                   "20240103,930,N/D,N/D,N/D,N/D,N/D", "20240103,935,11,12,10,11.5,7"),
             lines(convert.CLOSECAST_HEADER, "2024-01-02 09:30:00,10,11,9,10.5,5",
                   "2024-01-02 09:35:00,10.5,11,10,10.75,6", "2024-01-03 09:35:00,11,12,10,11.5,7")),
            ("ISO times with Z moved into the zone given", "closecast", {"tz": "Europe/Berlin"},
             lines("datetime,open,high,low,close,volume", "2024-07-01T07:00:00Z,1,2,0.5,1.5,0.5B",
                   "2024-07-01T07:05:00Z,1.5,2,1,1.25,-"),
             lines(convert.CLOSECAST_HEADER, "2024-07-01 09:00:00,1,2,0.5,1.5,500000000")),
            ("epoch seconds across a change of clocks", "closecast", {"tz": "America/New_York"},
             lines("time,open,high,low,close", "1710019800,1,2,1,2", "1710106200,2,3,2,3"),
             lines(convert.CLOSECAST_HEADER, "2024-03-09 16:30:00,1,2,1,2,0", "2024-03-10 17:30:00,2,3,2,3,0")),
            ("month names, a footer line", "densetech", {"symbol": "IDX"},
             lines("Date,Open,High,Low,Close,Volume", "\"Jan 03, 2024\",\"4,700.5\",\"4,710\",\"4,690\",\"4,705.25\",0",
                   "\"Jan 02, 2024\",\"4,690\",\"4,702\",\"4,680\",\"4,700\",0", "Data provided by someone"),
             lines(dense, "2024-01-02,IDX,4690,4702,4680,4700,0", "2024-01-03,IDX,4700.5,4710,4690,4705.25,0")),
            ("--columns by position, --date-format", "densetech", {"columns": "2,-,3,4,5,6,7",
                                                                   "date_format": "%d/%m/%y"},
             lines("x,05/01/24,1,2,0.5,1.5,10", "x,06/01/24,1.5,2.5,1,2,20"),
             lines(dense, "2024-01-05,TICKER,1,2,0.5,1.5,10", "2024-01-06,TICKER,1.5,2.5,1,2,20")),
            ("--columns by role, the symbol among them", "densetech", {"columns": "symbol=1,date=2,open=3,high=4,"
                                                                                 "low=5,close=6"},
             lines("x,2024-01-05,1,2,0.5,1.5,10", "x,2024-01-06,1.5,2.5,1,2,20"),
             lines(dense, "2024-01-05,x,1,2,0.5,1.5,0", "2024-01-06,x,1.5,2.5,1,2,0")),
            ("a spreadsheet's sep= line, units and footnote stars in the names", "densetech", {},
             lines("sep=;", "Date;Open ($);High ($);Low ($);Close*;Adj Close**;Volume (shares)",
                   "2024-01-02;1,5;2;1;1,75;1,7;10"),
             lines(dense, "2024-01-02,TICKER,1.5,2,1,1.75,10")),
            ("--sep and --decimal", "densetech", {"sep": "|", "decimal": ","},
             lines("Date|Open|High|Low|Close|Volume", "2024-01-02|1,5|2,25|1|2|7"),
             lines(dense, "2024-01-02,TICKER,1.5,2.25,1,2,7")),
        ]
        for what, program, options, data, expected in cases:
            with self.subTest(what):
                out, notes = convert.convert(program, data, convert.Options(**options))
                self.assertEqual(out.decode("utf-8"), expected.decode("utf-8"), "\n".join(notes))

    def test_what_shows_only_further_down(self):
        # 1008 dates whose day and month are both 12 or less, then one that
        # says the day comes first.
        dates = ["%02d/%02d/%d" % (a, b, y) for y in range(2000, 2007) for a in range(1, 13) for b in range(1, 13)]
        rows = ["%s,1,2,1,%d,3" % (d, k) for k, d in enumerate(dates + ["13/01/2010"])]
        out, notes = convert.convert("densetech", lines("Date,Open,High,Low,Close,Volume", *rows))
        written = out.decode().splitlines()
        self.assertEqual(len(written), 1 + len(rows))
        self.assertIn("2000-02-01,TICKER,1,2,1,%d,3" % dates.index("01/02/2000"), written)
        self.assertEqual(written[-1], "2010-01-13,TICKER,1,2,1,1008,3")
        self.assertIn("dates: day, month, year, written as YYYY-MM-DD", notes)
        two = lines("Symbol,Date,Open,High,Low,Close,Volume", *["A,%s,1,2,1,2,3" % d for d in dates[:1001]],
                    "B,05/05/2020,1,2,1,2,3")
        with self.assertRaises(convert.Refused) as caught:
            convert.convert("densetech", two)
        self.assertIn("holds another ticker at line 1003 ('B' after 'A'): give --symbol S", str(caught.exception))
        out, notes = convert.convert("densetech", two, convert.Options(symbol="B"))
        self.assertEqual(out, lines(convert.DENSE_HEADER, "2020-05-05,B,1,2,1,2,3"))
        self.assertIn("dropped, rows of another ticker: 1001 rows, first at line 2 ('A')", notes)
        days = lines(*["2020-01-01 09:30:00,1,2,1,2,3"] + ["%s 09:30:00,1,2,1,2,3" % (
            datetime.date(2020, 1, 2) + datetime.timedelta(days=k)) for k in range(600)])
        self.assertIn("601 days written: closecast reads the first 600", convert.convert("closecast", days)[1])

    def test_a_mark_no_number_tells(self):
        data = lines("Date;Open;High;Low;Close;Volume", "2024-01-02;1.234;1.250;1.200;1.240;10")
        out, notes = convert.convert("densetech", data)
        self.assertEqual(out, lines(convert.DENSE_HEADER, "2024-01-02,TICKER,1.234,1.250,1.200,1.240,10"))
        self.assertIn("decimal mark assumed '.': no number tells it, such as '1.234' (--decimal , says otherwise)",
                      notes)
        out, _ = convert.convert("densetech", data, convert.Options(decimal=","))
        self.assertEqual(out, lines(convert.DENSE_HEADER, "2024-01-02,TICKER,1234,1250,1200,1240,10"))
        _, notes = convert.convert("densetech", lines("Date;Open;High;Low;Close;Volume",
                                                      "2024-01-02;1.234;1.25;1.200;1.240;10"))
        self.assertFalse(any("assumed" in n for n in notes), notes)

    def test_line_ends_and_blank_lines(self):
        already = "already in densetech's layout: the output is the input (line ends aside)"
        canonical = lines(convert.DENSE_HEADER, "2024-01-02,X,1,2,1,2,3")
        for data in (canonical, canonical.replace(b"\n", b"\r\n"), canonical[:-1], canonical + b"\n\n"):
            with self.subTest(data=data):
                out, notes = convert.convert("densetech", data)
                self.assertEqual(out, canonical)
                self.assertIn(already, notes)
        out, notes = convert.convert("densetech", canonical.replace(b"\n", b"\n\n", 1))
        self.assertEqual(out, canonical)
        self.assertIn("blank lines dropped: 1", notes)
        self.assertNotIn(already, notes)

    def test_a_utf16_file(self):
        text = "Date\tOpen\tHigh\tLow\tClose\tVolume\r\n2024-01-02\t1,5\t2\t1\t1,75\t10\r\n"
        out, notes = convert.convert("densetech", b"\xff\xfe" + text.encode("utf-16-le"))
        self.assertEqual(out, lines(convert.DENSE_HEADER, "2024-01-02,TICKER,1.5,2,1,1.75,10"))
        self.assertIn("a UTF-16 byte-order mark at the start: removed", notes)

    def test_numbers_are_rewritten_as_text(self):
        cases = [
            # field, decimal mark, text, changes
            ("1.38M", ".", "1380000", {"suffix"}),
            ("850.30K", ".", "850300", {"suffix"}),
            ("0.000123k", ".", "0.123", {"suffix"}),
            ("2.5B", ".", "2500000000", {"suffix"}),
            ("1,38M", ",", "1380000", {"suffix", "decimal comma"}),
            ("1,234,567.891", ".", "1234567.891", {"thousands"}),
            ("1.234.567,891", ",", "1234567.891", {"thousands", "decimal comma"}),
            ("1 234,5", ",", "1234.5", {"decimal comma"}),
            ("$37.92", ".", "37.92", {"currency"}),
            ("-$1,000", ".", "-1000", {"currency", "thousands"}),
            ("\u20ac 12,5", ",", "12.5", {"currency", "decimal comma"}),
            ("0.1000000000000000055511151231257827", ".", "0.1000000000000000055511151231257827", set()),
            ("1e3", ".", "1e3", set()),
            ("+7", ".", "7", set()),
            (" 148.50 ", ".", "148.50", set()),
        ]
        for field, mark, text, changes in cases:
            with self.subTest(field=field):
                self.assertEqual(convert.decimal_text(field, mark, "." if mark == "," else ","), (text, changes))
        refused = [("null", "null"), ("NaN", "null"), ("N/D", "N/D"), ("n/a", "N/A"), ("-", "-"),
                   ("", "an empty field"),
                   ("12,34,5", "not a number"), ("1.2.3", "not a number"), ("abc", "not a number"),
                   ("12%", "not a number"), ("0x1A", "not a number")]
        for field, reason in refused:
            with self.subTest(field=field):
                with self.assertRaises(ValueError) as caught:
                    convert.decimal_text(field)
                self.assertEqual(str(caught.exception), reason)


class Recognised(unittest.TestCase):
    """recognise(), as the check calls it, and the fix line it prints."""

    def test_the_layout_of_each_kind(self):
        cases = [
            # layout, separator, decimal mark, header lines, columns (1-based, as in the notes)
            ("portal", ",", ".", 1, dict(date=1, open=2, high=3, low=4, close=5, volume=7)),
            ("pylib", ",", ".", 3, dict(date=1, open=5, high=3, low=4, close=2, volume=6)),
            ("exchange", ",", ".", 1, dict(date=1, open=4, high=5, low=6, close=2, volume=3)),
            ("quoted_comma", ",", ",", 1, dict(date=1, open=3, high=4, low=5, close=2, volume=6)),
            ("semicolon", ";", ",", 1, dict(date=1, open=2, high=3, low=4, close=5, volume=6)),
            ("terminal", "\t", ".", 1, dict(date=1, time=2, open=3, high=4, low=5, close=6, volume=7)),
            ("angle_intraday", ",", ".", 1, dict(date=3, time=4, open=5, high=6, low=7, close=8, volume=9)),
            ("compact_semicolon", ";", ".", 0, dict(date=1, open=2, high=3, low=4, close=5, volume=6)),
            ("us_semicolon", ";", ".", 0, dict(date=1, time=2, open=3, high=4, low=5, close=6, volume=7)),
            ("aggregates_ns", ",", ".", 1, dict(date=7, open=3, high=5, low=6, close=4, volume=2)),
            ("dataframe", ",", ".", 1, dict(date=2, open=3, high=4, low=5, close=6, volume=7)),
        ]
        for name, sep, mark, skip, columns in cases:
            with self.subTest(layout=name):
                sample = gen_layouts.make(name, 1)
                layout = convert.recognise("densetech", sample.data, convert.Options(**sample.options))
                self.assertEqual((layout.separator, layout.decimal, layout.skip), (sep, mark, skip))
                self.assertEqual({role: k + 1 for role, k in layout.columns.items()}, columns)

    def test_only_the_first_lines_are_looked_at(self):
        data = gen_layouts.make("klines_ms", 1, days=400, bars=4).data
        tail = b"<html><body>not read</body></html>\n"
        layout = convert.recognise("closecast", data + tail, convert.Options(tz="UTC"))
        self.assertEqual((layout.skip, layout.dates.unit), (0, "ms"))
        self.assertEqual(layout.columns, dict(date=0, open=1, high=2, low=3, close=4, volume=5))
        with self.assertRaises(convert.Refused):
            convert.recognise("closecast", data[:2000] + tail, convert.Options(tz="UTC"))

    def test_the_fix_line_runs_as_printed(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "my prices.csv")
            data = gen_layouts.make("quoted", 1).data
            with open(path, "wb") as fh:
                fh.write(data)
            command, refusal = convert.fix_command("densetech", path, data)
            self.assertIsNone(refusal)
            out = os.path.join(tmp, "my prices.densetech.csv")
            self.assertEqual(command, "pricenets-eval convert densetech '%s' -o '%s'" % (path, out))
            status, _, err = run_eval(shlex.split(command)[1:], cwd=tmp)
            self.assertEqual(status, 0, err)
            with open(out, "rb") as fh:
                self.assertEqual(fh.read(), convert.convert("densetech", data)[0])
            epoch = gen_layouts.make("klines_ms", 1).data
            command, refusal = convert.fix_command("closecast", path, epoch)
            self.assertEqual((command, refusal.option, refusal.status), (None, "--tz", 3))
            command, _ = convert.fix_command("closecast", path, epoch, convert.Options(tz="Asia/Tokyo"))
            self.assertTrue(command.endswith(" --tz Asia/Tokyo"), command)
            canonical = convert.convert("densetech", data)[0]
            self.assertEqual(convert.fix_command("densetech", path, canonical), (None, None))


    def test_the_fix_line_writes_where_a_file_can_be(self):
        # Beside a file; in the current directory for a pipe's or a device's
        # name, where nothing can be created.
        for path, out in [("prices.csv", "prices.densetech.csv"), ("d/x.y.txt", "d/x.y.densetech.csv"),
                          ("/tmp/prices", "/tmp/prices.densetech.csv"), ("/dev/stdin", "stdin.densetech.csv"),
                          ("/dev/fd/63", "63.densetech.csv"), ("/proc/self/fd/0", "0.densetech.csv")]:
            self.assertEqual(convert.output_name("densetech", path), out, path)


class Refusals(unittest.TestCase):
    def test_each_is_one_line_with_status_3(self):
        cases = [
            # what, program, extra arguments, file text, words the line holds
            ("a web page", "densetech", [], "<!DOCTYPE html>\n<html><body>Sign in</body></html>\n", "a web page"),
            ("a no-data message", "densetech", [], "No data found, symbol may be delisted\n", "holds no data"),
            ("a rate-limit message", "closecast", [],
             '{\n  "Note": "Thank you for using our API! Our standard API call frequency is 5 calls per minute."\n}\n',
             "a rate-limit message"),
            ("a rate-limit line", "densetech", [], "Too Many Requests\n", "a rate-limit message"),
            ("columns that fit no mapping", "densetech", [], "Foo,Bar,Baz,Qux,Quux\n1,2,3,4,5\n6,7,8,9,10\n",
             "give --columns"),
            ("no separator", "densetech", [], "2024-01-02 1 2 3 4 5\n2024-01-03 1 2 3 4 5\n", "give --sep"),
            ("epoch without a zone", "closecast", [], "time,open,high,low,close\n1704205800,1,2,1,2\n",
             "give --tz ZONE"),
            ("dates of no known form", "densetech", [], "Date,Open,High,Low,Close,Volume\nsoon,1,2,1,2,3\n",
             "give --date-format"),
            ("several tickers", "densetech", [],
             "Symbol,Date,Open,High,Low,Close,Volume\nA,2024-01-02,1,2,1,2,3\nB,2024-01-02,1,2,1,2,3\n",
             "give --symbol S"),
            ("thousands separators that are the field separator too", "densetech", [],
             "Date,Symbol,Open,High,Low,Close,Volume\n2020-01-02,X,1,234.5,1,300.0,1,200.0,1,250.0,1000\n"
             "2020-01-03,X,999.5,1,000.25,998,999,1,500\n", "numbers with thousands separators and no quotes, such "
             "as '1,234.5' at line 2, on 2 of the 2 lines holding more fields than the header names (7)"),
            ("a header alone", "densetech", [], "Date,Open,High,Low,Close,Volume\n", "a header and no rows"),
            ("an empty file", "densetech", [], "", "holds no line of text"),
            ("no row readable", "densetech", [], "Date,Open,High,Low,Close,Volume\n2024-01-02,null,null,null,null,0\n",
             "no row could be read"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for what, program, extra, text, words in cases:
                with self.subTest(what):
                    path = os.path.join(tmp, "in.csv")
                    with open(path, "w") as fh:
                        fh.write(text)
                    out_path = os.path.join(tmp, "out.csv")
                    status, out, err = run_eval(["convert", program, path, "-o", out_path] + extra, cwd=tmp)
                    self.assertEqual((status, out), (3, ""), err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertTrue(err.startswith("pricenets-eval: cannot convert %s for %s: " % (path, program)),
                                    err)
                    self.assertIn(words, err)
                    self.assertFalse(os.path.exists(out_path))

    def test_the_refusal_names_what_it_saw(self):
        data = b"Foo;Bar;Baz;Qux;Quux\n1;2;3;4;5\n"
        with self.assertRaises(convert.Refused) as caught:
            convert.recognise("densetech", data)
        self.assertEqual(str(caught.exception),
                         "no date/open/high/low/close column found: semicolon-separated, fields 5 on 2 lines; "
                         "header names 'Foo', 'Bar', 'Baz', 'Qux', 'Quux': give --columns "
                         "date,time,open,high,low,close,volume (names or positions, - for none)")
        self.assertEqual(caught.exception.option, "--columns")
        self.assertEqual(caught.exception.status, 3)


class Command(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.input = os.path.join(self.tmp.name, "portal.csv")
        with open(self.input, "wb") as fh:
            fh.write(gen_layouts.make("portal", 1, 3).data)
        self.expected, _ = convert.convert("densetech", gen_layouts.make("portal", 1, 3).data)

    def run_convert(self, *args):
        return run_eval(["convert", "densetech", self.input] + list(args), cwd=self.tmp.name)

    def test_to_standard_output_and_to_a_file(self):
        status, out, err = self.run_convert()
        self.assertEqual((status, out.encode()), (0, self.expected))
        self.assertTrue(err.startswith("pricenets-eval: converted %s for densetech, to standard output:\n"
                                       % self.input), err)
        status, out, _ = self.run_convert("-o", "-")
        self.assertEqual((status, out.encode()), (0, self.expected))
        target = os.path.join(self.tmp.name, "out.csv")
        status, out, err = self.run_convert("-o", target)
        self.assertEqual((status, out), (0, ""))
        with open(target, "rb") as fh:
            self.assertEqual(fh.read(), self.expected)
        self.assertIn("3 rows written, ", err)

    def test_a_symbolic_link_is_replaced_and_a_device_written(self):
        elsewhere = os.path.join(self.tmp.name, "elsewhere.csv")
        with open(elsewhere, "w") as fh:
            fh.write("kept\n")
        link = os.path.join(self.tmp.name, "link.csv")
        os.symlink(elsewhere, link)
        self.assertEqual(self.run_convert("-o", link)[0], 0)
        self.assertFalse(os.path.islink(link))
        self.assertEqual(read_text(elsewhere), "kept\n")
        self.assertEqual(read_text(link).encode(), self.expected)
        self.assertEqual(self.run_convert("-o", os.devnull)[0], 0)
        self.assertTrue(stat.S_ISCHR(os.stat(os.devnull).st_mode))
        # /dev/stdout is followed, never replaced, even where standard output
        # is a regular file.
        out_path = os.path.join(self.tmp.name, "out.txt")
        with open(out_path, "wb") as out:
            done = subprocess.run([sys.executable, LAUNCHER, "convert", "densetech", self.input, "-o", "/dev/stdout"],
                                  cwd=self.tmp.name, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(os.path.islink("/dev/stdout"))
        with open(out_path, "rb") as fh:
            self.assertEqual(fh.read(), self.expected)

    def test_the_input_is_never_written(self):
        with open(self.input, "rb") as fh:
            before = fh.read()
        link = os.path.join(self.tmp.name, "same.csv")
        os.symlink(self.input, link)
        for target in (self.input, link, os.path.join(self.tmp.name, ".", "portal.csv")):
            with self.subTest(target=target):
                status, out, err = self.run_convert("-o", target)
                self.assertEqual((status, out), (2, ""))
                self.assertEqual(len(err.splitlines()), 1)
                self.assertIn("is the input: convert never writes over it", err)
                with open(self.input, "rb") as fh:
                    self.assertEqual(fh.read(), before)

    def test_bad_usage_is_one_line_with_status_2(self):
        cases = [[], ["densetech"], ["synthcell", "x.csv"], ["densetech", "a", "b"],
                 ["densetech", "missing.csv"], ["densetech", "."], ["densetech", "x", "--decimal", ";"],
                 ["densetech", "x", "--sep", "ab"], ["densetech", "x", "--symbol", "A B"], ["densetech", "x", "-o", ""],
                 ["densetech", "x", "--bogus"]]
        for args in cases:
            with self.subTest(args=args):
                status, out, err = run_eval(["convert"] + args, cwd=self.tmp.name)
                self.assertEqual((status, out), (2, ""))
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("pricenets-eval: "), err)
        status, out, err = self.run_convert("--tz", "Mars/Olympus_Mons")
        self.assertEqual(status, 2)
        self.assertIn("--tz: 'Mars/Olympus_Mons' is not a time zone", err)

    def test_standard_input(self):
        with open(self.input, "rb") as fh:
            done = subprocess.run([sys.executable, LAUNCHER, "convert", "densetech", "-"], stdin=fh,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.tmp.name)
        self.assertEqual((done.returncode, done.stdout), (0, self.expected))

    def test_help(self):
        status, out, err = run_eval(["convert", "--help"], cwd=self.tmp.name)
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith(convert.USAGE))
        status, out, _ = run_eval(["--help"], cwd=self.tmp.name)
        self.assertIn("pricenets-eval convert PROGRAM FILE", out)


if __name__ == "__main__":
    unittest.main()
