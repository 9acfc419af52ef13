"""`pricenets-eval check`: did the program read the file the way its owner
meant? The file is read once, by the program's own rules (reading.py), and
looked at for the signs of a misread file; every cause is named in the same
pass, and every error ends with its fix: the `pricenets-eval convert`
command for a layout that convert rewrites, else the option to give or the
edit to make.

Errors (no verdict is given on such a file):
  no row or day kept; numbers with a K, M or B suffix; another separator
  than the comma; decimal commas; thousands separators, quoted or (as the
  field separator too) not; quoted fields; a
  currency sign or another field read as a number that holds none ("$37.92",
  "NA": the dense programs read 0); a time of day where the program reads a
  price; rows (days) newest first; a header whose names, at their own
  positions, put a column in another field than the program reads; data
  lines with more fields than the header names, whose Volume holds prices;
  High < Low, or Open or Close outside [Low, High], on more than
  GLITCH_SHARE of the rows; a price column all zero or holding a price not
  above 0; a value so large that the dense normaliser's sum of squares
  overflows; closecast: timestamps whose first 10 characters are a time in
  seconds, the bars of each day newest first, a day holding bars of several
  dates, dates that give more than
  one day (or more days than the dates span), a byte-order mark making a day
  of its own.
Warnings: skipped lines, control bytes, zero volumes, High < Low or Open or
Close outside [Low, High] on at most GLITCH_SHARE of the rows (the lines
listed), a probable split or unadjusted jump overnight, dates going
backwards or repeated, timestamps starting with no date the check knows,
more fields than the header names, a first line skipped as the header that
reads as a row, rows past the programs' limit; closecast: a bar timed
before the one above it, days with few bars, days past the 600th, 31 days or fewer (nothing held out), more than
DIVERGENCE_DAYS days, fewer than MIN_TRAIN_DAYS training days.
"""
import re
from operator import lt, truediv

from . import reading
from .errors import shown
from .records import field, record
from .scoring import wrap

GLITCH_SHARE = 0.01  # High < Low or Open/Close outside [Low, High]: a vendor's glitch up to here
OUTSIDE_SHARE = GLITCH_SHARE
NEWEST_FIRST_SHARE = 0.5  # of the steps between dated rows that go back in time
SPLIT_RATIOS = ((2, "2:1"), (3, "3:1"), (4, "4:1"), (5, "5:1"), (10, "10:1"), (1.5, "3:2"),
                (1 / 2, "1:2"), (1 / 3, "1:3"), (1 / 4, "1:4"), (1 / 5, "1:5"), (1 / 10, "1:10"), (2 / 3, "2:3"))
SPLIT_TOLERANCE = 0.02  # a close-to-open ratio within 2 % of a split ratio
JUMP_FACTOR = 1.3  # an overnight change by a factor beyond this, either way
TIME_SHARE = 0.5  # of the lines whose Open field is a 4- or 6-digit time of day
FEW_BARS_SHARE = 0.5  # of the median bars a day
DIVERGENCE_DAYS = 140
MIN_TRAIN_DAYS = 60
NO_HOLDOUT_DAYS = 31
BOM = b"\xef\xbb\xbf"
LISTED = 5  # lines named in a finding's text
MAX_CONVERT_BYTES = 1 << 30  # a larger file's fix is convert's command unchecked

# Where each program reads its columns (0-based fields after strtok).
FIRST_COLUMN = {"densetech": 2, "densebase": 2, "closecast": 1}
UNIT = {"densetech": "rows", "densebase": "rows", "closecast": "days"}

# What `pricenets-eval convert` rewrites: the findings whose fix is its command.
CONVERTS = {"suffix", "newest", "separator", "decimal", "thousands", "quotes", "currency", "columns", "time",
            "epoch", "stamps", "no number", "bom"}
