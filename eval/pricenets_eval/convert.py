"""pricenets-eval convert PROGRAM FILE [-o OUT]: a price file in the layout a
portal, a broker or a data vendor exports, rewritten in the layout PROGRAM
reads.

  densetech, densebase   Date,Symbol,Open,High,Low,Close,Volume
  closecast              Timestamp,Open,High,Low,Close,Volume, the timestamps
                         as YYYY-MM-DD HH:MM:SS local times

oldest first. Recognising and rewriting are pure functions over the file's
bytes (recognise, convert); main() is the command around them. Numbers are
rewritten as text (thousands separators and currency signs removed, a decimal
comma made a point, K/M/B suffixes scaled by moving the decimal point), never
through a binary float, so that the program reads the value the source wrote.
"""
import argparse
import csv
import datetime
import os
import re
import signal
import stat
import sys

from . import files
from .errors import Failure, Interrupted, shown, usage_error
from .records import record

PROGRAMS = ("densetech", "densebase", "closecast")
DENSE_HEADER = "Date,Symbol,Open,High,Low,Close,Volume"
CLOSECAST_HEADER = "Timestamp,Open,High,Low,Close,Volume"
DEFAULT_SYMBOL = "TICKER"
ROLES = ("date", "time", "open", "high", "low", "close", "volume")
PRICES = ("open", "high", "low", "close", "volume")
SAMPLE_LINES = 1000  # the lines recognise() looks at
MAX_INPUT_BYTES = 1 << 30
MAX_SYMBOL = 32
MAX_DAYS = 600  # the days closecast keeps
MAX_ROWS = 100000  # the rows the dense programs keep
REFUSED = 3

USAGE = "usage: pricenets-eval convert PROGRAM FILE [-o OUT] [--tz ZONE] [--columns LIST]\n" \
        "           [--sep C] [--decimal C] [--date-format F] [--symbol S]"
HELP = USAGE + """

Writes FILE (a price file as a portal, broker or vendor exports it; - for
standard input) in the layout PROGRAM reads, oldest first:
  densetech, densebase  Date,Symbol,Open,High,Low,Close,Volume
  closecast             Timestamp,Open,High,Low,Close,Volume
                        (YYYY-MM-DD HH:MM:SS local times)
and says on standard error what it recognised and every change it made.

Options:
  -o OUT             write to OUT (default, or -, standard output); written
                     whole and renamed into place
  --tz ZONE          the exchange's time zone (an IANA name such as
                     America/New_York): needed for Unix-epoch timestamps;
                     times with a zone offset are moved into it
  --columns LIST     the columns of date,time,open,high,low,close,volume, by
                     header name or 1-based position, - for none (six items:
                     date,open,high,low,close,volume); or role=column items
                     such as date=1,open=2,high=3,low=4,close=5,symbol=6
  --sep C            the field separator: , ; tab | or the character
  --decimal C        the decimal mark: . or ,
  --date-format F    a strptime format (%d.%m.%Y %H:%M), or the order of an
                     ambiguous date (dmy, mdy, ymd), or an epoch unit (s, ms,
                     us, ns)
  --symbol S         the symbol written in every row (densetech, densebase);
                     with a ticker column, only that ticker's rows
  -h, --help         print this help and exit

Exit status: 0 written; 2 bad usage or a file that cannot be read or written;
3 the file was not recognised (one line says what was seen and which option
would settle it).
"""


class Refused(Failure):
    """The file cannot be converted as it stands: one line naming what was
    seen, and `option`, the option that would settle it (None: none would)."""

    def __init__(self, message, option=None):
        super().__init__(message, REFUSED)
        self.option = option


@record
class Options:
    tz: str = None
    columns: str = None
    sep: str = None
    decimal: str = None
    date_format: str = None
    symbol: str = None


@record
class Layout:
    """What recognise() found. Column indexes are 0-based."""
    program: str
    separator: str
    decimal: str
    thousands: str  # the thousands mark that goes with the decimal one
    header: list  # the header line's names (None: no header)
    skip: int  # lines before the first row (the header and its continuation lines)
    columns: dict  # role -> column index (time, volume may be absent)
    ignored: list  # the header's names that are not read
    dates: object  # the date column's _DateKind
    time_digits: int  # the time column's form: 0 HH:MM[:SS], 4 HHMM, 6 HHMMSS
    symbol: str
    symbol_from: str  # where the symbol came from, as said in the notes
    symbol_column: int = None
    utc: bool = False  # the header says the times are GMT/UTC
    bom: str = None  # the byte-order mark removed, if any
    encoding: str = "UTF-8"
    quoted: bool = False
    names: list = None  # the header's names as written
    zone: object = None  # the ZoneInfo of --tz
    zero_volume: str = None  # the volume column passed over, 0 throughout, for the tick volume
    either_mark: str = None  # a number that either decimal mark reads, when no number told the mark
    sep_line: str = None  # a first line sep=C, skipped

    def describe(self):
        sep = SEPARATOR_NAMES.get(self.separator, repr(self.separator))
        return "%s-separated, decimal mark %r" % (sep, self.decimal)


# ---------------------------------------------------------------------------
# Text and lines

_WEB_PAGE = re.compile(r"<\s*(!doctype\s+html|html|head|body|script|title)\b", re.I)
_RATE_LIMIT = re.compile(r"rate.?limit|too many requests|api call frequency|thank you for using|"
                         r"premium endpoint|quota|limit (reached|exceeded)|try again later", re.I)
_NO_DATA = re.compile(r"\bno data\b|\bno results\b|delisted|not found|invalid (api|symbol|ticker)", re.I)


def _decode(data):
    """(text, byte-order mark removed or None, encoding)."""
    if data.startswith(b"\xef\xbb\xbf"):
        text, encoding = _utf8(data[3:])
        return text, "a UTF-8 byte-order mark", encoding
    for bom, codec in ((b"\xff\xfe", "utf-16-le"), (b"\xfe\xff", "utf-16-be")):
        if data.startswith(bom):
            try:
                return data[2:].decode(codec), "a UTF-16 byte-order mark", "UTF-16"
            except UnicodeDecodeError:
                raise Refused("a UTF-16 byte-order mark, then bytes that are not UTF-16 text")
    text, encoding = _utf8(data)
    return text, None, encoding


def _utf8(data):
    try:
        return data.decode("utf-8"), "UTF-8"
    except UnicodeDecodeError:
        return data.decode("latin-1"), "Latin-1 (not UTF-8)"


def _lines(text):
    """(line number from 1, line) for each line that is not blank."""
    out = []
    for number, line in enumerate(re.split(r"\r\n|\r|\n", text), 1):
        if line.strip():
            out.append((number, line))
    return out


def _quote(text, width=60):
    text = shown(text)
    return text if len(text) <= width else text[:width - 3] + "..."


def _split(line, sep):
    if '"' not in line:
        return [f.strip() for f in line.split(sep)]
    try:
        fields = next(csv.reader([line], delimiter=sep, quotechar='"', skipinitialspace=True))
    except (csv.Error, StopIteration):
        fields = line.split(sep)
    return [f.strip() for f in fields]


