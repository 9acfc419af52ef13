"""The input files read exactly as the programs read them.

The dense programs (densetech, densebase) and closecast share the line rule:
a line ends at '\\n' and keeps it, a NUL byte ends what the tokeniser sees of
it, fields are split at runs of commas (strtok: an empty field takes no
place), and no line may be longer than 64 MiB. Numbers are the C library's
own strtod (dense) and strtof (closecast), called through ctypes, so every
odd form ("0x10", " 12abc", "1e999") reads as the programs read it.

Each reader returns a record of what it saw: the rows or days it keeps, and,
for the check, where every skipped line and odd field was.
"""
import ctypes
import ctypes.util
import math
from dataclasses import dataclass, field

from .errors import usage_error

MAX_LINE_BYTES = 64 << 20
MAX_SAMPLES = 100000
MAX_DAYS = 600
DATE_LEN = 10  # closecast's day is the first 10 characters of the timestamp

_libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
_libc.strtod.restype = ctypes.c_double
_libc.strtod.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]
_libc.strtof.restype = ctypes.c_float
_libc.strtof.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]


def c_number(text, single=False):
    """The C library's strtod (strtof when single) of a field: the value of
    the number at its start (leading white space skipped, trailing text
    ignored) and whether any number was read at all."""
    buf = ctypes.create_string_buffer(text)
    end = ctypes.c_char_p()
    value = (_libc.strtof if single else _libc.strtod)(buf, ctypes.byref(end))
    consumed = ctypes.cast(end, ctypes.c_void_p).value != ctypes.addressof(buf)
    return value, consumed


def f32(x):
    return ctypes.c_float(x).value


def f32_text(x):
    """The shortest text that reads back as the single-precision x."""
    for digits in range(6, 10):
        text = "%.*g" % (digits, x)
        if f32(float(text)) == x:
            return text
    return repr(x)


def physical_lines(source):
    """(line number from 1, line) for each line of bytes or of a binary file
    as the programs' line reader returns it: line end included (it stays part
    of the last field, and a line ending in a comma has one field more), cut
    at its first NUL byte (where strtok stops reading it). A line longer than
    the programs take ends the reading with a Failure."""
    number = 0
    if isinstance(source, (bytes, bytearray)):
        parts = bytes(source).split(b"\n")
        ends = [b"\n"] * (len(parts) - 1) + [b""]
        lines = (p + e for p, e in zip(parts, ends) if p + e)
        for line in lines:
            number += 1
            bound_line(line, number)
            yield number, line.split(b"\0", 1)[0]
        return
    while True:
        line = source.readline(MAX_LINE_BYTES + 1)
        if not line:
            return
        number += 1
        bound_line(line, number)
        yield number, line.split(b"\0", 1)[0]


def bound_line(line, number):
    """Refuses a line (number None: a line of a pipe) longer than the
    programs read."""
    body = len(line) - (1 if line.endswith(b"\n") else 0)
    if body > MAX_LINE_BYTES:
        raise usage_error("%s is longer than 64 MiB, the longest line the programs read"
                          % ("line %d" % number if number is not None else "a line"))


def fields_of(line):
    """strtok(line, ","): runs of commas are one separator, so empty fields
    take no place."""
    return [f for f in line.split(b",") if f]


class Tally:
    """How many times something held, the first line where it did and what
    that line showed."""

    def __init__(self):
        self.count = 0
        self.first = None
        self.example = None

    def add(self, number, example=None):
        if self.first is None:
            self.first = number
            self.example = example
        self.count += 1


class PriceChecks:
    """What the check looks at in every row (or bar) as it is read: the
    price relations, the signs, and the normaliser's sums of squares."""

    def __init__(self):
        self.count = 0
        self.high_below_low = Tally()
        self.outside = Tally()  # Open or Close outside [Low, High]
        self.not_positive = {name: Tally() for name in PRICE_COLUMNS[:4]}
        self.zero = {name: Tally() for name in PRICE_COLUMNS[:4]}
        self.zero_volume = Tally()
        self.squares = [0.0] * 5
        self.overflow = {}  # column -> Tally of rows once its sum of squares is not finite

    def add(self, number, values):
        o, h, l, c, v = values
        self.count += 1
        if h < l:
            self.high_below_low.add(number)
        elif not (l <= o <= h and l <= c <= h):
            self.outside.add(number)
        for name, x in zip(PRICE_COLUMNS, values[:4]):
            if x <= 0:
                self.not_positive[name].add(number)
            if x == 0:
                self.zero[name].add(number)
        if v == 0:
            self.zero_volume.add(number)
        for k, x in enumerate(values):
            self.squares[k] += x * x
            if not math.isfinite(self.squares[k]):
                self.overflow.setdefault(PRICE_COLUMNS[k], Tally()).add(number)


@dataclass
class PriceRows:
    """The dense programs' rows: (open, high, low, close, volume) per kept
    line, each with its line number and its first field."""
    rows: list = field(default_factory=list)
    lines: list = field(default_factory=list)
    leading: list = field(default_factory=list)
    header: bytes = None
    lines_read: int = 0
    skipped: dict = field(default_factory=dict)  # reason -> Tally
    no_number: dict = field(default_factory=dict)  # column name -> Tally
    quoted: Tally = field(default_factory=Tally)
    not_read: bool = False  # lines after the last row the programs take
    checks: PriceChecks = field(default_factory=PriceChecks)


