"""The readers' number conversion against the C library: a table of tricky
fields, random decimals and decimals at and around the halfway points
between floats; and whole files read column by column against the same
files read line by line."""
import ctypes
import ctypes.util
import random
import struct
import subprocess
import sys
import unittest
from fractions import Fraction
from unittest import mock

from support import reading, source

TRICKY = [b"0", b"-0", b"0.0", b"-0.0", b".5", b"-.5", b"5.", b"-5.", b"00012.50", b"147.57", b"61634",
          b"16777217", b"16777219", b"33554435", b"0.1", b"0.30000000000000004", b"1e5", b"1E-3", b"1e", b"1e+",
          b"+5", b" 5", b"\t5", b"5 ", b"5\r\n", b"5\n", b"0x10", b"0X1p3", b"-0x.8", b"inf", b"-Infinity",
          b"nan", b"NAN(123)", b"1e999", b"-1e999", b"1e-999", b"1e-310", b"1e-45", b"7e-46", b"1e39",
          b"3.4028235e38", b"340282356779733661637539395458142568448",
          b"340282356779733661637539395458142568447", b"340282356779733661637539395458142568449",
          b"1_000", b"1,5", b"12abc", b"$5", b"\"5\"", b"", b"-", b".", b"-.", b"1-2", b"1.2.3", b"--1",
          b"1.38M", b"850.30K", b"09:30", b"0930", b"2024-01-02", b"\xef\xbb\xbf5", b"NA", b"null", b"N/D",
          b"nan", b"Nan", b"iNf", b"in", b"n", b"\v\f5", b"\x855", b"\xa05", b" \n", b"+", b"+.5", b"-inf",
          b"9999999999999", b"99999999999999", b"0.000000000001", b"0.0000000000001",
          b"1.00000005960464477539062", b"1.000000059604644775390625", b"1.000000059604644775390626",
          b"1.00000017881393432617187499999999", b"1.000000178813934326171875",
          b"1.00000017881393432617187500000001"]


LIBC = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
LIBC.strtod.restype, LIBC.strtof.restype = ctypes.c_double, ctypes.c_float
LIBC.strtod.argtypes = LIBC.strtof.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]


def strto(text, single):
    """The C library's own strtod or strtof: (value, whether it read a
    number)."""
    buf = ctypes.create_string_buffer(text)
    end = ctypes.c_char_p()
    value = (LIBC.strtof if single else LIBC.strtod)(buf, ctypes.byref(end))
    return value, ctypes.cast(end, ctypes.c_void_p).value != ctypes.addressof(buf)


def bits32(x):
    return struct.pack("<f", x) if x == x else b"nan"


def bits64(x):
    return struct.pack("<d", x) if x == x else b"nan"


def halfway_decimals(rng, count):
    """Decimals exactly halfway between two adjacent floats, and just above
    and below by a little less than half a double's step (which their double
    rounds to the halfway point itself) and by much more."""
    out = []
    for _ in range(count):
        exponent = rng.randint(-30, 30)
        mantissa = rng.randrange(1 << 23, 1 << 24)
        mid = Fraction(2 * mantissa + 1, 1 << 25) * Fraction(2) ** exponent
        for offset in (0, Fraction(1, 10 ** 30), -Fraction(1, 10 ** 30), mid / (1 << 60), -mid / (1 << 60),
                       mid / (1 << 40)):
            value = mid + offset
            out.append(_decimal_text(value, 60))
    return out


