"""`pricenets-eval check`: did the program read the file the way its owner
meant? The file is read by the program's own rules (reading.py), then looked
at for the signs of a misread file.

Errors (no verdict is given on such a file):
  no row or day kept; High < Low on any row; Open or Close outside
  [Low, High] on more than OUTSIDE_SHARE of the rows; a price column all
  zero or holding a price not above 0; a field read as a number that holds
  none ("$37.92", "NA": the dense programs read 0); quoted fields; a header
  whose names put a column in another field than the program reads; a value
  so large that the dense normaliser's sum of squares overflows; closecast:
  timestamps whose first 10 characters are a time in seconds, not a date,
  dates that give more than one day (or more days than the dates span), a
  byte-order mark making a day of its own.
Warnings: skipped lines, zero volumes, dates not increasing or repeated,
timestamps starting with no date the check knows, a
first line skipped as the header that reads as a row, rows past the
programs' limit; closecast: days with few bars, days past the 600th, 31 days
or fewer (nothing held out), more than DIVERGENCE_DAYS days, fewer than
MIN_TRAIN_DAYS training days.
"""
import datetime
import re
from dataclasses import dataclass, field

from . import reading
from .errors import shown
from .scoring import wrap

OUTSIDE_SHARE = 0.01
FEW_BARS_SHARE = 0.5  # of the median bars a day
DIVERGENCE_DAYS = 140
MIN_TRAIN_DAYS = 60
NO_HOLDOUT_DAYS = 31
BOM = b"\xef\xbb\xbf"

# Where each program reads its columns (0-based fields after strtok).
FIRST_COLUMN = {"densetech": 2, "densebase": 2, "closecast": 1}
UNIT = {"densetech": "rows", "densebase": "rows", "closecast": "days"}


@dataclass
class Finding:
    level: str  # "error" or "warning"
    text: str
    first: int = None  # the first line where it holds
    count: int = None  # how many rows (or lines, days) it holds for
    unit: str = "rows"

    def line(self):
        where = []
        if self.first is not None:
            where.append("first at line %d" % self.first)
        if self.count is not None:
            where.append("%d %s" % (self.count, self.unit if self.count != 1 else self.unit[:-1]))
        return "%s: %s%s" % (self.level, self.text, " (%s)" % ", ".join(where) if where else "")

    def as_json(self):
        return {"level": self.level, "text": self.text, "first_line": self.first, "count": self.count,
                "unit": self.unit}


@dataclass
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

    def add(self, level, text, tally=None, unit="rows"):
        if tally is None:
            self.findings.append(Finding(level, text, unit=unit))
        elif tally.count:
            self.findings.append(Finding(level, text, tally.first, tally.count, unit))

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
    return shown(raw.decode("latin-1").strip())


# ---------------------------------------------------------------------------
# What every file gets

def _name(raw):
    """A header name compared loosely: case, spaces, underscores, quotes and
    a byte-order mark aside."""
    text = raw.replace(BOM, b"").decode("latin-1")
    return re.sub(r"[\s_\"']", "", text).lower()


def header_findings(chk, header):
    """Where the header's names say a column is, against where the program
    reads it."""
    if not header:
        return
    names = [_name(f) for f in reading.fields_of(header)]
    wanted = [c.lower() for c in reading.PRICE_COLUMNS]
    if not set(wanted) & set(names):
        return
    start = FIRST_COLUMN[chk.program]
    got = names[start:start + 5] + [""] * (5 - len(names[start:start + 5]))
    raw = [_text(f) for f in reading.fields_of(header)]
    chk.header_names = [raw[start + k] if start + k < len(raw) else "(none)" for k in range(5)]
    if got == wanted:
        return
    moved = ["%s in field %d" % (raw[names.index(w)], names.index(w) + 1)
             for w, g in zip(wanted, got) if w != g and w in names]
    chk.add("error", "the header puts %s, but %s reads Open, High, Low, Close, Volume from fields %d-%d, "
            "which the header names %s" % (", ".join(moved) if moved else "other names in fields %d-%d"
                                             % (start + 1, start + 5), chk.program, start + 1, start + 5,
                                             ", ".join(chk.header_names)))