ADVICE = {
    "rows": "give a file whose lines hold %(need)s fields, %(columns)s",
    "glitch": "correct or remove the lines where Low is above Open, Close or High, or, where the fields are in "
              "another order, name them in the file's order: %(convert)s",
    "prices": "correct or remove the rows with a price of 0 or below",
    "zero": "give the prices in fields %(fields)s, Open, High, Low, Close and Volume in that order",
    "overflow": "give that column in larger units (thousands, millions) so that its squares stay finite",
    "bare thousands": "export the file again without thousands separators, or with its numbers in quotes "
                      "(\"1,234.50\"), which pricenets-eval convert rewrites: where the comma separates both, "
                      "neither the program nor convert can tell which comma is which",
}


def out_path(program, path):
    """Where convert's output goes by default (convert.output_name)."""
    from . import convert  # only for a file with an error
    return convert.output_name(program, path)


def fix_line(program, path, kind, data=None):
    """The fix for an error of a kind: the convert command that rewrites the
    file for the program, or the option to give or the edit to make. With
    the file's bytes (data), a kind that convert rewrites gets its command
    only where convert, run on those bytes, gives rows; else what convert
    said: the option it needs, or the edit to make by hand."""
    import shlex  # (only for a file with an error)
    if kind in CONVERTS and data is not None:
        return convert_fix(program, path, kind, converted(program, path, data))
    if kind in CONVERTS:
        zone = " --tz ZONE" if kind == "epoch" else ""
        command = "pricenets-eval convert %s %s%s -o %s" % (program, shlex.quote(path), zone,
                                                          shlex.quote(out_path(program, path)))
        if zone:
            command += "  (ZONE: the exchange's time zone, such as America/New_York)"
        return command
    start = FIRST_COLUMN[program]
    columns = "pricenets-eval convert %s %s --columns %s -o %s" % (
        program, shlex.quote(path), "timestamp,open,high,low,close,volume" if program == "closecast" else
        "date,symbol,open,high,low,close,volume", shlex.quote(out_path(program, path)))
    return ADVICE[kind] % {"convert": columns, "need": "at least %d" % (start + 5), "fields": "%d-%d" % (start + 1, start + 5),
                           "columns": "Open, High, Low, Close and Volume in fields %d-%d" % (start + 1, start + 5)}


def converted(program, path, data):
    """convert run on data here, nothing written: (its command, None), (None,
    its refusal) or (None, None) for a file in the program's layout."""
    from . import convert  # only for a file with an error convert rewrites
    return convert.fix_command(program, path, data)


def convert_fix(program, path, kind, outcome):
    """fix_line's answer for a kind convert rewrites, given what convert
    made of the file (converted)."""
    command, refusal = outcome
    if command is not None:
        return command
    if refusal is None:
        return "edit the lines named above by hand: convert finds the file in %s's layout already" % program
    if refusal.option == "--tz" and kind == "epoch":
        return fix_line(program, path, kind)
    if refusal.option is not None:
        return "pricenets-eval convert needs %s: %s" % (refusal.option, refusal)
    return "edit the file by hand; pricenets-eval convert cannot read it: %s" % refusal


@record
class Finding:
    level: str  # "error" or "warning"
    text: str
    first: int = None  # the first line where it holds
    count: int = None  # how many rows (or lines, days) it holds for
    unit: str = "rows"
    fix: str = None  # for an error: what to run or do
    kind: str = None  # for an error: the kind of its fix (fix_line)

    def line(self):
        where = []
        if self.first is not None:
            where.append("first at line %d" % self.first)
        if self.count is not None:
            where.append("%d %s" % (self.count, self.unit if self.count != 1 else self.unit[:-1]))
        return "%s: %s%s" % (self.level, self.text, " (%s)" % ", ".join(where) if where else "")

    def as_json(self):
        return {"level": self.level, "text": self.text, "first_line": self.first, "count": self.count,
                "unit": self.unit, "fix": self.fix}