def _refuse_text(lines):
    """Stops on a web page, a JSON document, a download's error message."""
    if not lines:
        raise Refused("the file holds no line of text", None)
    head = "\n".join(line for _, line in lines[:20])
    first = lines[0][1].strip()
    if _WEB_PAGE.search(head):
        raise Refused("a web page (first line %r), not a price table: save the data's download link, "
                      "not the page" % _quote(first), None)
    if first.startswith(("{", "[")) and not re.match(r"^\[\s*\d", first):
        kind = "a rate-limit message" if _RATE_LIMIT.search(head) else "a JSON document"
        raise Refused("%s (first line %r), not a price table" % (kind, _quote(first)), None)


def _refuse_message(lines):
    """A file with no table at all: a download's message, named as such."""
    head = " ".join(line for _, line in lines[:5])
    first = _quote(lines[0][1].strip())
    if _RATE_LIMIT.search(head):
        raise Refused("a rate-limit message (%r), not a price table: download it again later" % first, None)
    if _NO_DATA.search(head):
        raise Refused("%r: the download holds no data (check the symbol and the dates asked for)" % first, None)


# ---------------------------------------------------------------------------
# Separators and numbers

SEPARATORS = ("\t", ";", ",", "|")
SEPARATOR_NAMES = {"\t": "tab", ",": "comma", ";": "semicolon", "|": "bar"}
_PLAIN = re.compile(r"^-?\d+(\.\d+)?$")  # as strtod reads it and as it is written back
_NO_CHANGE = frozenset()
_NUMBER = re.compile(r"^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$")
_NULLS = {"null": "null", "nan": "null", "none": "null", "n/a": "N/A", "na": "N/A", "#n/a": "N/A",
          "n/d": "N/D", "nd": "N/D", "-": "-", "--": "-", "\u2014": "-", "\u2013": "-", "": "an empty field"}
_CURRENCY = "$\u20ac\u00a3\u00a5\u20b9"
_SUFFIX = {"k": 3, "m": 6, "b": 9}
_SPACES = " \u00a0\u202f'"


def _field_counts(lines, sep):
    counts = {}
    for _, line in lines:
        n = len(_split(line, sep))
        counts[n] = counts.get(n, 0) + 1
    return counts


def _pick_separator(lines, given):
    if given is not None:
        return given
    sample = lines[:50]
    for sep in SEPARATORS:
        counts = _field_counts(sample, sep)
        wide = sum(c for n, c in counts.items() if n >= 5)
        # Most lines, or all but a stray line or two (a footer, a note).
        if wide >= 1 and (wide >= 0.8 * len(sample) or wide >= 2 and len(sample) - wide <= 2):
            return sep
    counts = _field_counts(sample, ",")
    _refuse_message(lines)
    shape = ", ".join("%d fields on %d" % (n, c) for n, c in sorted(counts.items(), key=lambda x: -x[1])[:3])
    raise Refused("no separator gives five fields or more on most lines (by commas: %s of %d lines; "
                  "first line %r): give --sep C" % (shape, len(sample), _quote(lines[0][1])), "--sep")


def _bare(raw):
    """The number's text without currency, suffix and spaces: (text, currency,
    suffix power) or None for a field that is no number at all."""
    s = raw.strip().replace("\u2212", "-")
    currency = False
    for _ in range(2):
        if s and s[0] in _CURRENCY:
            s, currency = s[1:].strip(), True
        if s and s[-1] in _CURRENCY:
            s, currency = s[:-1].strip(), True
        if len(s) > 1 and s[0] in "+-" and s[1] in _CURRENCY:
            s, currency = s[0] + s[2:].strip(), True
    power = 0
    if s[-1:].lower() in _SUFFIX and s[:-1].strip()[-1:].isdigit():
        power, s = _SUFFIX[s[-1].lower()], s[:-1].strip()
    for c in _SPACES:
        s = s.replace(c, "")
    if not s or not re.match(r"^[+-]?[\d.,]*\d[\d.,]*([eE][+-]?\d+)?$", s):
        return None
    return s, currency, power


def _mark_vote(s):
    """Which decimal mark a number's text shows: '.', ',', or None
    (either would do, as 1,234 or 1.234)."""
    body = s.lstrip("+-").split("e")[0].split("E")[0]
    dots, commas = body.count("."), body.count(",")
    if dots and commas:
        return "." if body.rfind(".") > body.rfind(",") else ","
    for mark, other, n in ((",", ".", commas), (".", ",", dots)):
        if n > 1:
            return other
        if n == 1:
            return None if len(body) - body.rfind(mark) - 1 == 3 else mark
    return None


def _grouped(integer, thousands):
    groups = integer.split(thousands)
    return 1 <= len(groups[0]) <= 3 and all(len(g) == 3 for g in groups[1:])


def decimal_text(raw, decimal=".", thousands=","):
    """A number field as plain decimal text for strtod and strtof, and what
    was changed: (text, changes) with changes a set of 'currency',
    'thousands', 'decimal comma', 'suffix'. Raises ValueError with the reason
    (a null marker named as written, or 'not a number')."""
    if _PLAIN.match(raw) and (decimal == "." or "." not in raw):
        return raw, _NO_CHANGE
    key = raw.strip().lower()
    if key in _NULLS:
        raise ValueError(_NULLS[key])
    bare = _bare(raw)
    if bare is None:
        raise ValueError("not a number")
    s, currency, power = bare
    changes = set()
    if currency:
        changes.add("currency")
    sign = ""
    if s[0] in "+-":
        sign, s = ("-" if s[0] == "-" else ""), s[1:]
    exponent = ""
    m = re.search(r"[eE][+-]?\d+$", s)
    if m:
        s, exponent = s[:m.start()], m.group()
    if thousands in s:
        integer = s.split(decimal)[0]
        if not _grouped(integer, thousands):
            raise ValueError("not a number")
        s = s.replace(thousands, "")
        changes.add("thousands")
    if decimal != "." and decimal in s:
        s = s.replace(decimal, ".")
        changes.add("decimal comma")
    if not _NUMBER.match(s + exponent):
        raise ValueError("not a number")
    if power:
        changes.add("suffix")
        s, exponent = _shift(s, exponent, power), ""
    return sign + s + exponent, changes


def _shift(digits, exponent, power):
    """digits (d+[.d*]) times 10**power, as plain decimal text: the decimal
    point moved, no arithmetic."""
    power += int(exponent[1:]) if exponent else 0
    whole, _, frac = digits.partition(".")
    if power >= 0:
        frac = frac + "0" * max(0, power - len(frac))
        whole, frac = whole + frac[:power], frac[power:]
    else:
        whole = "0" * max(0, -power - len(whole) + 1) + whole
        whole, frac = whole[:power], whole[power:] + frac
    whole = whole.lstrip("0") or "0"
    frac = frac.rstrip("0")
    return whole + ("." + frac if frac else "")