def price_findings(chk, checks, unit, no_number=()):
    if checks.high_below_low.count:
        chk.add("error", "High is below Low", checks.high_below_low, unit)
    if checks.outside.count > OUTSIDE_SHARE * checks.count:
        chk.add("error", "Open or Close lies outside [Low, High] on more than %g%% of the %s"
                % (100 * OUTSIDE_SHARE, unit), checks.outside, unit)
    elif checks.outside.count:
        chk.add("warning", "Open or Close lies outside [Low, High]", checks.outside, unit)
    for name in reading.PRICE_COLUMNS[:4]:
        if name in no_number:
            continue  # named already: a field without a number
        if checks.count and checks.zero[name].count == checks.count:
            chk.add("error", "%s is 0 on every one of the %s" % (name, unit), checks.zero[name], unit)
        elif checks.not_positive[name].count:
            chk.add("error", "%s holds a price not above 0" % name, checks.not_positive[name], unit)
    chk.add("warning", "Volume is 0", checks.zero_volume, unit)


def quoted_findings(chk, quoted, unit):
    if quoted.count:
        chk.add("error", "quoted fields such as %s: the program reads no number in them"
                % _text(quoted.example), quoted, unit)


def skipped_findings(chk):
    for reason, tally in chk.scan.skipped.items():
        chk.add("warning", "lines skipped %s" % reason, tally, "lines")


_DATE_FORMS = [
    (re.compile(r"(\d{4})[-/.](\d{1,2})[-/.](\d{1,2})"), (0, 1, 2)),
    (re.compile(r"(\d{1,2})/(\d{1,2})/(\d{4})"), (2, 0, 1)),  # month/day/year
    (re.compile(r"(\d{1,2})[.-](\d{1,2})[.-](\d{4})"), (2, 1, 0)),  # day.month.year
    (re.compile(r"(\d{4})(\d{2})(\d{2})(?!\d)"), (0, 1, 2)),
]


_MONTHS = {m: k + 1 for k, m in enumerate(("jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct",
                                          "nov", "dec"))}
_NAMED_FORMS = [
    (re.compile(r"([A-Za-z]{3})[a-z]*\.? (\d{1,2}),? (\d{4})"), (2, 0, 1)),  # Jan 2 2024
    (re.compile(r"(\d{1,2})[ -]([A-Za-z]{3})[a-z]*[ -](\d{4})"), (2, 1, 0)),   # 2 Jan 2024
]


def parse_date(text):
    """The calendar date a text starts with (2024-01-02, 2024/1/2,
    1/2/2024 as month/day, 02.01.2024 as day.month, 20240102, Jan 2 2024,
    2 Jan 2024), or None."""
    text = text.strip()
    for forms, month_name in ((_DATE_FORMS, False), (_NAMED_FORMS, True)):
        for pattern, (y, m, d) in forms:
            match = pattern.match(text)
            if not match:
                continue
            parts = list(match.groups())
            if month_name:
                parts[m] = _MONTHS.get(parts[m].lower(), 0)
            try:
                return datetime.date(int(parts[y]), int(parts[m]), int(parts[d]))
            except ValueError:
                return None
    return None


def order_findings(chk, keyed, unit):
    """keyed: (line, date or None) in file order; only where most parse."""
    dated = [(line, d) for line, d in keyed if d is not None]
    if len(dated) < 2 or len(dated) * 2 < len(keyed):
        return
    repeated, backwards = reading.Tally(), reading.Tally()
    seen = set()
    previous = None
    for line, d in dated:
        if d in seen and d != previous:
            repeated.add(line)
        elif previous is not None and d < previous:
            backwards.add(line)
        seen.add(d)
        previous = d
    chk.add("warning", "a date that came before comes again", repeated, unit)
    chk.add("warning", "dates go backwards", backwards, unit)


# ---------------------------------------------------------------------------
# The dense programs

