"""The input files read exactly as the programs read them.

The dense programs (densetech, densebase) and closecast share the line rule:
a line ends at '\\n' and keeps it, a NUL byte ends what the tokeniser sees of
it, fields are split at runs of commas (strtok: an empty field takes no
place), and no line may be longer than 64 MiB. Numbers are read as the C
library's strtod (dense) and strtof (closecast) read them: a plain decimal
("147.57", "-.5", "61634") is converted here, every other form ("0x10",
" 12abc", "1e999", "+5") by the C library itself, called through ctypes, so
that every odd form reads as the programs read it.

Why a plain decimal needs no call: strtod and Python's float() both round
the decimal correctly to the nearest double, so they agree bit for bit. For
strtof, rounding that double again to single precision is right except when
the double lies exactly halfway between two floats while the decimal does
not (two roundings, each to nearest); plain_float settles those exactly. A
decimal of at most 13 characters cannot fall there (its distance from any
halfway point is above half a double's step), so whole blocks of such
fields are cast to single precision at once.

The file is read once, in blocks of whole lines. A block whose lines all
have the same number of fields, no empty field and plain decimals where the
program reads numbers is converted column by column; any other block line by
line, by the rules above. What the check is told about the text of the lines
(control bytes anywhere on a line, numbers split at their thousands
separators, a time where Open is read, the order of closecast's bars) is the
same either way, wherever the blocks end. Each reader returns a record of
what it saw: the rows or days it keeps, and, for the check, where every
skipped line and odd field was.
"""
import array
import gc
import math
import struct
from itertools import compress, repeat
from operator import contains, le, mul, ne, sub

from .errors import usage_error
from .records import field, record


class _Pattern:
    """A regular expression compiled at its first use (most runs need few of
    these, and compiling them all would add milliseconds to every start).
    Named, it then takes its own place in the module, so that later uses
    find the compiled pattern itself."""

    def __init__(self, name, *args):
        self._name, self._args, self._compiled = name, args, None

    def __getattr__(self, attribute):
        if self._compiled is None:
            import re
            self._compiled = re.compile(*self._args)
            if self._name is not None:
                globals()[self._name] = self._compiled
        return getattr(self._compiled, attribute)


MAX_LINE_BYTES = 64 << 20
MAX_SAMPLES = 100000
MAX_DAYS = 600
DATE_LEN = 10  # closecast's day is the first 10 characters of the timestamp
BLOCK_BYTES = 1 << 16  # lines read and converted together (small enough to stay in the cache)


def _c_library():
    """The C library this process has loaded already (dlopen of no name);
    only where that lacks strtod, the library found by name (a search that
    runs ldconfig, some milliseconds at every start)."""
    import ctypes
    try:
        libc = ctypes.CDLL(None)
        libc.strtod
    except (OSError, AttributeError):
        from ctypes.util import find_library
        libc = ctypes.CDLL(find_library("c") or "libc.so.6")
    libc.strtod.restype = ctypes.c_double
    libc.strtod.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]
    libc.strtof.restype = ctypes.c_float
    libc.strtof.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]
    return ctypes, libc


# ctypes and the C library, loaded at the first number that needs them (a
# plain decimal never does).
_c = {}


_C_SPACE = b" \t\n\v\f\r"
_C_NUMBER_START = frozenset(b"+-0123456789.iInN")  # after white space: what can begin a number, inf or nan


def c_number(text, single=False):
    """The C library's strtod (strtof when single) of a field: the value of
    the number at its start (leading white space skipped, trailing text
    ignored) and whether any number was read at all. A field whose first
    character after white space can begin no number ("NA", a quote, "$")
    reads as no number without a call."""
    rest = text.lstrip(_C_SPACE)
    if not rest or rest[0] not in _C_NUMBER_START:
        return 0.0, False
    loaded = _c.get("c")
    if loaded is None:
        loaded = _c.setdefault("c", _c_library())
    ctypes, libc = loaded
    buf = ctypes.create_string_buffer(text)
    end = ctypes.c_char_p()
    value = (libc.strtof if single else libc.strtod)(buf, ctypes.byref(end))
    consumed = ctypes.cast(end, ctypes.c_void_p).value != ctypes.addressof(buf)
    return value, consumed


def f32(x):
    """x rounded to single precision, as a C cast rounds it (an overflow
    gives an infinity)."""
    return array.array("f", (x,))[0]


def f32_text(x):
    """The shortest text that reads back as the single-precision x."""
    for digits in range(6, 10):
        text = "%.*g" % (digits, x)
        if f32(float(text)) == x:
            return text
    return repr(x)


PLAIN_CHARS = b"0123456789.-"
SHORT_PLAIN = 13  # characters: a plain decimal this short is cast to a float exactly
FLT_MAX = 3.4028234663852886e38
FLT_OVERFLOW = 2.0 ** 128 - 2.0 ** 103  # halfway from FLT_MAX to the next power of two: from here on, inf
_F32 = struct.Struct("<f")
_U32 = struct.Struct("<I")


def _bits32(x):
    return _U32.unpack(_F32.pack(x))[0]


def _next32(x, up):
    """The single-precision neighbour of the finite float x, above it when
    up, else below."""
    if x == 0:
        tiny = 2.0 ** -149
        return tiny if up else -tiny
    bits = _bits32(x) + (1 if (x > 0) == up else -1)
    return _F32.unpack(_U32.pack(bits))[0]