def _decimal_text(value, digits):
    """value as a plain decimal with `digits` digits after the point (exact
    for the halfway points, whose expansions end)."""
    whole = value.numerator // value.denominator
    rest = value - whole
    frac = rest * 10 ** digits
    text = "%d.%0*d" % (whole, digits, frac.numerator // frac.denominator)
    return text.rstrip("0").encode()


class Numbers(unittest.TestCase):
    def assert_same(self, fields):
        for text in fields:
            for single in (False, True):
                with self.subTest(field=text, single=single):
                    want, want_read = strto(text, single)
                    pack = bits32 if single else bits64
                    for read in (reading.number_of, reading.c_number):
                        got, got_read = read(text, single)
                        self.assertEqual((pack(got), got_read), (pack(want), want_read), read.__name__)

    def test_tricky_fields(self):
        self.assert_same(TRICKY)

    def test_random_decimals(self):
        rng = random.Random(20240102)
        fields = []
        for _ in range(3000):
            digits = rng.randint(1, 25)
            point = rng.randint(0, digits)
            text = "".join(rng.choice("0123456789") for _ in range(digits))
            text = text[:point] + "." + text[point:] if rng.random() < 0.8 else text
            fields.append(("-" if rng.random() < 0.2 else "") + text)
        self.assert_same([f.encode() for f in fields])

    def test_halfway_decimals(self):
        fields = halfway_decimals(random.Random(7), 300)
        # Among them decimals whose double is exactly a halfway point while
        # they are not: the case a cast of the double gets wrong.
        wrong = [f for f in fields if reading.f32(float(f)) != strto(f, True)[0]]
        self.assertGreater(len(wrong), 50)
        self.assert_same(fields)

    def test_short_decimals_need_no_second_look(self):
        # Every plain decimal of at most 13 characters whose double is a
        # halfway point between floats is that point itself.
        rng = random.Random(3)
        for _ in range(20000):
            text = b"%.*f" % (rng.randint(0, 8), rng.uniform(0, 10 ** rng.randint(0, 5)))
            text = text[:reading.SHORT_PLAIN]
            with self.subTest(field=text):
                self.assertEqual(bits32(reading.f32(float(text))), bits32(strto(text, True)[0]))


def generated(tool, *args):
    return subprocess.run([sys.executable, source("tools", tool)] + [str(a) for a in args], check=True,
                          stdout=subprocess.PIPE).stdout


def spoiled(data, rng, lines):
    """data with some lines replaced by odd ones, in some of the blocks."""
    out = data.split(b"\n")
    for _ in range(12):
        k = rng.randrange(1, len(out) - 1)
        out[k] = rng.choice(lines)(out[k])
    return b"\n".join(out)


ODD_LINES = [
    lambda l: l.replace(b",", b",,", 1),
    lambda l: l + b",extra",
    lambda l: l.replace(b",", b",+", 1),
    lambda l: l[:-1] + b"K",
    lambda l: b"",
    lambda l: l + b"\r",
    lambda l: l.replace(b".", b"", 1),
    lambda l: l.replace(b",", b",0.1000000000000000055511151231257827", 1),
    lambda l: l.replace(b"0", b"\0", 1),
    lambda l: l.split(b",")[0] + b",-1,-1,-1,-1,0",
    lambda l: l.split(b",")[0] + b",1e999,1,1,1,1",
]


def summary(scan):
    days = [(d.values(), d.line, d.bars, sorted(map(str, d.dates))) for d in getattr(scan, "built", [])]
    checks = scan.checks
    tallies = [(t.count, t.first, t.where) for t in (checks.high_below_low, checks.outside, checks.zero_volume)]
    return (getattr(scan, "rows", None), getattr(scan, "lines", None), getattr(scan, "leading", None), days,
            scan.lines_read, scan.not_read, checks.count, tallies,
            {k: (t.count, t.first) for k, t in checks.overflow.items()},
            {k: (t.count, t.first) for k, t in scan.skipped.items()})


class Blocks(unittest.TestCase):
    """Files read column by column where the lines allow it give exactly
    what the same files read line by line give."""

    def assert_blocks_same(self, scan, data):
        with mock.patch.object(reading, "plain_columns", lambda *a: None):
            by_line = summary(scan(data))
        self.assertEqual(summary(scan(data)), by_line)

    def test_generated_files(self):
        rng = random.Random(5)
        daily = generated("gen_daily.py", 3000)
        intraday = generated("gen_intraday.py", 60)
        for name, data in (("daily", daily), ("intraday", intraday), ("daily spoiled", spoiled(daily, rng, ODD_LINES)),
                           ("intraday spoiled", spoiled(intraday, rng, ODD_LINES)),
                           ("intraday, no header", intraday.split(b"\n", 1)[1]),
                           ("daily, CRLF", daily.replace(b"\n", b"\r\n")),
                           ("intraday, CRLF", intraday.replace(b"\n", b"\r\n")),
                           ("intraday, quoted timestamps", b"\n".join(b'"%s"%s' % (l[:19], l[19:]) if l[:1].isdigit()
                                                                      else l for l in intraday.split(b"\n"))),
                           ("intraday, two-digit years", b"\n".join(l[5:7] + b"/" + l[8:10] + b"/" + l[2:4] + l[10:]
                                                                    if l[:1].isdigit() else l
                                                                    for l in intraday.split(b"\n")))):
            for scan in (reading.scan_price_rows, reading.scan_daily_bars):
                with self.subTest(file=name, reader=scan.__name__):
                    self.assert_blocks_same(scan, data)

    def test_the_limits(self):
        # The 100000th row and the line after it, the 600th day and the day
        # after it, falling inside a block.
        rows = b"h\n" + b"".join(b"d,s,%d.5,%d,1,2,3\n" % (k, k + 1) for k in range(reading.MAX_SAMPLES + 5))
        self.assert_blocks_same(reading.scan_price_rows, rows)
        bars = b"".join(b"2024-%02d-%02d 09:%02d,1,2,0.5,1.5,%d\n" % (1 + d // 28, 1 + d % 28, b, b)
                        for d in range(12 * 28) for b in range(3)) * 2
        self.assert_blocks_same(reading.scan_daily_bars, bars)


if __name__ == "__main__":
    unittest.main()