def check_dense(chk):
    scan = chk.scan
    if scan.rows:
        o, h, l, c, v = scan.rows[0]
        chk.first_row = "first row, line %d: Open=%.10g High=%.10g Low=%.10g Close=%.10g Volume=%.10g" % (
            scan.lines[0], o, h, l, c, v)
    else:
        chk.add("error", "no row kept: %s stops for lack of data" % chk.program)
    skipped_findings(chk)
    header_findings(chk, scan.header)
    if scan.header is not None and len(reading.fields_of(scan.header)) >= 7 and \
            all(reading.c_number(f)[1] for f in reading.fields_of(scan.header)[2:7]):
        chk.add("warning", "line 1 is skipped as the header, but it reads as a row")
    for name, tally in scan.no_number.items():
        chk.add("error", "%s holds no number, read as 0, such as %s" % (name, _text(tally.example)), tally)
    quoted_findings(chk, scan.quoted, "rows")
    price_findings(chk, scan.checks, "rows", scan.no_number)
    for name, tally in scan.checks.overflow.items():
        chk.add("error", "%s is so large that the normaliser's sum of squares overflows (the column turns "
                "to NaN)" % name, tally)
    order_findings(chk, [(line, parse_date(_text(lead))) for line, lead in zip(scan.lines, scan.leading)],
                   "rows")
    if scan.not_read:
        chk.add("warning", "the file goes on past the %d rows the programs read" % reading.MAX_SAMPLES)


# ---------------------------------------------------------------------------
# closecast

def check_closecast(chk):
    scan = chk.scan
    n = len(scan.days)
    if scan.days:
        d = scan.days[0]
        chk.first_row = "first day, from line %d: %s Open=%s High=%s Low=%s Close=%s Volume=%s" % ((
            d.line, shown(d.date)) + tuple(reading.f32_text(x) for x in (d.open, d.high, d.low, d.close, d.volume)))
    else:
        chk.add("error", "no valid day built: closecast stops with no daily bars", unit="days")
    skipped_findings(chk)
    header_findings(chk, scan.header)
    quoted_findings(chk, scan.quoted, "lines")
    price_findings(chk, scan.checks, "bars")
    built = scan.built
    bom_day = None
    if scan.header is None and scan.first_line is not None and scan.first_line.startswith(BOM) and \
            built and built[0].line == 1:
        bom_day = built[0]
        chk.findings.append(Finding("error", "a byte-order mark starts line 1, which is no header, and makes its "
                                    "bars a day of their own (%s)" % shown(bom_day.date), 1, 1, "days"))
    days = [d for d in built if d is not bom_day]
    not_dates = reading.Tally()
    by_date = {}
    for d in days:
        date = parse_date(d.date)
        if date is None:
            not_dates.add(d.line, d.date)
        else:
            by_date.setdefault(date, []).append(d)
    if not_dates.count:
        # Seconds (or milliseconds) since the epoch cut to 10 digits make
        # days of a few minutes or of one bar; other texts may be dates in a
        # form the check does not know.
        numeric = not_dates.example.strip().isdigit() and len(not_dates.example.strip()) >= 9
        chk.add("error" if numeric else "warning",
                "the first 10 characters of the timestamps are not a date%s, such as %s: closecast makes a day of "
                "every different 10 characters" % (" but a time in seconds" if numeric else "",
                                                   shown(not_dates.example)), not_dates, "days")
    split = reading.Tally()
    for date, group in sorted(by_date.items()):
        keys = sorted(set(d.date for d in group))
        if len(keys) > 1:
            split.add(min(d.line for d in group), " and ".join(shown(k) for k in keys[:2]))
    if split.count:
        chk.add("error", "timestamps of one date differ in their first 10 characters (%s), so one date gives "
                "several days: %d days from %d dates" % (split.example, len(days), len(by_date)), split, "dates")
    elif by_date and not not_dates.count:
        span = (max(by_date) - min(by_date)).days + 1
        if len(days) > span:
            chk.add("error", "%d days from dates spanning %d days" % (len(days), span), unit="days")
    order_findings(chk, [(d.line, parse_date(d.date)) for d in days], "days")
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
        check_closecast(chk)
    else:
        chk = Check(program, path, reading.scan_price_rows(source))
        check_dense(chk)
    return chk