def plain_float(text):
    """strtof of a plain decimal (digits, at most one point, an optional
    leading minus), without the C library: the correctly rounded double,
    rounded to single precision, and where that double is exactly halfway
    between two floats the decimal itself compared with the halfway point."""
    d = float(text)
    f = f32(d)
    if f == d or math.isinf(d):
        return f
    if math.isinf(f):  # rounded past the largest float
        g = math.copysign(FLT_MAX, d)
        mid = math.copysign(FLT_OVERFLOW, d)
    else:
        g = _next32(f, d > f)  # the float on d's other side
        mid = math.copysign(FLT_OVERFLOW, f) if math.isinf(g) else f + (g - f) / 2
    if d != mid:
        return f
    from fractions import Fraction  # rarely needed: it loads decimal and numbers
    exact = Fraction(text.decode("ascii") if isinstance(text, bytes) else text)
    if exact == Fraction(mid):
        return f  # a true tie: the cast rounded it to even, as strtof does
    return max(f, g) if exact > Fraction(mid) else min(f, g)


def number_of(text, single=False):
    """(value, a number was read) as strtod or strtof reads the field: a
    plain decimal (the line end after it aside) converted here, anything
    else by the C library."""
    body = text.rstrip(b"\n").rstrip(b"\r")
    if body and not body.translate(None, PLAIN_CHARS):
        try:
            return (plain_float(body) if single else float(body)), True
        except ValueError:
            pass  # "1-2", "1.2.3": the C library reads their start
    return c_number(text, single)


def physical_lines(source):
    """(line number from 1, line) for each line of bytes or of a binary file
    as the programs' line reader returns it: line end included (it stays part
    of the last field, and a line ending in a comma has one field more), cut
    at its first NUL byte (where strtok stops reading it). A line longer than
    the programs take ends the reading with a Failure."""
    for number, block in _blocks(source):
        for line in _lines_of(block):
            bound_line(line, number)
            yield number, line.split(b"\0", 1)[0]
            number += 1


def _lines_of(block):
    lines = block.split(b"\n")
    last = lines.pop()
    out = [line + b"\n" for line in lines]
    if last:
        out.append(last)
    return out


def _blocks(source):
    """(number of its first line, bytes) for blocks of whole lines of bytes
    or of a binary file, about BLOCK_BYTES each; the last may lack its line
    end. A line longer than the programs take ends the reading with a
    Failure."""
    number = 1
    if isinstance(source, (bytes, bytearray)):
        data = bytes(source)
        pos = 0
        while pos < len(data):
            end = data.find(b"\n", min(pos + BLOCK_BYTES, len(data)) - 1) + 1 or len(data)
            block = data[pos:end]
            _bound_block(block, number)
            yield number, block
            number += block.count(b"\n")
            pos = end
        return
    pending = []  # pieces of a line longer than a block
    pending_bytes = 0
    while True:
        piece = source.read(BLOCK_BYTES)
        if not piece:
            if pending:
                block = b"".join(pending)
                _bound_block(block, number)
                yield number, block
            return
        cut = piece.rfind(b"\n") + 1
        if cut == 0:
            pending.append(piece)
            pending_bytes += len(piece)
            if pending_bytes > MAX_LINE_BYTES + 1:
                bound_line(b"".join(pending), number)
            continue
        block = b"".join(pending + [piece[:cut]])
        pending = [piece[cut:]] if cut < len(piece) else []
        pending_bytes = len(piece) - cut
        _bound_block(block, number)
        yield number, block
        number += block.count(b"\n")


def _bound_block(block, number):
    if len(block) > MAX_LINE_BYTES:
        for k, line in enumerate(_lines_of(block)):
            bound_line(line, number + k)


LONG_LINE = "%s is longer than 64 MiB, the longest line the programs read"


def bound_line(line, number):
    """Refuses a line (number None: a line of a pipe) longer than the
    programs read."""
    body = len(line) - (1 if line.endswith(b"\n") else 0)
    if body > MAX_LINE_BYTES:
        raise usage_error(LONG_LINE % ("line %d" % number if number is not None else "a line"))


def fields_of(line):
    """strtok(line, ","): runs of commas are one separator, so empty fields
    take no place."""
    return [f for f in line.split(b",") if f]


class Tally:
    """How many times something held, the first line where it did and what
    that line showed; the first few lines are kept for a list."""

    KEPT = 10

    def __init__(self):
        self.count = 0
        self.first = None
        self.example = None
        self.where = []  # the first KEPT lines

    def add(self, number, example=None):
        if self.first is None:
            self.first = number
            self.example = example
        if self.count < self.KEPT:
            self.where.append(number)
        self.count += 1

    @classmethod
    def merged(cls, tallies):
        """One tally of several, each of other lines: the first line of all
        with its example, the first lines kept of all."""
        out = cls()
        held = [t for t in tallies if t.count]
        if held:
            first = min(held, key=lambda t: t.first)
            out.first, out.example = first.first, first.example
            out.count = sum(t.count for t in held)
            out.where = sorted(n for t in held for n in t.where)[:cls.KEPT]
        return out


PRICE_COLUMNS = ("Open", "High", "Low", "Close", "Volume")