def _pick_decimal(rows, columns, given):
    """(the decimal mark, an example of a number either mark would read,
    when nothing told the mark)."""
    if given is not None:
        return given, None
    votes = {".": 0, ",": 0}
    either = None
    for fields in rows:
        for role in PRICES:
            k = columns.get(role)
            if k is None or k >= len(fields):
                continue
            bare = _bare(fields[k])
            if bare is not None:
                vote = _mark_vote(bare[0])
                if vote:
                    votes[vote] += 1
                elif either is None and ("," in bare[0] or "." in bare[0]):
                    either = fields[k]
    if votes[","] > votes["."]:
        return ",", None
    return ".", either if votes["."] == 0 else None


# ---------------------------------------------------------------------------
# Dates and times

MONTHS = {m: k for k, m in enumerate(("jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct",
                                      "nov", "dec"), 1)}
_ZONE = r"\s*(Z|UTC|GMT|[+-]\d{2}:?\d{2})?"
_TIME = r"(?:[T ]+(\d{1,2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?\s*([AaPp][Mm])?)?" + _ZONE + "$"
_FORMS = {
    "compact": re.compile(r"^(\d{4})(\d{2})(\d{2})(?:[ T_-]?(\d{2})(\d{2})(\d{2})?)?" + _ZONE + "$"),
    "ymd": re.compile(r"^(\d{4})([-/.])(\d{1,2})\2(\d{1,2})" + _TIME),
    "xxy": re.compile(r"^(\d{1,2})([-/.])(\d{1,2})\2(\d{4}|\d{2})" + _TIME),
    "dmony": re.compile(r"^(\d{1,2})[ -]([A-Za-z]{3,9})\.?[ -,]+(\d{4}|\d{2})" + _TIME),
    "monyd": re.compile(r"^([A-Za-z]{3,9})\.? (\d{1,2}),? (\d{4})" + _TIME),
    "epoch": re.compile(r"^(\d{9,19})(?:\.(\d+))?$"),
}
_CLOCK = re.compile(r"^(\d{1,2}):(\d{2})(?::(\d{2})(?:[.,]\d+)?)?\s*([AaPp][Mm])?$")
EPOCH_UNITS = (("s", 0), ("ms", 3), ("us", 6), ("ns", 9))


@record
class Stamp:
    """A row's time: the wall-clock date and time it states (time None: a
    date alone), its zone offset in minutes if it states one, or its
    Unix-epoch seconds."""
    date: tuple
    time: tuple = None
    offset: int = None
    epoch: int = None


def _year(text):
    y = int(text)
    if len(text) == 2:
        y += 2000 if y < 69 else 1900
    return y


def _clock(h, mi, s, ampm):
    h, mi, s = int(h), int(mi), int(s or 0)
    if ampm:
        if not 1 <= h <= 12:
            raise ValueError("hour")
        h = h % 12 + (12 if ampm.lower() == "pm" else 0)
    if h > 23 or mi > 59 or s > 60:
        raise ValueError("time")
    return h, mi, min(s, 59)


def _offset(text):
    if not text:
        return None
    if text in ("Z", "UTC", "GMT"):
        return 0
    sign = -1 if text[0] == "-" else 1
    digits = text[1:].replace(":", "")
    return sign * (int(digits[:2]) * 60 + int(digits[2:]))