@record
class Check:
    program: str
    path: str  # as printed
    scan: object  # reading.PriceRows or reading.DailyBars
    findings: list = field(default_factory=list)
    first_row: str = ""
    header_names: list = None

    @property
    def kept(self):
        return len(self.scan.rows) if UNIT[self.program] == "rows" else len(self.scan.days)

    @property
    def errors(self):
        return [f for f in self.findings if f.level == "error"]

    @property
    def warnings(self):
        return [f for f in self.findings if f.level == "warning"]

    def add(self, level, text, tally=None, unit="rows", kind=None):
        """A finding; an error's kind names its fix (fix_line)."""
        fix = fix_line(self.program, self.path, kind) if level == "error" else None
        if tally is None:
            self.findings.append(Finding(level, text, unit=unit, fix=fix, kind=kind))
        elif tally.count:
            self.findings.append(Finding(level, text, tally.first, tally.count, unit, fix, kind))

    def settle_fixes(self, data):
        """The fixes that are convert's command made sure of: convert run on
        the file's bytes, once for all of them (and a glitch's, where convert
        maps the fields by their names)."""
        outcome = converted(self.program, self.path, data)
        for f in self.errors:
            if f.kind in CONVERTS:
                f.fix = convert_fix(self.program, self.path, f.kind, outcome)
            elif f.kind == "glitch" and outcome[0] is not None:
                # Fields in another order that convert maps by their names.
                f.fix = ADVICE["glitch"] % {"convert": outcome[0]}

    def text(self):
        skipped = sum(t.count for t in self.scan.skipped.values())
        out = ["%s reads %s: %d lines, %d %s kept, %d lines skipped"
               % (self.program, self.path, self.scan.lines_read, self.kept, UNIT[self.program], skipped)]
        if self.first_row:
            out += wrap(self.first_row, "  ", "    ")
        if self.header_names:
            out += wrap("the header names these fields: %s" % ", ".join(self.header_names), "  ", "    ")
        for f in self.errors + self.warnings:
            out += wrap(f.line(), "  ", "    ")
            if f.fix:
                out.append("    fix: %s" % f.fix)  # one line, to be copied as it is
        out.append("  %s, %s" % (_count(len(self.errors), "error"), _count(len(self.warnings), "warning")))
        return "\n".join(out) + "\n"

    def as_json(self):
        return {"lines": self.scan.lines_read, UNIT[self.program]: self.kept,
                "skipped": [{"reason": r, "count": t.count, "first_line": t.first}
                            for r, t in self.scan.skipped.items()],
                "findings": [f.as_json() for f in self.errors + self.warnings]}


def _count(n, word):
    return "%s %s%s" % (n if n else "no", word, "" if n == 1 else "s")


def _text(raw):
    """A field as printed: a byte-order mark by name, other control bytes
    escaped, never decoded into stray letters."""
    return shown(raw.replace(BOM, b"<BOM>").decode("latin-1").strip())


def _day_key(key):
    """A closecast day's key (text as read, in latin-1) as printed, its
    spaces kept: a byte-order mark by name."""
    return shown(key.replace(BOM.decode("latin-1"), "<BOM>"))


def _lines(tally):
    listed = ", ".join("%d" % n for n in tally.where[:LISTED])
    return listed + (", ..." if tally.count > LISTED else "")


parse_date = reading.parse_date


# ---------------------------------------------------------------------------
# What every file gets

_SYNONYMS = {"vol": "volume", "vol.": "volume", "last": "close", "close/last": "close", "price": "close"}


def _name(raw):
    """A header name compared loosely: case, spaces, underscores, quotes,
    angle brackets and a byte-order mark aside."""
    text = raw.replace(BOM, b"").decode("latin-1")
    name = re.sub(r"[\s_\"'<>]", "", text).lower()
    return _SYNONYMS.get(name, name)


def header_fields(header):
    """The header's names at their own positions: split at every comma, so
    that an empty first name (a data frame's index column) keeps its place."""
    names = header.rstrip(b"\r\n").split(b",")
    while names and not names[-1].strip():
        names.pop()
    return names