class PriceChecks:
    """What the check looks at in every row (or bar) as it is read: the
    price relations, the signs, the normaliser's sums of squares, and the
    overnight change from each close to the next open."""

    def __init__(self, squares=True):
        self.count = 0
        self.high_below_low = Tally()
        self.outside = Tally()  # Open or Close outside [Low, High]
        self.not_positive = {name: Tally() for name in PRICE_COLUMNS[:4]}
        self.zero = {name: Tally() for name in PRICE_COLUMNS[:4]}
        self.zero_volume = Tally()
        self.squares = [0.0] * 5 if squares else None  # closecast has no normaliser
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
        if self.squares is None:
            return
        for k, x in enumerate(values):
            self.squares[k] += x * x
            if not math.isfinite(self.squares[k]):
                self.overflow.setdefault(PRICE_COLUMNS[k], Tally()).add(number)

    def add_block(self, numbers, columns):
        """The same for whole columns of rows at once (numbers: their
        lines); rows are looked at one by one only where a column's bounds
        say that some row may hold."""
        o, h, l, c, v = columns
        # Open and Close within [Low, High] (so High >= Low), Low above 0
        # (so every price is), no volume 0; a difference's sign is exact.
        clean = min(map(sub, o, l)) >= 0 and min(map(sub, h, o)) >= 0 and min(map(sub, c, l)) >= 0 and \
            min(map(sub, h, c)) >= 0 and min(l) > 0 and 0.0 not in v
        if clean and self.squares is not None:
            clean = max(h) <= 1e150 and max(v) <= 1e150 and min(v) >= -1e150
        if not clean:
            for row in zip(numbers, o, h, l, c, v):
                self.add(row[0], row[1:])
            return
        self.count += len(numbers)
        if self.squares is None:
            return
        # No row can overflow a sum of squares (100000 squares below 1e300),
        # unless the sums already hold values near the limit.
        for k, col in enumerate(columns):
            if self.squares[k] > 1e300:
                for number, x in zip(numbers, col):
                    self.squares[k] += x * x
                    if not math.isfinite(self.squares[k]):
                        self.overflow.setdefault(PRICE_COLUMNS[k], Tally()).add(number)
            else:
                self.squares[k] += sum(map(mul, col, col))


# What the check reports about the text of the fields and lines, kept where
# the program's reading leaves a trace of it (the lines read one by one).
SUFFIX = "suffix"  # 1.38M, 850.30K, 2B
CURRENCY = "currency"  # $37.92
QUOTES = "quotes"
THOUSANDS = "thousands"  # "1,234.56"
DECIMAL_COMMA = "decimal comma"
SEPARATOR = "separator"  # example: the character
TIME_FIELD = "time"  # example: (column, text)
CONTROL = "control"  # example: the bytes' names

_SUFFIX_RE = _Pattern("_SUFFIX_RE", rb'\s*"?[-+]?\$?(?:\d[\d,]*\.?\d*|\.\d+)\s*[KMBkmb]"?\s*')
_CURRENCY_RE = _Pattern("_CURRENCY_RE", rb'\s*"?[-+]?(?:\$|\xe2\x82\xac|\xc2\xa3|\xa3|\xa5|\xc2\xa5)')
_TIME_RE = _Pattern("_TIME_RE", rb'\s*"?(?:[01]?\d|2[0-3]):[0-5]\d(?::[0-5]\d)?(?:\.\d+)?(?:\s*[AaPp][Mm])?"?\s*')
_HHMM_RE = _Pattern("_HHMM_RE", rb"(?:[01]\d|2[0-3])[0-5]\d(?:[0-5]\d)?\s*")
_QUOTED_THOUSANDS_RE = _Pattern("_QUOTED_THOUSANDS_RE", rb'"[-+]?\$?\d{1,3}(?:,\d{3})+(?:\.\d*)?\s*[KMBkmb%]?"')
_QUOTED_DECIMAL_COMMA_RE = _Pattern("_QUOTED_DECIMAL_COMMA_RE", rb'"[-+]?\$?\d+,\d{1,2}(?!\d)[^"]*"|"[-+]?\$?\d+,\d{4,}"')
_DECIMAL_COMMA_RE = _Pattern("_DECIMAL_COMMA_RE", rb"\s*\"?[-+]?\d{1,3}(?:\.\d{3})*,\d+\"?\s*")
_DOT_THOUSANDS_RE = _Pattern("_DOT_THOUSANDS_RE", rb"\s*\"?[-+]?\d{1,3}(?:\.\d{3})+,\d+\"?\s*")
_CONTROL_RE = _Pattern("_CONTROL_RE", rb"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]|\xef\xbb\xbf")
_CONTROL_NAMES = {b"\xef\xbb\xbf": "a byte-order mark (EF BB BF)", b"\x00": "a NUL byte (00)",
                  b"\x1a": "an end-of-file byte (1A)", b"\x0c": "a form feed (0C)", b"\x1b": "an escape byte (1B)"}
SEPARATORS = {b";": "semicolons", b"\t": "tabs", b"|": "vertical bars"}


def control_name(raw):
    return _CONTROL_NAMES.get(raw, "a control byte (%02X)" % raw[0])


def field_notes(notes, number, column, text):
    """Notes on one field where the program reads a number."""
    if _SUFFIX_RE.fullmatch(text):
        _note(notes, SUFFIX, number, (column, text))
    elif _CURRENCY_RE.match(text):
        _note(notes, CURRENCY, number, (column, text))
    elif _TIME_RE.fullmatch(text):
        _note(notes, TIME_FIELD, number, (column, text))


def line_notes(notes, number, line, needed):
    """Notes on a whole line read one by one: another separator, decimal
    commas, thousands separators in quotes, control bytes."""
    if b'"' in line:
        if _QUOTED_THOUSANDS_RE.search(line):
            _note(notes, THOUSANDS, number, _QUOTED_THOUSANDS_RE.search(line).group())
        elif _QUOTED_DECIMAL_COMMA_RE.search(line):
            _note(notes, DECIMAL_COMMA, number, _QUOTED_DECIMAL_COMMA_RE.search(line).group())
    if len(fields_of(line)) < needed:
        for sep, name in SEPARATORS.items():
            parts = [p for p in line.rstrip(b"\r\n").split(sep) if p.strip()]
            if len(parts) >= needed - 1:
                _note(notes, SEPARATOR, number, sep)
                if any(_DOT_THOUSANDS_RE.fullmatch(p) for p in parts):
                    _note(notes, THOUSANDS, number, next(p for p in parts if _DOT_THOUSANDS_RE.fullmatch(p)))
                if any(_DECIMAL_COMMA_RE.fullmatch(p) for p in parts):
                    _note(notes, DECIMAL_COMMA, number, next(p for p in parts if _DECIMAL_COMMA_RE.fullmatch(p)))
                break
    control_notes(notes, number, line)