class _DateKind:
    """How a column's dates are written: one of the forms above, with, for
    day/month/year, which of the first two numbers is the day; or a
    strptime format; or Unix epoch with its unit."""

    def __init__(self, form, order=None, unit=None, fmt=None):
        self.form, self.order, self.unit, self.fmt = form, order, unit, fmt
        self.assumed = False  # the order of day and month is a guess: no number above 12 told it

    def describe(self):
        if self.form == "epoch":
            return "Unix epoch %s" % {"s": "seconds", "ms": "milliseconds", "us": "microseconds",
                                      "ns": "nanoseconds"}[self.unit]
        if self.form == "strptime":
            return "the format %s" % self.fmt
        return {"compact": "YYYYMMDD", "ymd": "year-month-day", "dmony": "day month-name year",
                "monyd": "month-name day year",
                "xxy": "day, month, year" if self.order == "dmy" else "month, day, year"}[self.form]

    def parse(self, text):
        text = text.strip()
        if self.form == "strptime":
            t = datetime.datetime.strptime(text, self.fmt)
            off = t.utcoffset()
            return Stamp((t.year, t.month, t.day), (t.hour, t.minute, t.second) if "%H" in self.fmt or
                         "%I" in self.fmt else None, None if off is None else int(off.total_seconds() // 60))
        m = _FORMS[self.form].match(text)
        if not m:
            raise ValueError("form")
        g = m.groups()
        if self.form == "epoch":
            return Stamp(None, epoch=int(g[0]) // 10 ** dict(EPOCH_UNITS)[self.unit])
        if self.form == "compact":
            date, rest = (int(g[0]), int(g[1]), int(g[2])), (g[3], g[4], g[5], None, None, g[6])
        elif self.form == "ymd":
            date, rest = (int(g[0]), int(g[2]), int(g[3])), g[4:]
        elif self.form == "xxy":
            a, b = int(g[0]), int(g[2])
            d, mo = (a, b) if self.order == "dmy" else (b, a)
            date, rest = (_year(g[3]), mo, d), g[4:]
        elif self.form == "dmony":
            date, rest = (_year(g[2]), _month(g[1]), int(g[0])), g[3:]
        else:
            date, rest = (int(g[2]), _month(g[0]), int(g[1])), g[3:]
        datetime.date(*date)
        h, mi, s, _fraction, ampm, zone = rest
        time = _clock(h, mi, s, ampm) if h is not None else None
        return Stamp(date, time, _offset(zone))


def _month(name):
    key = name[:3].lower()
    if key not in MONTHS:
        raise ValueError("month")
    return MONTHS[key]


def _date_kind(values, given):
    """The _DateKind that reads every value of the sample, or None."""
    values = [v.strip() for v in values if v.strip()]
    if not values:
        return None
    if given:
        low = given.lower()
        if low in dict(EPOCH_UNITS):
            kind = _DateKind("epoch", unit=low)
        elif low in ("dmy", "mdy"):
            kind = _DateKind("xxy", order=low)
        elif low == "ymd":
            kind = _DateKind("ymd")
        else:
            kind = _DateKind("strptime", fmt=given)
        return kind if _reads_all(kind, values) else None
    if all(_FORMS["epoch"].match(v) for v in values) and not _reads_all(_DateKind("compact"), values):
        digits = max(len(v.split(".")[0]) for v in values)
        unit = "s" if digits <= 11 else "ms" if digits <= 14 else "us" if digits <= 17 else "ns"
        return _DateKind("epoch", unit=unit)
    for form in ("compact", "ymd", "dmony", "monyd"):
        kind = _DateKind(form)
        if _reads_all(kind, values):
            return kind
    if all(_FORMS["xxy"].match(v) for v in values):
        firsts = [int(_FORMS["xxy"].match(v).group(1)) for v in values]
        seconds = [int(_FORMS["xxy"].match(v).group(3)) for v in values]
        dots = _FORMS["xxy"].match(values[0]).group(2) != "/"
        if max(firsts) > 12:
            order = "dmy"
        elif max(seconds) > 12:
            order = "mdy"
        else:
            order = "dmy" if dots else "mdy"
        kind = _DateKind("xxy", order=order)
        kind.assumed = max(firsts) <= 12 and max(seconds) <= 12
        return kind if _reads_all(kind, values) else None
    return None


def _by_locale(kind, decimal):
    """Where no date told which comes first, the day comes first in a file
    with decimal commas (as the locales that write them do)."""
    if kind.form == "xxy" and kind.assumed and decimal == ",":
        kind.order = "dmy"


def _reads_all(kind, values):
    try:
        for v in values:
            kind.parse(v)
    except (ValueError, TypeError, OverflowError):
        return False
    return True


def _time_digits(values):
    """The form of a time-of-day column: 0 for HH:MM[:SS], 4 for HHMM and 6
    for HHMMSS digits (by the longest value, as leading zeros are often
    dropped), None if it is not a time column."""
    values = [v.strip() for v in values if v.strip()]
    if not values:
        return None
    if all(_CLOCK.match(v) for v in values):
        return 0
    if all(v.isdigit() and len(v) <= 6 for v in values):
        digits = 6 if max(len(v) for v in values) >= 5 else 4
        try:
            for v in values:
                _digit_clock(v, digits)
        except ValueError:
            return None
        return digits
    return None


def _digit_clock(text, digits):
    text = text.zfill(digits)
    return _clock(text[:2], text[2:4], text[4:6] if digits == 6 else 0, None)


def _read_time(text, digits):
    text = text.strip()
    if digits:
        if not text.isdigit() or len(text) > digits:
            raise ValueError("time")
        return _digit_clock(text, digits)
    m = _CLOCK.match(text)
    if not m:
        raise ValueError("time")
    return _clock(*m.groups())


# ---------------------------------------------------------------------------
# Columns

def _name(text):
    """A header name as matched: lower case, without quotes, angle brackets,
    footnote stars and a unit in parentheses ("Close ($)")."""
    n = text.strip().strip('"').strip().lower()
    if n.startswith("<") and n.endswith(">"):
        n = n[1:-1]
    n = re.sub(r"\s*\([^()]*\)$", "", n.rstrip("*")) or n
    return re.sub(r"[\s_]+", " ", n).strip()


NAMES = {
    "date": ("date", "datetime", "date time", "timestamp", "time stamp", "gmt time", "utc time", "local time",
             "trade date", "tradedate", "day", "window start", "open time", "opentime", "datum", "dt",
             "date/time", "fecha", "data"),
    "time": ("time", "hour", "zeit", "heure", "hora"),
    "open": ("open", "open price", "opening price", "opening", "first", "o", "er\u00f6ffn.", "er\u00f6ffnung",
             "eroeffnung", "ouverture", "apertura", "abertura"),
    "high": ("high", "high price", "max", "h", "hoch", "plus haut", "m\u00e1ximo", "maximo", "massimo",
             "m\u00e1xima"),
    "low": ("low", "low price", "min", "l", "tief", "plus bas", "m\u00ednimo", "minimo", "m\u00ednima"),
    "close": ("close", "close price", "closing price", "close/last", "last", "last price", "c", "schluss",
              "schlusskurs", "zuletzt", "cl\u00f4ture", "cloture", "dernier", "cierre", "\u00faltimo", "ultimo",
              "chiusura", "fechamento"),
    "volume": ("volume", "vol", "vol.", "v", "volumen", "total volume", "volumes"),
    "symbol": ("ticker", "symbol", "code"),
}
# Names taken only when the usual one is absent.
FALLBACK = {"close": ("price", "adj close", "adjusted close"), "volume": ("tickvol", "tick volume")}
UTC_NAMES = ("gmt time", "utc time")


def _by_names(names):
    """role -> index from a header's names."""
    found = {}
    for role, synonyms in NAMES.items():
        for k, n in enumerate(names):
            if n in synonyms and k not in found.values():
                found[role] = k
                break
    for role, synonyms in FALLBACK.items():
        if role == "date":
            continue
        if role in found:
            continue
        for k, n in enumerate(names):
            if n in synonyms and k not in found.values():
                found[role] = k
                break
    if "date" not in found and "time" in found:  # a time column alone holds the whole timestamp
        found["date"] = found.pop("time")
    return found


def _by_content(rows, date_format):
    """role -> index for a file without a header: the first column of dates,
    a time-of-day column right after it, then five columns of numbers in
    the order open, high, low, close, volume (four: no volume); a column of
    words before them is the symbol."""
    width = min(len(r) for r in rows)
    found = {}
    k = 0
    while k < width and "date" not in found:
        if _date_kind([r[k] for r in rows], date_format):
            found["date"] = k
        elif found.get("symbol") is None and all(re.match(r"^[A-Za-z][\w.^=-]{0,15}$", r[k]) for r in rows):
            found["symbol"] = k
        k += 1
    if "date" not in found:
        return found
    if k < width and _time_digits([r[k] for r in rows]) is not None and \
            not all(_bare(r[k]) and "." in r[k] for r in rows):
        found["time"] = k
        k += 1
    numbers = []
    while k < width and len(numbers) < 5:
        column = [r[k] for r in rows]
        if all(_bare(v) is not None or v.strip().lower() in _NULLS for v in column):
            numbers.append(k)
        elif numbers:
            break
        k += 1
    if len(numbers) >= 4:
        found.update(zip(PRICES, numbers))
    return found


def _by_option(given, names, width):
    """role -> index from --columns."""
    items = [i.strip() for i in given.split(",")]
    if all("=" in i for i in items):
        pairs = [tuple(x.strip() for x in i.split("=", 1)) for i in items]
    elif len(items) in (6, 7):
        roles = ROLES if len(items) == 7 else ("date",) + ROLES[2:]
        pairs = list(zip(roles, items))
    else:
        raise usage_error("--columns needs 7 items (date,time,open,high,low,close,volume), 6 (no time) or "
                          "role=column items, not %d" % len(items))
    found = {}
    for role, where in pairs:
        if role not in ROLES + ("symbol",):
            raise usage_error("--columns: %r is not one of %s" % (shown(role), ", ".join(ROLES + ("symbol",))))
        if where in ("-", ""):
            continue
        if where.isdigit():
            k = int(where) - 1
            if not 0 <= k < width:
                raise Refused("--columns: the file has %d fields, no field %s" % (width, where), "--columns")
        else:
            if names is None or _name(where) not in names:
                raise Refused("--columns: no column named %r (the header has %s)"
                              % (shown(where), ", ".join(names) if names else "no names"), "--columns")
            k = names.index(_name(where))
        found[role] = k
    for role in ("date", "open", "high", "low", "close"):
        if role not in found:
            raise usage_error("--columns names no %s column" % role)
    return found


def _is_header(fields, date_format):
    names = [_name(f) for f in fields]
    known = sum(1 for n in names if any(n in s for s in NAMES.values()) or any(n in s for s in FALLBACK.values()))
    if known >= 2:
        return True
    readable = sum(1 for f in fields if _bare(f) is not None or _date_kind([f], date_format))
    return readable == 0


# ---------------------------------------------------------------------------
# Recognising

def recognise(program, data, options=None, limit=SAMPLE_LINES):
    """The Layout of data (a price file's bytes) for program, from its first
    `limit` lines (None: all of them). Raises Refused (status 3, one line
    naming what was seen, .option the option that would settle it) for what
    it cannot read, and a usage Failure (status 2) for a bad option. Reads
    nothing but data; no side effect."""
    options = options or Options()
    if limit is not None and not data.startswith((b"\xff\xfe", b"\xfe\xff")):
        data = data[:_head_end(data, limit)]  # only the lines looked at are decoded
    text, bom, encoding = _decode(data)
    lines = _lines(text)
    _refuse_text(lines)
    if limit is not None:
        lines = lines[:limit]
    return _recognise(program, lines, options, bom, encoding)


def _head_end(data, count):
    """Where the first `count` lines of data end (all of it if it has fewer)."""
    end = 0
    for _ in range(count):
        end = data.find(b"\n", end) + 1
        if end == 0:
            return len(data)
    return end


def _header(split, options):
    """(names as matched, names as written, lines before the rows, the
    symbol and where it came from, the column a continuation line calls the
    date) of a file's first lines; the names None without a header."""
    first = split[0][1]
    # A line that starts with a date is a row, whatever words follow.
    if not _is_header(first, options.date_format) or _date_kind(first[:1], options.date_format):
        return None, None, 0, None, None, None
    symbol, symbol_from, date_here = None, None, None
    skip = 1
    # Continuation lines of a header (a Python download library writes the
    # ticker on one and the index's name on another).
    while skip < len(split):
        fields = split[skip][1]
        lead = _name(fields[0])
        rest = [f for f in fields[1:] if f.strip()]
        if lead in ("ticker", "symbol") and not any(_bare(f) for f in rest):
            values = sorted(set(rest))
            if values:
                symbol, symbol_from = values[0], "the header's %s line" % fields[0].strip()
        elif lead in ("date", "datetime") and not rest:
            date_here = 0
        else:
            break
        skip += 1
    return [_name(f) for f in first], [f.strip() for f in first], skip, symbol, symbol_from, date_here


def _pick_symbol(options, column, rows, names, symbol, symbol_from):
    """The symbol written and where it came from: --symbol, the ticker
    column (refused if it holds several), the header's ticker line, else
    the default."""
    if options.symbol:
        return options.symbol, "--symbol"
    if column is not None:
        distinct = sorted(set(r[column].strip() for r in rows if len(r) > column and r[column].strip()))
        if len(distinct) > 1:
            raise Refused("column %d (%s) holds %d tickers (%s): give --symbol S to keep one"
                          % (column + 1, _col(names, column), len(distinct),
                             ", ".join(distinct[:4]) + (", ..." if len(distinct) > 4 else "")), "--symbol")
        if distinct:
            return _clean_symbol(distinct[0]), "column %d (%s)" % (column + 1, _col(names, column))
    if symbol is not None:
        return _clean_symbol(symbol), symbol_from
    return DEFAULT_SYMBOL, "none in the file: the default; --symbol S gives another"


def _recognise(program, lines, options, bom, encoding):
    sep_line = None
    named = re.match(r"^sep=(.)$", lines[0][1].strip())
    if named and len(lines) > 1:
        # A spreadsheet's first line naming the separator.
        sep_line, lines = lines[0][1].strip(), lines[1:]
        if options.sep is None:
            options = Options(**dict(vars(options), sep=named.group(1)))
    sep = _pick_separator(lines, options.sep)
    split = [(n, _split(line, sep)) for n, line in lines]
    first = split[0][1]
    header, names, skip, symbol, symbol_from, date_here = _header(split, options)
    rows = [f for _, f in split[skip:]]
    if not rows:
        raise Refused("a header and no rows (first line %r)" % _quote(lines[0][1]), None)
    quoted = any('"' in line for _, line in lines)
    width = len(header) if header is not None else max(len(r) for r in rows)
    if options.columns:
        columns = _by_option(options.columns, header, width)
    elif header is not None:
        columns = _by_names(header)
        if date_here is not None:
            columns["date"] = date_here
    else:
        columns = _by_content([r for r in rows if len(r) >= 5][:200] or rows[:200], options.date_format)
    missing = [r for r in ("date", "open", "high", "low", "close") if r not in columns]
    if missing:
        _refuse_message(lines)
        counts = _field_counts(lines, sep)
        sep_name = SEPARATOR_NAMES.get(sep, repr(sep))
        shape = ", ".join("%d on %d lines" % (n, c) for n, c in sorted(counts.items(), key=lambda x: -x[1])[:2])
        seen = ("header names %s" % ", ".join(repr(shown(f.strip())) for f in first)) if header is not None \
            else "no header, first line %r" % _quote(lines[0][1])
        raise Refused("no %s column found: %s-separated, fields %s; %s: give --columns "
                      "date,time,open,high,low,close,volume (names or positions, - for none)"
                      % ("/".join(missing), sep_name, shape, seen), "--columns")
    good = [r for r in rows if len(r) > max(columns.values())]
    if not good:
        raise Refused("no line has the %d fields the columns need (first line %r)"
                      % (max(columns.values()) + 1, _quote(lines[0][1])), "--columns")
    dates = _date_kind([r[columns["date"]] for r in good[:SAMPLE_LINES]], options.date_format)
    if dates is None:
        # A footer or a stray line should not hide the form of the rest.
        values = [r[columns["date"]] for r in good[:SAMPLE_LINES]]
        for _ in range(3):
            values = values[:-1]
            dates = _date_kind(values, options.date_format)
            if dates is not None or not values:
                break
    if dates is None:
        sample = _quote(good[0][columns["date"]], 30)
        raise Refused("the dates in column %d (%s) are of no form known, such as %r: give --date-format "
                      "(a strptime format such as %%d/%%m/%%Y)" % (columns["date"] + 1, _col(names, columns["date"]),
                                                                     sample), "--date-format")
    time_digits = 0
    if "time" in columns:
        time_digits = _time_digits([r[columns["time"]] for r in good[:SAMPLE_LINES]])
        if time_digits is None:
            raise Refused("column %d (%s) holds no time of day, such as %r: give --columns with - for the time"
                          % (columns["time"] + 1, _col(names, columns["time"]),
                             _quote(good[0][columns["time"]], 30)), "--columns")
    if dates.form == "epoch" and not options.tz:
        sample = good[0][columns["date"]].strip()
        raise Refused("the timestamps in column %d (%s) are %s (%s is %s UTC): give --tz ZONE, the exchange's "
                      "time zone (such as America/New_York), to fold them into its days"
                      % (columns["date"] + 1, _col(names, columns["date"]), dates.describe(), sample,
                         _epoch_utc(sample, dates)), "--tz")
    decimal, either = _pick_decimal(good[:SAMPLE_LINES], columns, options.decimal)
    thousands = "," if decimal != "," else "."
    _by_locale(dates, decimal)
    symbol_column = columns.pop("symbol", None)
    symbol, symbol_from = _pick_symbol(options, symbol_column, good, names, symbol, symbol_from)
    # A trading terminal writes a real volume of 0 beside the tick volume.
    zero_volume = None
    if header is not None and not options.columns and "volume" in columns:
        names_tick = [k for k, n in enumerate(header) if n in FALLBACK["volume"]]
        column = [r[columns["volume"]].strip() for r in good[:SAMPLE_LINES] if len(r) > columns["volume"]]
        if names_tick and all(v in ("0", "0.0", "") for v in column):
            zero_volume = names[columns["volume"]]
            columns["volume"] = names_tick[0]
    ignored = []
    if header is not None:
        used = set(columns.values()) | {symbol_column}
        ignored = [first[k].strip() or "(field %d, no name)" % (k + 1) for k in range(len(first)) if k not in used]
    utc = header is not None and _name(first[columns["date"]]) in UTC_NAMES
    layout = Layout(program, sep, decimal, thousands, header, skip, columns, ignored, dates, time_digits,
                    symbol, symbol_from, symbol_column, utc, bom, encoding, quoted)
    layout.names = names
    layout.zero_volume = zero_volume
    layout.either_mark = either
    layout.sep_line = sep_line
    layout.skip += 1 if sep_line else 0
    if options.tz:
        layout.zone = _zone(options.tz)
    return layout


def _col(names, k):
    if names is None:
        return "no header"
    return repr(shown(names[k])) if k < len(names) and names[k] else "no name"


def _epoch_utc(sample, dates):
    try:
        seconds = dates.parse(sample).epoch
        return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
    except (ValueError, OverflowError, OSError):
        return "out of range"


def _clean_symbol(symbol):
    cleaned = re.sub(r"[\s,\"]+", "_", symbol.strip())[:MAX_SYMBOL]
    return cleaned or DEFAULT_SYMBOL


def _zone(name):
    import zoneinfo  # only where a zone is asked for
    try:
        return zoneinfo.ZoneInfo(name)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError, OSError):
        raise usage_error("--tz: %r is not a time zone known here (an IANA name such as America/New_York)"
                          % shown(name))


# ---------------------------------------------------------------------------
# Converting

class _Tally:
    def __init__(self):
        self.counts = {}

    def add(self, what, line, text=None):
        entry = self.counts.setdefault(what, [0, line, text])
        entry[0] += 1

    def lines(self, lead):
        out = []
        for what, (count, line, text) in self.counts.items():
            example = " (%r)" % _quote(text, 40) if text is not None else ""
            out.append("%s %s: %d row%s, first at line %d%s" % (lead, what, count, "s" * (count != 1), line,
                                                                 example))
        return out


CHANGE_WORDS = {"currency": "currency signs removed", "thousands": "thousands separators removed",
                "decimal comma": "decimal commas made points", "suffix": "K/M/B suffixes multiplied out"}


def convert(program, data, options=None):
    """data (a price file's bytes) in program's layout: (the new file's bytes,
    the notes: lines saying what was recognised and every change made).
    Raises Refused or a usage Failure as recognise() does."""
    options = options or Options()
    text, bom, encoding = _decode(data)
    lines = _lines(text)
    _refuse_text(lines)
    layout = _recognise(program, lines[:SAMPLE_LINES], options, bom, encoding)
    if layout.dates.assumed and len(lines) > SAMPLE_LINES:
        # Which of day and month comes first may show only further down.
        c = layout.columns
        values = [f[c["date"]] for f in (_split(line, layout.separator) for _, line in lines[layout.skip:])
                  if len(f) > c["date"]]
        layout.dates = _date_kind(values, options.date_format) or layout.dates
        _by_locale(layout.dates, layout.decimal)
    _bare_thousands(layout, lines)
    notes = _layout_notes(layout, lines)
    zone = layout.zone
    c = layout.columns
    need = max(c.values())
    dropped, changes = _Tally(), _Tally()
    rows = []  # (key, date text, time, [five numbers], line)
    offsets = set()
    for number, line in lines[layout.skip:]:
        fields = _split(line, layout.separator)
        if len(fields) <= need:
            dropped.add("with too few fields", number, line)
            continue
        if layout.symbol_column is not None and fields[layout.symbol_column].strip() and \
                _clean_symbol(fields[layout.symbol_column]) != layout.symbol:
            if not options.symbol:
                raise Refused("column %d (%s) holds another ticker at line %d (%r after %r): give --symbol S to "
                              "keep one" % (layout.symbol_column + 1, _col(layout.names, layout.symbol_column),
                                            number, _quote(fields[layout.symbol_column], 20), layout.symbol),
                              "--symbol")
            dropped.add("of another ticker", number, fields[layout.symbol_column])
            continue
        try:
            stamp = layout.dates.parse(fields[c["date"]])
            if "time" in c:
                stamp.time = _read_time(fields[c["time"]], layout.time_digits)
            key, date, time = _wall(stamp, zone, layout.utc, offsets)
        except (ValueError, TypeError, OverflowError, OSError):
            dropped.add("with no date read", number, fields[c["date"]])
            continue
        values = []
        reason = None
        row_changes = {}
        for role in PRICES:
            if role not in c:
                values.append("0")
                continue
            try:
                value, changed = decimal_text(fields[c[role]], layout.decimal, layout.thousands)
            except ValueError as e:
                reason = (str(e), fields[c[role]])
                break
            for what in changed:
                row_changes.setdefault(what, fields[c[role]])
            values.append(value)
        if reason is not None:
            if reason[0] == "not a number":
                dropped.add("with a field that is not a number", number, reason[1])
            else:
                dropped.add("with %s" % reason[0], number)
            continue
        for what, example in row_changes.items():
            changes.add(CHANGE_WORDS[what], number, example)
        rows.append((key, date, time, values, number))
    if not rows:
        detail = "; ".join(dropped.lines("dropped")) or "no rows"
        raise Refused("no row could be read: %s" % detail, None)
    if "volume" not in c:
        notes.append("no volume column: volumes written as 0")
    notes += _time_notes(layout, zone, offsets)
    rows, order_notes = _in_order(rows, dropped)
    notes += order_notes
    notes += changes.lines("changed:")
    notes += dropped.lines("dropped, rows")
    notes += _beyond_reach(program, rows)
    out = _write_rows(program, layout, rows)
    one_end = re.sub(r"\r\n?", "\n", text)
    blank = one_end.rstrip("\n").count("\n") + 1 - len(lines)
    if blank:
        notes.append("blank lines dropped: %d" % blank)
    if out.decode("utf-8").rstrip("\n") == one_end.rstrip("\n") and bom is None:
        notes.append("already in %s's layout: the output is the input (line ends aside)" % program)
    notes.append("%d row%s written, %s to %s" % (len(rows), "s" * (len(rows) != 1), rows[0][1], rows[-1][1]))
    return out, notes


# A field of 1-3 digits then one of exactly three: 1,234.50 written without
# quotes in a comma-separated file.
_BARE_THOUSANDS = re.compile(r"(?:^|,)\s*[-+]?[$\u20ac\u00a3\u00a5]?[1-9]\d{0,2},\d{3}(?:\.\d*)?(?=[,\s]|$)")


def _bare_thousands(layout, lines):
    """Refuses a comma-separated file whose numbers have commas for
    thousands separators, unquoted: where lines hold more fields than the
    header names, on most of them, such a number. Which comma separates
    fields cannot be told then, and mapping the columns by the header's
    names would take the wrong fields."""
    if layout.separator != "," or layout.header is None:
        return
    width = len(layout.header)
    wider, found = 0, []
    for number, line in lines[layout.skip:]:
        if (len(_split(line, ",")) if '"' in line else line.count(",") + 1) > width:
            wider += 1
            match = _BARE_THOUSANDS.search(line)
            if match:
                found.append((number, match.group().lstrip(",").strip()))
    if found and 2 * len(found) > wider:
        raise Refused("numbers with thousands separators and no quotes, such as %r at line %d, on %d of the %d "
                      "lines holding more fields than the header names (%d): the comma separates both fields and "
                      "thousands, so which is which cannot be told; export the file again without thousands "
                      "separators, or with its numbers in quotes" % (found[0][1], found[0][0], len(found), wider,
                                                                      width), None)


def _wall(stamp, zone, utc, offsets):
    """(sort key, date text, time or None) of a stamp: an epoch in zone; a
    stated offset kept as written, or moved into zone; GMT/UTC times moved
    into zone when one is given."""
    if stamp.epoch is not None:
        t = datetime.datetime.fromtimestamp(stamp.epoch, zone)
        return stamp.epoch, t.strftime("%Y-%m-%d"), (t.hour, t.minute, t.second)
    y, mo, d = stamp.date
    h, mi, s = stamp.time or (0, 0, 0)
    naive = datetime.datetime(y, mo, d, h, mi, s)
    instant = int((naive - datetime.datetime(1970, 1, 1)).total_seconds())
    offset = stamp.offset if stamp.offset is not None else (0 if utc else None)
    if offset is not None:
        offsets.add(offset)
        instant -= offset * 60
        if zone is not None:
            t = datetime.datetime.fromtimestamp(instant, zone)
            return instant, t.strftime("%Y-%m-%d"), (t.hour, t.minute, t.second)
    return instant, "%04d-%02d-%02d" % (y, mo, d), stamp.time


def _in_order(rows, dropped):
    notes = []
    down = sum(1 for a, b in zip(rows, rows[1:]) if b[0] < a[0])
    up = sum(1 for a, b in zip(rows, rows[1:]) if b[0] > a[0])
    if down > up:
        rows = rows[::-1]
        notes.append("newest first: order reversed (%d rows, line %d first now)" % (len(rows), rows[0][4]))
    late = sum(1 for a, b in zip(rows, rows[1:]) if b[0] < a[0])
    if late:
        first = next(b for a, b in zip(rows, rows[1:]) if b[0] < a[0])
        rows = sorted(rows, key=lambda r: r[0])
        notes.append("%d rows out of order (first at line %d): sorted by time" % (late, first[4]))
    kept = [rows[0]]
    for r in rows[1:]:
        if r[0] == kept[-1][0]:
            dropped.add("with a repeated timestamp", r[4])
        else:
            kept.append(r)
    return kept, notes


def _beyond_reach(program, rows):
    """What the program will not read of the rows written."""
    if program == "closecast":
        days = 1 + sum(1 for a, b in zip(rows, rows[1:]) if a[1] != b[1])
        if days > MAX_DAYS:
            return ["%d days written: closecast reads the first %d" % (days, MAX_DAYS)]
    elif len(rows) > MAX_ROWS:
        return ["%d rows written: %s reads the first %d" % (len(rows), program, MAX_ROWS)]
    return []


def _write_rows(program, layout, rows):
    out = []
    if program == "closecast":
        out.append(CLOSECAST_HEADER)
        for _, date, time, values, _ in rows:
            h, mi, s = time or (0, 0, 0)
            out.append("%s %02d:%02d:%02d,%s" % (date, h, mi, s, ",".join(values)))
    else:
        out.append(DENSE_HEADER)
        timed = any(r[2] not in (None, (0, 0, 0)) for r in rows)
        for _, date, time, values, _ in rows:
            when = date + (" %02d:%02d:%02d" % (time or (0, 0, 0)) if timed else "")
            out.append("%s,%s,%s" % (when, layout.symbol, ",".join(values)))
    return ("\n".join(out) + "\n").encode("utf-8")


def _layout_notes(layout, lines):
    notes = []
    if layout.bom:
        notes.append("%s at the start: removed" % layout.bom)
    if layout.encoding != "UTF-8":
        notes.append("text read as %s" % layout.encoding)
    notes.append(layout.describe() + (", quoted fields" if layout.quoted else ""))
    if layout.either_mark is not None:
        notes.append("decimal mark assumed '.': no number tells it, such as %r (--decimal , says otherwise)"
                     % _quote(layout.either_mark, 20))
    if layout.sep_line:
        notes.append("line 1 (%s) names the separator: skipped" % layout.sep_line)
    first = lines[1 if layout.sep_line else 0][1]
    if layout.header is not None:
        head = first
        notes.append("header line 1: %s" % _quote(head, 100) +
                     (" (and %d line%s after it)" % (layout.skip - 1, "s" * (layout.skip > 2))
                      if layout.skip > 1 else ""))
    else:
        notes.append("no header: columns told by their content (first line %r)" % _quote(first, 60))
    mapping = []
    for role in ROLES:
        if role in layout.columns:
            k = layout.columns[role]
            name = layout.names[k] if layout.header is not None and k < len(layout.names) else ""
            mapping.append("%s=%d%s" % (role, k + 1, " (%s)" % name if name else ""))
    notes.append("columns: " + ", ".join(mapping))
    if layout.ignored:
        notes.append("not read: " + ", ".join(layout.ignored))
    if layout.zero_volume:
        notes.append("volume from %s: %s is 0 throughout" % (layout.names[layout.columns["volume"]],
                                                             layout.zero_volume))
    canonical = layout.dates.form == "ymd" and not layout.utc
    notes.append("dates: %s%s%s" % (layout.dates.describe(), " (assumed: the days and months fit either way; "
                                    "--date-format dmy or mdy settles it)" if layout.dates.assumed else "",
                                    "" if canonical else ", written as YYYY-MM-DD"))
    if layout.program != "closecast":
        notes.append("symbol %s (%s)" % (layout.symbol, layout.symbol_from))
    return notes


def _time_notes(layout, zone, offsets):
    notes = []
    if layout.dates.form == "epoch":
        notes.append("timestamps moved from %s into %s" % (layout.dates.describe(), zone.key))
    elif offsets and zone is not None:
        notes.append("times with offsets (%s) moved into %s" % (_offsets(offsets), zone.key))
    elif layout.utc and offsets == {0}:
        notes.append("times in GMT (the header says so), kept as they are (--tz ZONE moves them into "
                     "that zone's days)")
    elif offsets:
        notes.append("times kept as the wall-clock times they state; offsets (%s) dropped (--tz ZONE "
                     "moves them into one zone)" % _offsets(offsets))
    elif zone is not None:
        notes.append("--tz %s not used: the times state no zone" % zone.key)
    return notes


def _offsets(offsets):
    return ", ".join("%+03d:%02d" % (o // 60 if o >= 0 else -(-o // 60), abs(o) % 60) for o in sorted(offsets))


def output_name(program, path):
    """Where the fix line puts the converted file: beside path, as
    NAME.PROGRAM.csv; for a name under /dev or /proc (a pipe, standard
    input), in the current directory, where a file can be written."""
    stem = os.path.splitext(os.path.basename(path))[0] or "prices"
    folder = os.path.dirname(path)
    if os.path.abspath(path).startswith(("/dev/", "/proc/")):
        folder = ""
    return os.path.join(folder, "%s.%s.csv" % (stem, program))


def fix_command(program, path, data, options=None):
    """For a check's `fix:` line: (the shell command line that converts data,
    read from path, for program, None) once the conversion has been made here
    and gave rows; or (None, the Refused) when convert cannot do it as things
    stand (its .option, if not None, is the option that would settle it);
    or (None, None) when data is already in program's layout."""
    import shlex
    options = options or Options()
    try:
        _, notes = convert(program, data, options)
    except Refused as r:
        return None, r
    if any(n.startswith("already in ") for n in notes):
        return None, None  # converting would change nothing
    words = ["pricenets-eval", "convert", program, path, "-o", output_name(program, path)]
    for name in ("tz", "columns", "sep", "decimal", "date_format", "symbol"):
        value = getattr(options, name)
        if value is not None:
            words += ["--" + name.replace("_", "-"), value]
    return " ".join(shlex.quote(w) for w in words), None


# ---------------------------------------------------------------------------
# The command

class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise usage_error("convert: %s (see convert --help)" % message)


def _character(option):
    def check(value):
        value = {"tab": "\t", "\\t": "\t", "comma": ",", "semicolon": ";"}.get(value, value)
        if len(value) != 1 or value in "\n\r\"":
            raise argparse.ArgumentTypeError("%s needs one character, not %r" % (option, shown(value)))
        if option == "--decimal" and value not in ".,":
            raise argparse.ArgumentTypeError("--decimal is . or ,, not %r" % shown(value))
        return value
    return check


def _symbol(value):
    if not value.strip() or len(value) > MAX_SYMBOL or re.search(r"[\s,\"]", value):
        raise argparse.ArgumentTypeError("--symbol needs 1 to %d characters without spaces, commas or quotes"
                                         % MAX_SYMBOL)
    return value


def parse_args(argv):
    parser = _Parser(prog="pricenets-eval convert", add_help=False, allow_abbrev=False)
    parser.add_argument("-h", "--help", action="store_true")
    parser.add_argument("-o", "--output")
    parser.add_argument("--tz")
    parser.add_argument("--columns")
    parser.add_argument("--sep", type=_character("--sep"))
    parser.add_argument("--decimal", type=_character("--decimal"))
    parser.add_argument("--date-format")
    parser.add_argument("--symbol", type=_symbol)
    parser.add_argument("words", nargs="*")
    opts = parser.parse_intermixed_args(argv)
    if opts.help:
        return None
    if len(opts.words) != 2:
        raise usage_error("expected PROGRAM and FILE (pricenets-eval convert PROGRAM FILE [-o OUT] [options])")
    if opts.words[0] not in PROGRAMS:
        raise usage_error("unknown program %r: convert writes for %s" % (shown(opts.words[0]), ", ".join(PROGRAMS)))
    if opts.output == "":
        raise usage_error("-o needs a file name")
    return opts


def read_input(path):
    if path == "-":
        return sys.stdin.buffer.read(MAX_INPUT_BYTES + 1), None
    try:
        info = os.stat(path)
        if stat.S_ISDIR(info.st_mode):
            raise usage_error("%s: is a directory, not a file" % shown(path))
        with open(path, "rb") as fh:
            data = fh.read(MAX_INPUT_BYTES + 1)
    except OSError as e:
        raise usage_error("cannot read %s: %s" % (shown(path), e.strerror or e))
    if len(data) > MAX_INPUT_BYTES:
        raise usage_error("%s: more than %d bytes, more than convert reads" % (shown(path), MAX_INPUT_BYTES))
    return data, info


def _to_stdout(data):
    if sys.stdout is None:
        raise Failure("cannot write the output: standard output is closed", 2)
    try:
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
    except (BrokenPipeError, OSError) as e:
        # Nothing more goes to standard output, not even at exit.
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        os.close(null)
        if isinstance(e, BrokenPipeError):
            raise Failure("cannot write the output: the reader went away", 1)
        raise Failure("cannot write the output: %s" % (e.strerror or e), 2)


def write_output(path, data, source_info):
    """Standard output for None or -; otherwise as files.put writes (a
    regular file or a symbolic link replaced whole, a device or a FIFO
    opened and written, /dev/stdout standard output); the input itself is
    refused."""
    if path in (None, "-"):
        _to_stdout(data)
        return
    try:
        target = os.stat(path)
    except FileNotFoundError:
        target = None
    except OSError as e:
        raise usage_error("cannot write %s: %s" % (shown(path), e.strerror or e))
    if target is not None and source_info is not None and \
            (target.st_dev, target.st_ino) == (source_info.st_dev, source_info.st_ino):
        raise usage_error("%s is the input: convert never writes over it (give another -o)" % shown(path))
    if target is not None and stat.S_ISDIR(target.st_mode):
        raise usage_error("cannot write %s: is a directory" % shown(path))
    files.put(path, data, _to_stdout)


SIGNALS = {signal.SIGINT: "SIGINT", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP"}


def _on_signal(signum, frame):
    raise Interrupted(signum)


def main(argv):
    """`pricenets-eval convert ARGS`: returns the exit status; every failure
    is one line on standard error. A signal ends it with nothing partial
    left behind; the handlers are given back after."""
    previous = {signum: signal.signal(signum, _on_signal) for signum in SIGNALS}
    try:
        return _main(argv)
    except Interrupted as stop:
        _say("interrupted by %s" % SIGNALS[stop.signum])
        return 128 + stop.signum
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def _main(argv):
    try:
        opts = parse_args(argv)
        if opts is None:
            sys.stdout.write(HELP)
            sys.stdout.flush()
            return 0
        program, path = opts.words
        data, info = read_input(path)
        options = Options(opts.tz, opts.columns, opts.sep, opts.decimal, opts.date_format, opts.symbol)
        try:
            out, notes = convert(program, data, options)
        except Refused as r:
            raise Refused("cannot convert %s for %s: %s" % (shown(path), program, r), r.option)
        write_output(opts.output, out, info)
        where = "standard output" if opts.output in (None, "-") else shown(opts.output)
        _say("converted %s for %s, to %s:" % (shown(path), program, where))
        for note in notes:
            sys.stderr.write("  %s\n" % note)
        return 0
    except Failure as f:
        _say(str(f))
        return f.status
    except Exception as e:  # noqa: B902  (no traceback reaches the user)
        _say("internal error: %s: %s" % (type(e).__name__, e))
        return 2


def _say(line):
    try:
        sys.stderr.write("pricenets-eval: %s\n" % line)
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