def header_findings(chk, header):
    """Where the header's names say a column is, against where the program
    reads it."""
    if not header:
        return None
    fields = header_fields(header)
    names = [_name(f) for f in fields]
    wanted = [c.lower() for c in reading.PRICE_COLUMNS]
    if not set(wanted) & set(names):
        return None
    start = FIRST_COLUMN[chk.program]
    got = names[start:start + 5] + [""] * (5 - len(names[start:start + 5]))
    raw = [_text(f) for f in fields]
    chk.header_names = [raw[start + k] if start + k < len(raw) else "(none)" for k in range(5)]
    if got != wanted:
        moved = ["%s in field %d" % (raw[names.index(w)], names.index(w) + 1)
                 for w, g in zip(wanted, got) if w != g and w in names]
        chk.add("error", "the header puts %s, but %s reads Open, High, Low, Close, Volume from fields %d-%d, "
                "which the header names %s" % (", ".join(moved) if moved else "other names in fields %d-%d"
                                                 % (start + 1, start + 5), chk.program, start + 1, start + 5,
                                                 ", ".join(chk.header_names)), kind="columns")
    return len(fields)


def extra_field_findings(chk, named, read):
    """Data lines holding more fields than the header names: a column the
    header leaves out (an Adj Close) moves the ones after it, so the field
    read as Volume holds prices. read() gives the volumes and the prices'
    bounds."""
    counts = chk.scan.field_counts
    if not named or not counts:
        return
    usual = max(counts, key=counts.get)
    if usual <= named:
        return
    volumes, prices = read()
    fractional = sum(1 for v in volumes if v != int(v))
    low, high = prices
    inside = sum(1 for v in volumes if low <= v <= high)
    if volumes and fractional * 2 > len(volumes) and inside * 2 > len(volumes):
        example = sorted(volumes)[len(volumes) // 2]
        chk.add("error", "data lines hold %d fields, the header names %d: a column the header does not name "
                "(such as an Adj Close) moves the columns after it, and the field read as Volume holds prices "
                "(such as %.10g)" % (usual, named, example), kind="columns")
    else:
        chk.add("warning", "data lines hold %d fields, the header names %d: a column the header does not "
                "name moves the columns after it" % (usual, named))


def bare_thousands_findings(chk, named, unit):
    """Numbers whose thousands separator is the field separator: lines
    holding more fields than the header names (or than the program reads,
    where it names fewer) whose fields regroup as such numbers, on most of
    the lines holding more fields. Where the volume alone regroups, with
    one field joined, and every line holds as many fields, a volume of 1-3
    digits followed by a column the header leaves out reads the same: both
    are named."""
    expected = max(named or 0, FIRST_COLUMN[chk.program] + 5)
    held = [(key, t) for key, t in chk.scan.thousands.table.items() if key[0] - expected == key[1]]
    lines = reading.Tally.merged([t for _, t in held])
    wider = sum(n for fields, n in chk.scan.field_counts.items() if fields > expected)
    if lines.count and 2 * lines.count > wider:
        column, text, fields = lines.example
        volumes_alone = all(volume and joined == 1 for (_, joined, volume), _ in held) and \
            len(chk.scan.field_counts) == 1
        chk.add("error", "numbers with thousands separators and no quotes, such as %s in %s: the program splits "
                "fields at every comma, so it reads %s there and the rest in fields of their own, moving the fields "
                "after them (the line holds %d fields, %s)%s"
                % (_text(text), column, _text(text).split(",")[0], fields,
                   "the header names %d" % named if named else "%s reads %d" % (chk.program, expected),
                   "; unless the volumes have 1-3 digits and the fields after them are a column the header does "
                   "not name, which it should then name" if volumes_alone else ""),
                lines, unit, "bare thousands")


def glitch_findings(chk, checks, unit):
    """High < Low, or Open or Close outside [Low, High]: on a few rows a
    vendor's glitch (the lines listed), on more a misread."""
    for tally, words in ((checks.high_below_low, "High is below Low"),
                         (checks.outside, "Open or Close lies outside [Low, High]")):
        if tally.count > GLITCH_SHARE * checks.count:
            chk.add("error", words if tally is checks.high_below_low else
                    "%s on more than %g%% of the %s" % (words, 100 * GLITCH_SHARE, unit), tally, unit, "glitch")
        elif tally.count:
            chk.add("warning", "%s on line%s %s, at most %g%% of the %s (a vendor's glitch)"
                    % (words, "s" if tally.count > 1 else "", _lines(tally), 100 * GLITCH_SHARE, unit),
                    tally, unit)


def price_findings(chk, checks, unit, no_number=()):
    glitch_findings(chk, checks, unit)
    for name in reading.PRICE_COLUMNS[:4]:
        if name in no_number:
            continue  # named already: a field without a number
        if checks.count and checks.zero[name].count == checks.count:
            chk.add("error", "%s is 0 on every one of the %s" % (name, unit), checks.zero[name], unit, "zero")
        elif checks.not_positive[name].count:
            chk.add("error", "%s holds a price not above 0" % name, checks.not_positive[name], unit, "prices")
    chk.add("warning", "Volume is 0", checks.zero_volume, unit)


def quoted_findings(chk, quoted, unit):
    if quoted.count:
        chk.add("error", "quoted fields such as %s: the program reads no number in them"
                % _text(quoted.example), quoted, unit, "quotes")


def skipped_findings(chk):
    for reason, tally in chk.scan.skipped.items():
        chk.add("warning", "lines skipped %s" % reason, tally, "lines")


# What the text of the lines showed, in the order named: the note's kind,
# the finding's words (with the example's text, and the column where the
# note holds one), the kind of its fix. The time of day is told apart.
NOTES = [
    (reading.SUFFIX, "numbers with a K, M or B suffix, such as %(text)s in %(column)s: the program reads the number "
     "before the letter (1.38M as 1.38)", "suffix"),
    (reading.SEPARATOR, "fields separated by %(separator)s, not commas: the program splits lines at commas only",
     "separator"),
    (reading.DECIMAL_COMMA, "numbers with a decimal comma, such as %(text)s: the program reads a point as the "
     "decimal mark and splits fields at commas", "decimal"),
    (reading.THOUSANDS, "numbers with thousands separators, such as %(text)s: the program reads the digits before "
     "the first separator", "thousands"),
    (reading.CURRENCY, "a currency sign before the numbers, such as %(text)s in the field read as %(column)s: the "
     "program reads no number there", "currency"),
]


def note_findings(chk, unit, bars):
    """What the text of the lines showed: suffixes, separators, decimal
    commas, thousands separators, currency signs, times of day, control
    bytes."""
    notes = chk.scan.notes
    for kind, words, fix in NOTES:
        if kind not in notes:
            continue
        t = notes[kind]
        column, text = t.example if isinstance(t.example, tuple) else (None, t.example)
        chk.add("error", words % {"text": _text(text), "column": column,
                                  "separator": reading.SEPARATORS.get(text)}, t, "lines", fix)
    if reading.TIME_FIELD in notes:
        t = notes[reading.TIME_FIELD]
        column, text = t.example
        if b":" in text or t.count >= TIME_SHARE * max(bars, 1):
            chk.add("error", "the field read as %s holds a time of day, such as %s: the file has a separate time "
                    "field, where %s reads a price" % (column, _text(text), chk.program), t, "lines", "time")
    if reading.CONTROL in notes:
        t = notes[reading.CONTROL]
        chk.add("warning", "lines holding %s" % t.example, t, "lines")


def order_findings(chk, lines, dates, unit):
    """The dates (or None) of the rows or days at lines, in file order; only
    where most parse."""
    if None not in dates and all(map(lt, dates, dates[1:])):
        return  # every date after the one before: nothing to say
    keyed = list(zip(lines, dates))
    dated = [(line, d) for line, d in keyed if d is not None]
    if len(dated) < 2 or len(dated) * 2 < len(keyed):
        return
    repeated, backwards = reading.Tally(), reading.Tally()
    seen = set()
    previous = None
    steps = 0
    for line, d in dated:
        if d in seen and d != previous:
            repeated.add(line)
        elif previous is not None and d < previous:
            backwards.add(line)
        if previous is not None and d != previous:
            steps += 1
        seen.add(d)
        previous = d
    if steps and backwards.count > NEWEST_FIRST_SHARE * steps:
        chk.add("error", "the %s are newest first: dates go backwards on %d of the %d steps from one date to the "
                "next, and %s reads the oldest first%s" % (unit, backwards.count, steps, chk.program,
                                                            " (within a day, the bars newest first swap its open "
                                                            "and close)" if chk.program == "closecast" else ""),
                backwards, unit, "newest")
        return True
    chk.add("warning", "a date that came before comes again", repeated, unit)
    chk.add("warning", "dates go backwards", backwards, unit)
    return False


def jump_findings(chk, pairs, unit, price=lambda x: "%.10g" % x):
    """pairs: (line of the close, close, line of the next open, open) in file
    order. A close-to-open ratio beyond JUMP_FACTOR either way, named after
    the split ratio it is near (all of them lie beyond it)."""
    jumps = reading.Tally()
    for close_line, close, open_line, open_ in pairs:
        if close <= 0 or open_ <= 0:
            continue
        ratio = close / open_
        near = [name for r, name in SPLIT_RATIOS if abs(ratio / r - 1) <= SPLIT_TOLERANCE]
        if max(ratio, 1 / ratio) > JUMP_FACTOR:
            jumps.add(open_line, "close %s, next open %s at line %d, ratio %.4g%s"
                      % (price(close), price(open_), open_line, ratio, " (near %s)" % near[0] if near else ""))
    if jumps.count:
        chk.add("warning", "a probable split or unadjusted jump from one close to the next open (a ratio within "
                "%g%% of a split's, or beyond %g either way), %s" % (100 * SPLIT_TOLERANCE, JUMP_FACTOR,
                                                                    jumps.example), jumps, unit)


# ---------------------------------------------------------------------------
# The dense programs

def overnight(rows, lines):
    """(line, close, next line, its open) where the ratio of a close to the
    next open lies beyond JUMP_FACTOR, found by whole columns where all
    prices are above 0."""
    if len(rows) < 2:
        return []
    _, _, _, closes, _ = zip(*rows)
    opens = [r[0] for r in rows]
    closes, opens = closes[:-1], opens[1:]
    if min(closes) > 0 and min(opens) > 0:
        ratios = list(map(truediv, closes, opens))
        if 1 / JUMP_FACTOR <= min(ratios) and max(ratios) <= JUMP_FACTOR:
            return []
    return [(lines[k], closes[k], lines[k + 1], opens[k]) for k in range(len(opens))
            if closes[k] > 0 and opens[k] > 0 and not (1 / JUMP_FACTOR <= closes[k] / opens[k] <= JUMP_FACTOR)]

def dense_dates(leading):
    """The dates of the rows' first fields, as keys that order as the dates
    do: the texts themselves where all are ISO dates (YYYY-MM-DD, told by
    whole columns of characters), else parsed."""
    joined = b"".join(leading)
    if leading and len(joined) == 10 * len(leading) and not joined[4::10].strip(b"-") and \
            not joined[7::10].strip(b"-") and joined.count(b"-") == 2 * len(leading) and \
            joined.replace(b"-", b"").isdigit():
        return leading
    return [parse_date(_text(f)) for f in leading]


def _empty_fix(scan):
    """An empty reading's fix: convert where the lines' text showed a layout
    it rewrites, else the edit."""
    return "separator" if set(scan.notes) - {reading.CONTROL} else "rows"


def check_dense(chk):
    scan = chk.scan
    if scan.rows:
        o, h, l, c, v = scan.rows[0]
        chk.first_row = "first row, line %d: Open=%.10g High=%.10g Low=%.10g Close=%.10g Volume=%.10g" % (
            scan.lines[0], o, h, l, c, v)
    else:
        chk.add("error", "no row kept: %s stops for lack of data" % chk.program, kind=_empty_fix(scan))
    skipped_findings(chk)
    named = header_findings(chk, scan.header)
    if scan.header is not None and len(reading.fields_of(scan.header)) >= 7 and \
            all(reading.c_number(f)[1] for f in reading.fields_of(scan.header)[2:7]):
        chk.add("warning", "line 1 is skipped as the header, but it reads as a row")
    note_findings(chk, "rows", len(scan.rows))
    bare_thousands_findings(chk, named, "lines")
    for name, tally in scan.no_number.items():
        kind = "currency" if reading.CURRENCY in scan.notes else "no number"
        chk.add("error", "%s holds no number, read as 0, such as %s" % (name, _text(tally.example)), tally,
                kind=kind)
    quoted_findings(chk, scan.quoted, "rows")
    price_findings(chk, scan.checks, "rows", scan.no_number)
    for name, tally in scan.checks.overflow.items():
        chk.add("error", "%s is so large that the normaliser's sum of squares overflows (the column turns "
                "to NaN)" % name, tally, kind="overflow")
    if scan.rows:
        extra_field_findings(chk, named, lambda: ([r[4] for r in scan.rows], (min(r[2] for r in scan.rows),
                                                                              max(r[1] for r in scan.rows))))
    if scan.rows:
        order_findings(chk, scan.lines, dense_dates(scan.leading), "rows")
    else:  # the dates of the lines skipped, so that the order is told in the same pass
        order_findings(chk, [line for line, _ in scan.skipped_leading],
                       dense_dates([f for _, f in scan.skipped_leading]), "rows")
    jump_findings(chk, overnight(scan.rows, scan.lines), "rows")
    if scan.not_read:
        chk.add("warning", "the file goes on past the %d rows the programs read" % reading.MAX_SAMPLES)


# ---------------------------------------------------------------------------
# closecast

def day_findings(chk, days):
    """closecast's days against the dates their bars' whole timestamps name:
    a day holding bars of several dates, a date giving several days."""
    mixed = reading.Tally()
    not_dates = reading.Tally()
    by_date = {}
    for d in days:
        dates = sorted(x for x in (d.dates or ()) if x is not None)
        if not dates:
            not_dates.add(d.line, d.date)
        elif len(dates) > 1:
            mixed.add(d.line, "%s holds bars of %s to %s" % (_day_key(d.date), dates[0], dates[-1]))
        else:
            by_date.setdefault(dates[0], []).append(d)
    if mixed.count:
        chk.add("error", "one of closecast's days, the bars sharing the first 10 characters of their timestamps, "
                "holds bars of several dates: the day %s" % mixed.example, mixed, "days", "stamps")
    if not_dates.count:
        # Seconds (or milliseconds) since the epoch cut to 10 digits make
        # days of a few minutes or of one bar; other texts may be dates in a
        # form the check does not know.
        numeric = not_dates.example.strip().isdigit() and len(not_dates.example.strip()) >= 9
        chk.add("error" if numeric else "warning",
                "the first 10 characters of the timestamps are not a date%s, such as %s: closecast makes a day of "
                "every different 10 characters" % (" but a time in seconds" if numeric else "",
                                                   _day_key(not_dates.example)), not_dates, "days", "epoch")
    split = reading.Tally()
    for date, group in sorted(by_date.items()):
        keys = sorted(set(d.date for d in group))
        if len(keys) > 1:
            split.add(min(d.line for d in group), " and ".join(_day_key(k) for k in keys[:2]))
    if split.count:
        chk.add("error", "timestamps of one date differ in their first 10 characters (%s), so one date gives "
                "several days: %d days from %d dates" % (split.example, len(days), len(by_date)), split, "dates",
                "stamps")
    elif by_date and not not_dates.count and not mixed.count:
        span = (max(by_date) - min(by_date)).days + 1
        if len(days) > span:
            chk.add("error", "%d days from dates spanning %d days" % (len(days), span), unit="days", kind="stamps")
    return [min(x for x in d.dates if x is not None) if d.dates and any(d.dates) else None for d in days]


def check_closecast(chk):
    scan = chk.scan
    n = len(scan.days)
    if scan.days:
        d = scan.days[0]
        chk.first_row = "first day, from line %d: %s Open=%s High=%s Low=%s Close=%s Volume=%s" % ((
            d.line, _text(d.date.encode("latin-1"))) + tuple(reading.f32_text(x) for x in (d.open, d.high, d.low,
                                                                                          d.close, d.volume)))
    else:
        chk.add("error", "no valid day built: closecast stops with no daily bars", unit="days",
                kind=_empty_fix(scan))
    skipped_findings(chk)
    header = scan.header if scan.header is not None else scan.first_line
    named = header_findings(chk, header)
    note_findings(chk, "lines", scan.bars)
    bare_thousands_findings(chk, named, "lines")
    quoted_findings(chk, scan.quoted, "lines")
    price_findings(chk, scan.checks, "bars")
    built = scan.built
    bom_day = None
    if scan.header is None and scan.first_line is not None and scan.first_line.startswith(BOM) and \
            built and built[0].line == 1:
        bom_day = built[0]
        chk.findings.append(Finding("error", "a byte-order mark (EF BB BF) starts line 1, which is no header, and "
                                    "makes its bars a day of their own (%s)"
                                    % _text(bom_day.date.encode("latin-1")), 1, 1, "days",
                                    fix_line(chk.program, chk.path, "bom"), "bom"))
    days = [d for d in built if d is not bom_day]
    if scan.days:
        extra_field_findings(chk, named, lambda: ([d.volume / d.bars for d in scan.days],
                                                  (min(d.low for d in scan.days), max(d.high for d in scan.days))))
    newest = order_findings(chk, [d.line for d in days], day_findings(chk, days), "days")
    steps = scan.bars - len(built)  # from one bar to the next within a day
    backwards = scan.bars_backwards
    if backwards.count and not newest:
        if backwards.count > NEWEST_FIRST_SHARE * max(steps, 1):
            chk.add("error", "the bars of each day are newest first: timestamps go backwards on %d of the %d steps "
                    "from one bar to the next within a day, so closecast takes each day's last bar for its open "
                    "and its first for its close" % (backwards.count, steps), backwards, "lines", "newest")
        else:
            chk.add("warning", "a bar's timestamp comes before the one above it, within a day", backwards, "lines")
    jump_findings(chk, [(days[k].line, days[k].close, days[k + 1].line, days[k + 1].open)
                        for k in range(len(days) - 1)], "days", reading.f32_text)
    bars = sorted(d.bars for d in days)
    if bars:
        median = bars[len(bars) // 2]
        few = reading.Tally()
        for d in days:
            if d.bars < FEW_BARS_SHARE * median:
                few.add(d.line)
        chk.add("warning", "days with fewer than %g bars (half the median, %d a day)"
                % (FEW_BARS_SHARE * median, median), few, "days")
    if scan.not_read:
        chk.add("warning", "days past the %dth are not used: closecast stops reading there" % reading.MAX_DAYS,
                unit="days")
    if 0 < n <= NO_HOLDOUT_DAYS:
        chk.add("warning", "%d days, %d or fewer: closecast holds none out, so there is nothing to score"
                % (n, NO_HOLDOUT_DAYS), unit="days")
    elif n - 30 < MIN_TRAIN_DAYS and n > NO_HOLDOUT_DAYS:
        chk.add("warning", "%d days: %d training days, fewer than %d" % (n, n - 30, MIN_TRAIN_DAYS), unit="days")
    if n > DIVERGENCE_DAYS:
        chk.add("warning", "%d days, more than %d: closecast's training is known to diverge on long files"
                % (n, DIVERGENCE_DAYS), unit="days")


def check_file(program, source, path):
    """Reads source (bytes or a binary file) by the program's rules and
    returns the Check with its findings."""
    if program == "closecast":
        chk = Check(program, path, reading.scan_daily_bars(source))
    else:
        chk = Check(program, path, reading.scan_price_rows(source))
    # The findings make lists as long as the file, and no cycle: the
    # collector would walk every row each time.
    with reading.no_collection():
        (check_closecast if program == "closecast" else check_dense)(chk)
    if any(f.kind in CONVERTS for f in chk.errors):
        # Read again (only a file with such an error) for convert.
        if isinstance(source, (bytes, bytearray)):
            data = bytes(source)
        else:
            source.seek(0)
            data = source.read(MAX_CONVERT_BYTES + 1)
        if len(data) <= MAX_CONVERT_BYTES:
            chk.settle_fixes(data)
    return chk