def control_notes(notes, number, line):
    """The control bytes of a line, by name, wherever they are on it."""
    found = _CONTROL_RE.findall(line)
    if found:
        _control_note(notes, number, found, {})


def matching_lines(pattern, block, limit):
    """(index from 0, start, end) of each of the first `limit` lines of a
    block where pattern matches: one search over the block at a time, so
    that the work per line is done only where it matches."""
    index, counted = 0, 0
    found = pattern.search(block)
    while found:
        start = block.rfind(b"\n", 0, found.start()) + 1
        index += block.count(b"\n", counted, start)
        counted = start
        if index >= limit:
            return
        end = block.find(b"\n", found.start()) + 1 or len(block)
        yield index, start, end
        found = pattern.search(block, end)


# Every byte _CONTROL_RE looks for made a NUL (the first of a byte-order
# mark's too), every other kept: fields with no NUL after it hold none.
# (One table pass costs a tenth of a search.)
_CONTROL_TABLE = bytes(0 if b <= 0x08 or b in (0x0b, 0x0c) or 0x0e <= b <= 0x1f or b in (0x7f, 0xef) else b
                       for b in range(256))


def block_notes(notes, number, block, limit):
    """line_notes' control bytes for a block read column by column (its
    first `limit` lines, those the program reads): the same notes as line by
    line, wherever on the line they are; one search over the block, the
    bytes of each line named once for each set of them."""
    names = {}
    index, counted, line, found = 0, 0, None, []
    for match in _CONTROL_RE.finditer(block):
        index += block.count(b"\n", counted, match.start())
        counted = match.start()
        if index >= limit:
            break
        if index != line and found:
            _control_note(notes, number + line, found, names)
            found = []
        line = index
        found.append(match.group())
    if found:
        _control_note(notes, number + line, found, names)


def _control_note(notes, number, found, names):
    key = tuple(dict.fromkeys(found))
    if key not in names:
        names[key] = ", ".join(control_name(b) for b in key)
    _note(notes, CONTROL, number, names[key])


# Thousands separators that are the field separator too: 1,234.50 is read
# as two fields, 1 and 234.50, and the fields after it move. A line holding
# more fields than it should is told to be such a line when its fields,
# from the first read as a number on, regroup into five numbers, prices
# that agree (Open and Close within [Low, High], Low above 0, High at most
# PRICE_SPREAD times Low: a field joined to the three digits after it is a
# thousand times larger) and a volume: a field of 1-3 digits (not starting
# with 0) then fields of exactly three digits, the last of them with a
# decimal part or not, make one number.
PRICE_SPREAD = 10
_BARE_THOUSANDS_RE = _Pattern("_BARE_THOUSANDS_RE", rb"(?m)(?:^|,)[-+]?\$?[1-9]\d{0,2},\d{3}(?=[,.\r\n]|$)")
_LEAD_RE = _Pattern("_LEAD_RE", rb"[-+]?\$?[1-9]\d{0,2}")
_GROUP_RE = _Pattern("_GROUP_RE", rb"\d{3}")
_LAST_GROUP_RE = _Pattern("_LAST_GROUP_RE", rb"\d{3}(?:\.\d*)?[KMBkmb]?")
_NUMBERISH_RE = _Pattern("_NUMBERISH_RE", rb"[-+]?\$?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?[KMBkmb]?")


def regrouped(texts, merges):
    """texts (fields, white space aside) regrouped into the five numbers
    the program reads, exactly `merges` of them joined to the field before
    them as groups of thousands, the prices agreeing: (the column of the
    first number so joined, its text), or None where they do not regroup
    so. Every way is tried: a group of three digits may also stand alone."""
    def agree(groups):
        try:
            o, h, l, c = (float(g.replace(b",", b"").replace(b"$", b"")) for g in groups[:4])
        except ValueError:  # a price with a suffix
            return False
        return 0 < l <= o <= h and l <= c <= h and h <= PRICE_SPREAD * l

    def walk(i, groups, joined, first):
        if len(groups) == 5:
            return first if joined == merges and agree(groups) else None
        ends = [i + 1] if i < len(texts) and _NUMBERISH_RE.fullmatch(texts[i]) else []
        if ends and joined < merges and _LEAD_RE.fullmatch(texts[i]):
            j = i + 1
            while j < len(texts) and joined + j - i < merges + 1 and _LAST_GROUP_RE.fullmatch(texts[j]):
                j += 1
                ends.append(j)
                if not _GROUP_RE.fullmatch(texts[j - 1]):
                    break  # a decimal part ends the number
        for j in ends:
            text = b",".join(texts[i:j])
            found = walk(j, groups + [text], joined + j - i - 1,
                         first or (j > i + 1 and (PRICE_COLUMNS[len(groups)], text)))
            if found:
                return found
        return None

    return walk(0, [], 0, None)