PRICE_COLUMNS = ("Open", "High", "Low", "Close", "Volume")
DAY_COLUMNS = PRICE_COLUMNS
SKIP_FEW_FIELDS = "with fewer than %d fields"
SKIP_NOT_FINITE = "with a value that is not finite"
SKIP_NO_NUMBER = "with a field that holds no number"


def _tally(table, key, number):
    table.setdefault(key, Tally()).add(number)


def scan_price_rows(source):
    """The rows densetech and densebase store. The first line is a header,
    skipped whatever it holds; a line needs seven non-empty fields, of which
    fields 3 to 7 are read with strtod (no number reads as 0); a line with a
    value that is not finite is skipped; at most MAX_SAMPLES rows, after
    which one more line is read to tell whether the file went on."""
    scan = PriceRows()
    for number, line in physical_lines(source):
        scan.lines_read = number
        if number == 1:
            scan.header = line
            continue
        if len(scan.rows) == MAX_SAMPLES:
            scan.not_read = True
            break
        fields = fields_of(line)
        if len(fields) < 7:
            _tally(scan.skipped, SKIP_FEW_FIELDS % 7, number)
            continue
        read = [c_number(f) for f in fields[2:7]]
        values = tuple(v for v, _ in read)
        if not all(math.isfinite(v) for v in values):
            _tally(scan.skipped, SKIP_NOT_FINITE, number)
            continue
        for name, f, (_, consumed) in zip(PRICE_COLUMNS, fields[2:7], read):
            if not consumed:
                scan.no_number.setdefault(name, Tally()).add(number, f)
        quoted = [f for f in fields[2:7] if b'"' in f]
        if quoted:
            scan.quoted.add(number, quoted[0])
        scan.checks.add(number, values)
        scan.rows.append(values)
        scan.lines.append(number)
        scan.leading.append(fields[0][:32])
    return scan


def read_price_rows(source):
    return scan_price_rows(source).rows


@dataclass
class Day:
    """One of closecast's days, in single precision: its key (the first 10
    characters of its bars' timestamps), prices, volume, and where it came
    from. A day with a price not above 0 or a volume below 0 is not valid:
    closecast drops it."""
    date: str
    open: float
    high: float
    low: float
    close: float
    volume: float
    line: int
    bars: int = 1

    @property
    def valid(self):
        return self.open > 0 and self.high > 0 and self.low > 0 and self.close > 0 and \
            self.volume >= 0 and math.isfinite(self.volume)

    def values(self):
        return [self.date, self.open, self.high, self.low, self.close, self.volume]


@dataclass
class DailyBars:
    """closecast's days: the valid ones it keeps (at most MAX_DAYS), and
    every day it built, the dropped ones included."""
    days: list = field(default_factory=list)
    built: list = field(default_factory=list)
    lines_read: int = 0
    header: bytes = None
    first_line: bytes = None
    bars: int = 0
    skipped: dict = field(default_factory=dict)
    quoted: Tally = field(default_factory=Tally)
    not_read: bool = False  # days after the MAX_DAYS-th valid one
    checks: PriceChecks = field(default_factory=PriceChecks)


def scan_daily_bars(source):
    """closecast's daily bars: runs of bars whose timestamps share their
    first 10 characters make a day (the same key later is another day), in
    single precision; a first line holding "Timestamp" is a header; a line
    needs six fields whose last five all start with a finite number; valid
    days only, at most MAX_DAYS, and reading stops at the day after."""
    scan = DailyBars()
    day = None

    def emit(d):
        scan.built.append(d)
        if not d.valid:
            return True
        if len(scan.days) < MAX_DAYS:
            scan.days.append(d)
            return True
        scan.not_read = True
        return False

    for number, line in physical_lines(source):
        scan.lines_read = number
        if number == 1:
            scan.first_line = line
            if b"Timestamp" in line:
                scan.header = line
                continue
        fields = fields_of(line)
        if len(fields) < 6:
            _tally(scan.skipped, SKIP_FEW_FIELDS % 6, number)
            continue
        values = []
        reason = None
        for f in fields[1:6]:
            v, consumed = c_number(f, single=True)
            if not consumed:
                reason = SKIP_NO_NUMBER
                break
            if not math.isfinite(v):
                reason = SKIP_NOT_FINITE
                break
            values.append(v)
        quoted = [f for f in fields[1:6] if b'"' in f]
        if quoted:
            scan.quoted.add(number, quoted[0])
        if reason:
            _tally(scan.skipped, reason, number)
            continue
        scan.bars += 1
        scan.checks.add(number, values)
        key = fields[0][:DATE_LEN].decode("latin-1")
        o, h, l, c, v = values
        if day is not None and key == day.date:
            if h > day.high:
                day.high = h
            if l < day.low:
                day.low = l
            day.close = c
            day.volume = f32(day.volume + v)
            day.bars += 1
            continue
        if day is not None and not emit(day):
            day = None
            break
        day = Day(key, o, h, l, c, v, number)
    if day is not None:
        emit(day)
    return scan


def read_daily_bars(source):
    """closecast's valid days as lists [date, open, high, low, close,
    volume]."""
    return [d.values() for d in scan_daily_bars(source).days]