class Thousands:
    """The lines holding more fields than the program needs whose fields,
    from the first it reads as a number on, regroup as numbers with
    thousands separators: table[(the line's fields, the fields joined, whether
    the Volume alone is joined)] tallies them, for each count of fields
    joined that regroups so, with (column, text, fields) of the first such
    number; which count holds is the check's to say, from the fields the
    header names. wide: the lines holding more fields than the program
    needs, so far. Once more than TRIAL such lines have been read and at
    most a tenth of them regroup, no more are tried: the file is no such
    file (a rule on the lines in file order alone, so that it holds however
    they are read)."""

    TRIAL = 200

    def __init__(self):
        self.table = {}
        self.wide = 0
        self.regrouped = 0
        self.stopped = False

    def line(self, number, fields, start, needed, wide):
        """A line (the wide-th holding more fields than needed) where the
        search finds such a number."""
        if self.stopped or (wide > self.TRIAL and 10 * self.regrouped <= wide):
            self.stopped = True
            return
        texts = [f.strip() for f in fields[start:]]
        held = False
        for merges in range(1, len(fields) - needed + 1):
            found = regrouped(texts, merges)
            if found:
                key = (len(fields), merges, found[0] == PRICE_COLUMNS[4])
                self.table.setdefault(key, Tally()).add(number, found + (len(fields),))
                held = True
        self.regrouped += held

    def line_read(self, number, line, fields, start, needed):
        """A line read one by one."""
        if len(fields) > needed:
            self.wide += 1
            if _BARE_THOUSANDS_RE.search(line):
                self.line(number, fields, start, needed, self.wide)

    def block(self, number, block, flat, width, start, needed, limit, points):
        """The first `limit` lines of a block read column by column (flat:
        its fields, width a line; points: the decimal points in each column
        read as a number), where the search finds such a number; none is
        looked for where no field that could start one (from start on, but
        the last) lacks a decimal point."""
        if width <= needed:
            return
        before = self.wide
        self.wide += limit
        lines = len(flat) // width

        def pointed(k):
            # Column k's fields all hold a decimal point (counted already
            # in a column read as numbers, where each holds one at most).
            return points[k - start] == lines if k < needed else all(map(contains, flat[k::width], repeat(b".")))

        if self.stopped or all(map(pointed, range(start, width - 1))):
            return
        for index, _, _ in matching_lines(_BARE_THOUSANDS_RE, block, limit):
            self.line(number + index, flat[index * width:(index + 1) * width], start, needed, before + index + 1)


_QUOTED_RE = _Pattern("_QUOTED_RE", rb'"[^"\n]*"')


def field_starts(line, fields):
    """Where each of the line's fields (as fields_of splits it) starts."""
    starts, at = [], 0
    for f in fields:
        at = line.find(f, at)
        starts.append(at)
        at += len(f)
    return starts


def quoted_token(line, at):
    """The whole quoted text of the line that holds the field starting at
    `at`, commas inside it included: from the quote before it, when an odd
    number of quotes comes before it."""
    if line.count(b'"', 0, at) % 2:
        at = line.rfind(b'"', 0, at)
    found = _QUOTED_RE.match(line, at)
    return found.group() if found else line[at:].split(b",", 1)[0]


def _quoted_notes(scan, number, line, fields, start):
    """A line with quotes in the fields read as numbers: the first such
    field's whole quoted text, and each column that reads no number shown
    by its whole quoted text."""
    starts = field_starts(line, fields)
    quoted = [k for k in range(start, start + 5) if b'"' in fields[k]]
    if quoted:
        scan.quoted.add(number, quoted_token(line, starts[quoted[0]]))
    for name, tally in getattr(scan, "no_number", {}).items():
        k = start + PRICE_COLUMNS.index(name)
        if tally.first == number and b'"' in fields[k]:
            tally.example = quoted_token(line, starts[k])


def _note(notes, kind, number, example):
    notes.setdefault(kind, Tally()).add(number, example)


@record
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
    notes: dict = field(default_factory=dict)  # kind -> Tally (SUFFIX, SEPARATOR, ...)
    field_counts: dict = field(default_factory=dict)  # fields a kept line holds -> lines
    skipped_leading: list = field(default_factory=list)  # (line, first field) of lines with too few fields
    thousands: Thousands = field(default_factory=Thousands)


SKIP_FEW_FIELDS = "with fewer than %d fields"
SKIP_NOT_FINITE = "with a value that is not finite"
SKIP_NO_NUMBER = "with a field that holds no number"


def _tally(table, key, number):
    table.setdefault(key, Tally()).add(number)


def _header_and_rest(number, block):
    cut = block.find(b"\n") + 1 or len(block)
    return block[:cut].split(b"\0", 1)[0], block[cut:]


def plain_columns(block, needed, positions, single):
    """The columns at positions (0-based fields) of a block of whole lines,
    converted, when every line has the same number of fields (at least
    needed), none empty, no NUL or stray carriage return, and plain decimals
    at those positions (at most SHORT_PLAIN characters when single); else
    None. Returns (the fields, fields a line, lines, columns, the decimal
    points in each column, whether the other fields may hold a control
    byte: the plain decimals hold none)."""
    if not block or b"\0" in block:
        return None
    if b"\r" in block:
        block = block.replace(b"\r\n", b"\n")
        if b"\r" in block:
            return None
    if block[:1] in (b",", b"\n") or b",," in block or b"\n," in block or b",\n" in block or \
            b"\n\n" in block or block.endswith(b","):
        return None
    ended = block.endswith(b"\n")
    lines = block.count(b"\n") + (0 if ended else 1)
    width = block[:block.find(b"\n")].count(b",") + 1 if ended or b"\n" in block else block.count(b",") + 1
    if width < needed or block.count(b",") != (width - 1) * lines:
        return None
    flat = block.replace(b"\n", b",").split(b",")
    if ended:
        flat.pop()
    columns, points = [], []
    for k in positions:
        texts = flat[k::width]
        joined = b"".join(texts)
        if joined.translate(None, PLAIN_CHARS):
            return None
        points.append(joined.count(b"."))
        if single and max(map(len, texts)) > SHORT_PLAIN:
            return None
        try:
            # Single precision: the C cast of each double, exact for these
            # short decimals. Double: the floats as they are, each made once.
            values = array.array("f", map(float, texts)).tolist() if single else list(map(float, texts))
        except ValueError:
            return None
        if not single and max(max(values), -min(values)) == math.inf:
            return None
        columns.append(values)
    others = b"".join([b"".join(flat[k::width]) for k in range(width) if k not in positions])
    return flat, width, lines, columns, points, b"\0" in others.translate(_CONTROL_TABLE)


def scan_price_rows(source):
    """The rows densetech and densebase store. The first line is a header,
    skipped whatever it holds; a line needs seven non-empty fields, of which
    fields 3 to 7 are read with strtod (no number reads as 0); a line with a
    value that is not finite is skipped; at most MAX_SAMPLES rows, after
    which one more line is read to tell whether the file went on."""
    scan = PriceRows()
    for number, block in _blocks(source):
        if number == 1:
            scan.header, block = _header_and_rest(number, block)
            scan.lines_read = 1
            number = 2
        if not _dense_block(scan, number, block):
            break
    return scan


class no_collection:
    """The cyclic garbage collector paused while a block is read column by
    column: that makes a tuple and floats per row and no cycle, and each
    collection would walk every row kept so far. (Not around the C
    library's calls, whose buffers do make cycles.)"""

    def __enter__(self):
        self.was = gc.isenabled()
        gc.disable()

    def __exit__(self, *exc):
        if self.was:
            gc.enable()


def _dense_block(scan, number, block):
    """Reads a block of lines; False once the rows are full and a line
    followed them."""
    room = MAX_SAMPLES - len(scan.rows)
    with no_collection():
        if _dense_columns(scan, number, block, room):
            return not scan.not_read
    for whole in _lines_of(block):
        scan.lines_read = number
        if not _dense_line(scan, number, whole):
            return False
        number += 1
    return True


def _dense_columns(scan, number, block, room):
    """The block read column by column, if its lines allow it."""
    fast = plain_columns(block, 7, range(2, 7), False) if room > 0 else None
    if fast is not None:
        flat, width, lines, columns, points, marked = fast
        take = min(lines, room)
        if take < lines:
            columns = [col[:take] for col in columns]
        numbers = range(number, number + take)
        scan.checks.add_block(numbers, columns)
        scan.rows.extend(zip(*columns))
        scan.lines.extend(numbers)
        scan.leading.extend(f[:32] for f in flat[0:take * width:width])
        scan.field_counts[width] = scan.field_counts.get(width, 0) + take
        if marked:
            block_notes(scan.notes, number, block, take)
        scan.thousands.block(number, block, flat, width, 2, 7, take, points)
        scan.lines_read = number + take - 1
        if take < lines:
            scan.lines_read += 1
            scan.not_read = True
        return True
    return False


def _dense_line(scan, number, whole):
    if len(scan.rows) == MAX_SAMPLES:
        scan.not_read = True
        return False
    line = whole.split(b"\0", 1)[0]
    fields = fields_of(line)
    line_notes(scan.notes, number, whole, 7)
    scan.thousands.line_read(number, line, fields, 2, 7)
    if len(fields) < 7:
        # Named all the same, so that every cause is found at once.
        for name, f in zip(PRICE_COLUMNS, fields[2:7]):
            field_notes(scan.notes, number, name, f)
        if fields:
            scan.skipped_leading.append((number, fields[0][:32]))
        _tally(scan.skipped, SKIP_FEW_FIELDS % 7, number)
        return True
    read = [number_of(f) for f in fields[2:7]]
    values = tuple(v for v, _ in read)
    if not all(math.isfinite(v) for v in values):
        _tally(scan.skipped, SKIP_NOT_FINITE, number)
        return True
    for name, f, (_, consumed) in zip(PRICE_COLUMNS, fields[2:7], read):
        if not consumed:
            scan.no_number.setdefault(name, Tally()).add(number, f)
        field_notes(scan.notes, number, name, f)
    if b'"' in line:
        _quoted_notes(scan, number, line, fields, 2)
    scan.checks.add(number, values)
    scan.rows.append(values)
    scan.lines.append(number)
    scan.leading.append(fields[0][:32])
    scan.field_counts[len(fields)] = scan.field_counts.get(len(fields), 0) + 1
    return True


def read_price_rows(source):
    return scan_price_rows(source).rows


@record
class Day:
    """One of closecast's days, in single precision: its key (the first 10
    characters of its bars' timestamps), prices, volume, and where it came
    from. A day with a price not above 0 or a volume below 0 is not valid:
    closecast drops it. dates: the calendar dates its bars' whole
    timestamps name (None where one names no date the check knows)."""
    date: str
    open: float
    high: float
    low: float
    close: float
    volume: float
    line: int
    bars: int = 1
    dates: set = None

    @property
    def valid(self):
        return self.open > 0 and self.high > 0 and self.low > 0 and self.close > 0 and \
            self.volume >= 0 and math.isfinite(self.volume)

    def values(self):
        return [self.date, self.open, self.high, self.low, self.close, self.volume]


@record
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
    checks: PriceChecks = field(default_factory=lambda: PriceChecks(squares=False))
    notes: dict = field(default_factory=dict)
    field_counts: dict = field(default_factory=dict)
    bars_backwards: Tally = field(default_factory=Tally)  # bars timed before the bar above, in one day
    last_stamp: bytes = None  # the last bar's ISO timestamp, while they are ISO
    thousands: Thousands = field(default_factory=Thousands)


# ---------------------------------------------------------------------------
# Dates in timestamps

_DATE_FORMS = [
    (_Pattern(None, r"(\d{4})[-/.](\d{1,2})[-/.](\d{1,2})(?!\d)"), (0, 1, 2)),
    (_Pattern(None, r"(\d{1,2})/(\d{1,2})/(\d{4})(?!\d)"), (2, 0, 1)),  # month/day/year
    (_Pattern(None, r"(\d{1,2})[.-](\d{1,2})[.-](\d{4})(?!\d)"), (2, 1, 0)),  # day.month.year
    (_Pattern(None, r"(\d{1,2})/(\d{1,2})/(\d{2})(?![\d/])"), (2, 0, 1)),  # month/day/two-digit year
    (_Pattern(None, r"(\d{4})(\d{2})(\d{2})(?!\d)"), (0, 1, 2)),
]
_MONTHS = {m: k + 1 for k, m in enumerate(("jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct",
                                          "nov", "dec"))}
_NAMED_FORMS = [
    (_Pattern(None, r"([A-Za-z]{3})[a-z]*\.? (\d{1,2}),? (\d{4})"), (2, 0, 1)),  # Jan 2 2024
    (_Pattern(None, r"(\d{1,2})[ -]([A-Za-z]{3})[a-z]*[ -](\d{4})"), (2, 1, 0)),   # 2 Jan 2024
]
_ISO_KEY = _Pattern("_ISO_KEY", rb"\d{4}-\d\d-\d\d")


def _date(year, month, day):
    import datetime  # (needed only by dates, not by a plain run)
    return datetime.date(year, month, day)


def parse_date(text):
    """The calendar date a text starts with, quotes and spaces aside
    (2024-01-02, 2024/1/2, 1/2/2024 and 1/2/24 as month/day, 02.01.2024 as
    day.month, 20240102, Jan 2 2024, 2 Jan 2024), or None."""
    text = text.strip().strip("\"'").strip()
    for forms, month_name in ((_DATE_FORMS, False), (_NAMED_FORMS, True)):
        for pattern, (y, m, d) in forms:
            match = pattern.match(text)
            if not match:
                continue
            parts = list(match.groups())
            if month_name:
                parts[m] = _MONTHS.get(parts[m].lower(), 0)
            year = int(parts[y])
            if len(parts[y]) == 2:
                year += 2000 if year < 70 else 1900
            try:
                return _date(year, int(parts[m]), int(parts[d]))
            except ValueError:
                return None
    return None


def _stamp_date(stamp):
    return parse_date(stamp.decode("latin-1"))


def _iso_date(key):
    try:
        return _date(int(key[:4]), int(key[5:7]), int(key[8:10]))
    except ValueError:
        return None


class _DayReader:
    """closecast's grouping of bars into days, bar by bar or a block of bars
    at once; emit() stores a finished day and tells whether reading goes
    on."""

    def __init__(self, scan):
        self.scan = scan
        self.day = None
        self.volume = array.array("f", (0.0,))  # the day's volume, summed in single precision

    def emit(self):
        scan, d = self.scan, self.day
        self.day = None
        scan.built.append(d)
        if not d.valid:
            return True
        if len(scan.days) < MAX_DAYS:
            scan.days.append(d)
            return True
        scan.not_read = True
        return False

    def bar(self, number, key, values, date):
        """One bar; False when it opens a day after the last one read."""
        o, h, l, c, v = values
        day = self.day
        if day is not None and key == day.date:
            if h > day.high:
                day.high = h
            if l < day.low:
                day.low = l
            day.close = c
            self.volume[0] = day.volume
            self.volume[0] += v
            day.volume = self.volume[0]
            day.bars += 1
            day.dates.add(date)
            return True
        if day is not None and not self.emit():
            return False
        self.day = Day(key, o, h, l, c, v, number, dates={date})
        return True

    def block(self, number, keys, columns, dates):
        """Bars of consecutive lines from number on; returns how many were
        taken before reading stopped (all of them when it goes on)."""
        o, h, l, c, v = columns
        n = len(keys)
        starts = [0] + list(compress(range(1, n), map(ne, keys[1:], keys[:-1]))) + [n]
        for i, j in zip(starts, starts[1:]):
            key = keys[i].decode("latin-1")
            day = self.day
            if day is not None and key == day.date:
                high, low = max(h[i:j]), min(l[i:j])
                if high > day.high:
                    day.high = high
                if low < day.low:
                    day.low = low
                acc = self.volume
                acc[0] = day.volume
                first = i
            else:
                if day is not None and not self.emit():
                    return i
                day = self.day = Day(key, o[i], max(h[i:j]), min(l[i:j]), c[j - 1], v[i], number + i, 0, set())
                acc = self.volume
                acc[0] = v[i]
                first = i + 1
            for x in v[first:j]:
                acc[0] += x
            day.volume = acc[0]
            day.close = c[j - 1]
            day.bars += j - i
            day.dates.update(dates[i:j] if not isinstance(dates, dict) else (dates[keys[i]],))
        return n


def scan_daily_bars(source):
    """closecast's daily bars: runs of bars whose timestamps share their
    first 10 characters make a day (the same key later is another day), in
    single precision; a first line holding "Timestamp" is a header; a line
    needs six fields whose last five all start with a finite number; valid
    days only, at most MAX_DAYS, and reading stops at the day after."""
    scan = DailyBars()
    reader = _DayReader(scan)
    for number, block in _blocks(source):
        if number == 1:
            first, rest = _header_and_rest(number, block)
            scan.first_line = first
            scan.lines_read = 1
            if b"Timestamp" in first:
                scan.header = first
                block, number = rest, 2
        if not _closecast_block(scan, reader, number, block):
            break
    if reader.day is not None:
        reader.emit()
    return scan


def _closecast_block(scan, reader, number, block):
    with no_collection():
        goes_on = _closecast_columns(scan, reader, number, block)
    if goes_on is not None:
        return goes_on
    for whole in _lines_of(block):
        scan.lines_read = number
        if not _closecast_line(scan, reader, number, whole):
            return False
        number += 1
    return True


def _closecast_columns(scan, reader, number, block):
    """The block read column by column, if its lines allow it: whether
    reading goes on, or None."""
    fast = plain_columns(block, 6, range(1, 6), True)
    if fast is not None:
        flat, width, lines, columns, points, marked = fast
        stamps = flat[0::width]
        keys = [s[:DATE_LEN] for s in stamps]
        iso = all(_ISO_KEY.fullmatch(k) for k in set(keys)) and \
            {s[DATE_LEN:DATE_LEN + 1] for s in stamps} <= {b"", b" ", b"T"}
        if iso:
            dates = {k: _iso_date(k) for k in set(keys)}  # the key is the whole date
        else:
            dates = [_stamp_date(s) for s in stamps]
        taken = reader.block(number, keys, columns, dates)
        # The bar that opened the day after the last one is read, as closecast reads it.
        read = lines if taken == lines else taken + 1
        if points[0] < lines:  # some Open has no decimal point: it may be a time
            for k, _, _ in matching_lines(_HHMM_LINE_RE, b"\n".join(flat[1::width]), read):
                _time_in_open(scan.notes, number + k, stamps[k], flat[k * width + 1])
        if marked:
            block_notes(scan.notes, number, block, read)
        scan.thousands.block(number, block, flat, width, 1, 6, read, points)
        if iso:
            _bar_order(scan, number, stamps[:read])
        else:
            for k, stamp in enumerate(stamps[:read]):
                _stamp_order(scan, number + k, stamp)
        scan.checks.add_block(range(number, number + read), [col[:read] for col in columns] if read < lines
                              else columns)
        scan.bars += read
        scan.field_counts[width] = scan.field_counts.get(width, 0) + read
        scan.lines_read = number + read - 1
        return taken == lines
    return None


# An Open field, one a line, that is all an HHMM or HHMMSS time (a block read
# column by column has no space in it).
_DATE_AND_TIME_RE = _Pattern("_DATE_AND_TIME_RE", rb"\d[ T]\d")
_HHMM_LINE_RE = _Pattern("_HHMM_LINE_RE", rb"(?m)^(?:[01]\d|2[0-3])[0-5]\d(?:[0-5]\d)?$")


def _time_in_open(notes, number, stamp, open_text):
    """A timestamp that is a date alone followed by an Open field that is a
    time of day written as HHMM or HHMMSS (20240102,0930,...)."""
    if _HHMM_RE.fullmatch(open_text) and not _DATE_AND_TIME_RE.search(stamp) and \
            parse_date(stamp.decode("latin-1")) is not None:
        _note(notes, TIME_FIELD, number, ("Open", open_text))


def _stamp_order(scan, number, stamp):
    """_bar_order for one bar: its timestamp against the one above where
    both are ISO (a date, then nothing, a space or a T); any other breaks
    the run."""
    if _ISO_KEY.fullmatch(stamp[:DATE_LEN]) and stamp[DATE_LEN:DATE_LEN + 1] in (b"", b" ", b"T"):
        _bar_order(scan, number, [stamp])
    else:
        scan.last_stamp = None


def _bar_order(scan, number, stamps):
    """Bars (from line number on, with ISO timestamps, which order as the
    times they name) whose timestamp comes before the one of the bar above
    in the same day."""
    seq = ([scan.last_stamp] if scan.last_stamp is not None else []) + stamps
    scan.last_stamp = stamps[-1] if stamps else scan.last_stamp
    if all(map(le, seq, seq[1:])):
        return
    first = number - (len(seq) - len(stamps))
    for k in range(1, len(seq)):
        if seq[k] < seq[k - 1] and seq[k][:DATE_LEN] == seq[k - 1][:DATE_LEN]:
            scan.bars_backwards.add(first + k)


def _closecast_line(scan, reader, number, whole):
    line = whole.split(b"\0", 1)[0]
    fields = fields_of(line)
    line_notes(scan.notes, number, whole, 6)
    scan.thousands.line_read(number, line, fields, 1, 6)
    if len(fields) < 6:
        for name, f in zip(PRICE_COLUMNS, fields[1:6]):
            field_notes(scan.notes, number, name, f)
        _tally(scan.skipped, SKIP_FEW_FIELDS % 6, number)
        return True
    values = []
    reason = None
    for name, f in zip(PRICE_COLUMNS, fields[1:6]):
        field_notes(scan.notes, number, name, f)
        if reason:
            continue
        v, consumed = number_of(f, single=True)
        if not consumed:
            reason = SKIP_NO_NUMBER
        elif not math.isfinite(v):
            reason = SKIP_NOT_FINITE
        values.append(v)
    _time_in_open(scan.notes, number, fields[0], fields[1])
    if b'"' in line:
        _quoted_notes(scan, number, line, fields, 1)
    if reason:
        _tally(scan.skipped, reason, number)
        return True
    scan.bars += 1
    scan.checks.add(number, values)
    scan.field_counts[len(fields)] = scan.field_counts.get(len(fields), 0) + 1
    key = fields[0][:DATE_LEN].decode("latin-1")
    _stamp_order(scan, number, fields[0])
    return reader.bar(number, key, values, _stamp_date(fields[0]))


def read_daily_bars(source):
    """closecast's valid days as lists [date, open, high, low, close,
    volume]."""
    return [d.values() for d in scan_daily_bars(source).days]
