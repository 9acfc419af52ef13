#!/usr/bin/env python3
"""Writes one price series in each layout that pricenets-eval convert
recognises: the layouts of finance portals, brokers, trading terminals,
download libraries and data vendors, daily and intraday, each with the
traps such files carry (K/M volumes, thousands separators, decimal commas,
a byte-order mark, null rows, newest first, quoted fields, currency signs,
Unix epochs, zone offsets, repeated rows, CRLF line ends).

The series is a random walk of intraday five-minute bars; a daily layout
gets the days folded from them. The generator is a fixed linear
congruential one, so the same seed always gives the same files. Used as a
module, make(name, seed) returns the file's bytes with the rows it holds, as
the values it wrote, oldest first, for the tests that read them back.
"""
import argparse
import datetime
import math
import os
import sys
from dataclasses import dataclass
from decimal import ROUND_HALF_EVEN, Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pricegen import Lcg, trading_days  # noqa: E402

ZONE = "America/New_York"  # the exchange of the epoch layouts
CENT = Decimal("0.01")


@dataclass
class Bar:
    date: datetime.date
    time: tuple  # (hour, minute, second); None for a daily row
    open: Decimal
    high: Decimal
    low: Decimal
    close: Decimal
    volume: Decimal


@dataclass
class Sample:
    name: str
    data: bytes
    rows: list  # the Bars the file holds as written, oldest first, nulls and repeats left out
    intraday: bool
    options: dict  # what convert must be told (tz)


class Draw:
    def __init__(self, seed):
        self.lcg = Lcg(seed)

    def below(self, n):
        return min(n - 1, int(self.lcg.uniform() * n))

    def chance(self, p):
        return self.lcg.uniform() < p

    def normal(self):
        return self.lcg.normal()


def series(draw, days, bars, base, start):
    """days of `bars` five-minute bars from 09:30, prices in cents."""
    out = []
    price = base
    sigma = 0.015 / math.sqrt(bars)
    for day in trading_days(start, days):
        price *= math.exp(0.004 * draw.normal())
        for b in range(bars):
            first = price
            price = first * math.exp(sigma * draw.normal())
            high = max(first, price) * (1 + 0.3 * sigma * abs(draw.normal()))
            low = min(first, price) * (1 - 0.3 * sigma * abs(draw.normal()))
            o, h, l, c = (Decimal(repr(x)).quantize(CENT, ROUND_HALF_EVEN) for x in (first, high, low, price))
            h, l = max(h, o, c), min(l, o, c)
            volume = Decimal(int(40000 * bars * math.exp(0.5 * draw.normal())) + 1)
            minute = 9 * 60 + 30 + 5 * b
            out.append(Bar(day, (minute // 60, minute % 60, 0), o, h, l, c, volume))
    return out


def daily(bars):
    out = []
    for bar in bars:
        if out and out[-1].date == bar.date:
            d = out[-1]
            d.high, d.low, d.close, d.volume = max(d.high, bar.high), min(d.low, bar.low), bar.close, \
                d.volume + bar.volume
        else:
            out.append(Bar(bar.date, None, bar.open, bar.high, bar.low, bar.close, bar.volume))
    return out


# ---------------------------------------------------------------------------
# How values are written: each writer returns the text and the value it says.

def plain(x):
    return str(x), x


def dollars(x):
    return "$" + str(x), x


def grouped(x, decimal="."):
    text = format(x, ",")
    if decimal == ",":
        text = text.replace(",", "\0").replace(".", ",").replace("\0", ".")
    return text, x


def comma(x):
    return str(x).replace(".", ","), x


def long_float(draw):
    """A price as a download library writes its binary floats: many digits."""
    def write(x):
        text = str(x) + "%06d%d" % (draw.below(10 ** 6), 1 + draw.below(9))
        return text, Decimal(text)
    return write


def suffixed(x, decimal="."):
    for letter, power in (("B", 9), ("M", 6), ("K", 3)):
        if x >= 10 ** power:
            q = (x / Decimal(10 ** power)).quantize(CENT, ROUND_HALF_EVEN)
            text = str(q) + letter
            return (text.replace(".", ",") if decimal == "," else text), q.scaleb(power)
    return str(x), x


def digits8(x):
    return "%.8f" % x, x


def epoch(bar, unit):
    from zoneinfo import ZoneInfo
    h, m, s = bar.time or (0, 0, 0)
    moment = datetime.datetime(bar.date.year, bar.date.month, bar.date.day, h, m, s, tzinfo=ZoneInfo(ZONE))
    return "%d" % (int(moment.timestamp()) * 10 ** unit)


def offset_stamp(bar):
    from zoneinfo import ZoneInfo
    h, m, s = bar.time
    moment = datetime.datetime(bar.date.year, bar.date.month, bar.date.day, h, m, s, tzinfo=ZoneInfo(ZONE))
    return moment.isoformat(sep=" ")


def clock(bar, fmt="%02d:%02d:%02d"):
    return fmt % (bar.time[:fmt.count("%")]) if bar.time else None


# ---------------------------------------------------------------------------
# The layouts: name -> (intraday, newest first, header lines, the row writer,
# separator, quote every field, null row or None, options).

def _d(bar, fmt):
    return bar.date.strftime(fmt)


def ymd(bar):
    return _d(bar, "%Y-%m-%d")


def ohlcv(bar, num=plain, vol=plain):
    return [num(bar.open), num(bar.high), num(bar.low), num(bar.close), vol(bar.volume)]


def _row(head, cells, order=(0, 1, 2, 3, 4), tail=()):
    """Fields: the leading texts, the number cells in `order`, the trailing
    texts; and the (open, high, low, close, volume) values they state."""
    texts = list(head) + [cells[k][0] for k in order] + list(tail)
    return texts, tuple(c[1] for c in cells)


def layouts(draw):
    lf = long_float(draw)
    return {
        # A finance portal's daily download, with its Adj Close column.
        "portal": (False, False, ["Date,Open,High,Low,Close,Adj Close,Volume"],
                   _portal, ",", False, None, {}),
        "portal_null": (False, False, ["Date,Open,High,Low,Close,Adj Close,Volume"], _portal, ",", False,
                        lambda b: [ymd(b)] + ["null"] * 6, {}),
        # A Python download library: three header lines, Close first, floats.
        "pylib": (False, False, ["Price,Close,High,Low,Open,Volume", "Ticker,AAPL,AAPL,AAPL,AAPL,AAPL",
                                 "Date,,,,,"],
                  lambda b: _row([ymd(b)], ohlcv(b, lf), (3, 1, 2, 0, 4)), ",", False, None, {}),
        "pylib_intraday": (True, False, ["Price,Close,High,Low,Open,Volume", "Ticker,MSFT,MSFT,MSFT,MSFT,MSFT",
                                         "Datetime,,,,,"],
                           lambda b: _row([offset_stamp(b)], ohlcv(b, lf), (3, 1, 2, 0, 4)), ",", False, None, {}),
        "reordered": (False, False, ["Date,Close,High,Low,Open,Volume"],
                      lambda b: _row([ymd(b)], ohlcv(b), (3, 1, 2, 0, 4)), ",", False, None, {}),
        # A data vendor's daily series, newest first.
        "vendor": (False, True, ["timestamp,open,high,low,close,volume"],
                   lambda b: _row([ymd(b)], ohlcv(b)), ",", False, None, {}),
        "vendor_adjusted": (False, True, ["timestamp,open,high,low,close,adjusted_close,volume,dividend_amount,"
                                          "split_coefficient"],
                            lambda b: _row([ymd(b)], ohlcv(b), (0, 1, 2, 3), [str(b.close), str(b.volume),
                                                                              "0.0000", "1.0"]),
                            ",", False, None, {}),
        "openint": (False, False, ["Date,Open,High,Low,Close,Volume,OpenInt"],
                    lambda b: _row([ymd(b)], ohlcv(b), tail=["0"]), ",", False, None, {}),
        # A quote archive's angle-bracket names, YYYYMMDD and HHMMSS.
        "angle": (False, False, ["<TICKER>,<PER>,<DATE>,<TIME>,<OPEN>,<HIGH>,<LOW>,<CLOSE>,<VOL>,<OPENINT>"],
                  lambda b: _row(["AAPL.US", "D", _d(b, "%Y%m%d"), "000000"], ohlcv(b), tail=["0"]),
                  ",", False, None, {}),
        "angle_intraday": (True, False, ["<TICKER>,<PER>,<DATE>,<TIME>,<OPEN>,<HIGH>,<LOW>,<CLOSE>,<VOL>"],
                           lambda b: _row(["AAPL.US", "5", _d(b, "%Y%m%d"), clock(b, "%02d%02d%02d")], ohlcv(b)),
                           ",", False, None, {}),
        # An exchange's historical quotes: $, MM/DD/YYYY, newest first.
        "exchange": (False, True, ["Date,Close/Last,Volume,Open,High,Low"],
                     lambda b: _row([_d(b, "%m/%d/%Y")], ohlcv(b, dollars), (3, 4, 0, 1, 2)), ",", False, None, {}),
        # A portal's all-quoted export: K/M volumes, grouped digits, newest
        # first, a byte-order mark; in English and in a decimal-comma locale.
        "quoted": (False, True, ['\ufeff"Date","Price","Open","High","Low","Vol.","Change %"'],
                   lambda b: _row([_d(b, "%m/%d/%Y")], ohlcv(b, grouped, suffixed), (3, 0, 1, 2, 4), ["0.18%"]),
                   ",", True, None, {}),
        "quoted_comma": (False, True, ['\ufeff"Date","Price","Open","High","Low","Vol.","Change %"'],
                         lambda b: _row([_d(b, "%d.%m.%Y")], ohlcv(b, lambda x: grouped(x, ","),
                                                                   lambda x: suffixed(x, ",")),
                                        (3, 0, 1, 2, 4), ["0,18%"]), ",", True, None, {}),
        "semicolon": (False, False, ["Date;Open;High;Low;Close;Volume"],
                      lambda b: _row([_d(b, "%d.%m.%Y")], ohlcv(b, comma)), ";", False, None, {}),
        "tab": (False, False, ["Date\tOpen\tHigh\tLow\tClose\tVolume"],
                lambda b: _row([ymd(b)], ohlcv(b)), "\t", False, None, {}),
        # A trading terminal's tab-separated export, YYYY.MM.DD.
        "terminal": (True, False, ["<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>"],
                     lambda b: _row([_d(b, "%Y.%m.%d"), clock(b)], ohlcv(b), tail=["0", "12"]),
                     "\t", False, None, {}),
        "terminal_headerless": (True, False, [],
                                lambda b: _row([_d(b, "%Y.%m.%d"), clock(b, "%02d:%02d")], ohlcv(b)),
                                ",", False, None, {}),
        "compact_semicolon": (True, False, [],
                              lambda b: _row([_d(b, "%Y%m%d") + " " + clock(b, "%02d%02d%02d")], ohlcv(b)),
                              ";", False, None, {}),
        "us_semicolon": (True, False, [],
                         lambda b: _row([_d(b, "%m/%d/%Y"), clock(b, "%02d:%02d")], ohlcv(b), tail=[""]),
                         ";", False, None, {}),
        "date_time": (True, False, ["Date,Time,Open,High,Low,Close,Volume"],
                      lambda b: _row([_d(b, "%m/%d/%Y"), clock(b, "%02d:%02d")], ohlcv(b)), ",", False, None, {}),
        "gmt": (True, False, ["Gmt time,Open,High,Low,Close,Volume"],
                lambda b: _row([_d(b, "%d.%m.%Y") + " " + clock(b) + ".000"],
                               ohlcv(b, vol=lambda v: plain((v / 100).quantize(CENT)))), ",", False, None, {}),
        # A charting site's export in Unix seconds; exchanges' klines in
        # milliseconds and microseconds; a vendor's aggregates in nanoseconds.
        "chart_epoch": (True, False, ["time,open,high,low,close,Volume"],
                        lambda b: _row([epoch(b, 0)], ohlcv(b)), ",", False, None, {"tz": ZONE}),
        "klines_ms": (True, False, [],
                      lambda b: _row([epoch(b, 3)], ohlcv(b, digits8, digits8),
                                     tail=[str(int(epoch(b, 3)) + 299999), "1234.5", "321", "1.5", "2.5", "0"]),
                      ",", False, None, {"tz": ZONE}),
        "klines_us": (True, False, [],
                      lambda b: _row([epoch(b, 6)], ohlcv(b, digits8, digits8),
                                     tail=[str(int(epoch(b, 6)) + 299999999), "1234.5", "321", "1.5", "2.5", "0"]),
                      ",", False, None, {"tz": ZONE}),
        "aggregates_ns": (True, False, ["ticker,volume,open,close,high,low,window_start,transactions"],
                          lambda b: _row(["AAPL"], ohlcv(b), (4, 0, 3, 1, 2), [epoch(b, 9), "512"]),
                          ",", False, None, {"tz": ZONE}),
        # A data frame written with its index.
        "dataframe": (False, False, [",Date,Open,High,Low,Close,Volume"], None, ",", False, None, {}),
        # The programs' own layout with K/M volumes, and the two canonical ones.
        "own_km": (False, False, ["Date,Symbol,Open,High,Low,Close,Volume"],
                   lambda b: _row([ymd(b), "TOVR"], ohlcv(b, vol=suffixed)), ",", False, None, {}),
        "canonical_dense": (False, False, ["Date,Symbol,Open,High,Low,Close,Volume"],
                            lambda b: _row([ymd(b), "TOVR"], ohlcv(b)), ",", False, None, {}),
        "canonical_closecast": (True, False, ["Timestamp,Open,High,Low,Close,Volume"],
                                lambda b: _row([ymd(b) + " " + clock(b)], ohlcv(b)), ",", False, None, {}),
    }


def _portal(b):
    return _row([ymd(b)], ohlcv(b), (0, 1, 2, 3), [str((b.close * Decimal("0.9987")).quantize(CENT)),
                                                     str(b.volume)])


NAMES = tuple(layouts(Draw(0)))


def make(name, seed, days=None, bars=None):
    """The Sample of layout `name` from the series of `seed`."""
    draw = Draw(seed * 7919 + sum(map(ord, name)))
    intraday, newest_first, header, write, sep, quote_all, null_row, options = layouts(draw)[name]
    days = days or 33 + draw.below(8)
    bars = bars or (2 + draw.below(3) if intraday else 1 + draw.below(3))
    base = [7.0, 48.0, 185.0, 1250.0, 4700.0][draw.below(5)]
    start = datetime.date(2023, 1, 3) + datetime.timedelta(days=draw.below(600))
    source = series(draw, days, bars, base, start)
    rows = source if intraday else daily(source)
    lines, truth = [], []
    for k, bar in enumerate(rows):
        if write is None:  # the data frame's index
            texts, values = _row([str(k), ymd(bar)], ohlcv(bar))
        else:
            texts, values = write(bar)
        if quote_all:
            texts = ['"%s"' % t for t in texts]
        lines.append(sep.join(texts))
        truth.append(Bar(bar.date, bar.time if intraday else None, *values))
        if null_row is not None and draw.chance(0.08):
            lines.append(sep.join(null_row(bar)))
        if draw.chance(0.03) and k:
            lines.append(lines[-1])  # the same row twice
    if newest_first:
        lines.reverse()
    end = "\r\n" if draw.chance(0.3) else "\n"
    text = end.join(header + lines) + end + ("\n" if draw.chance(0.2) else "")
    return Sample(name, text.encode("utf-8"), truth, intraday, dict(options))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("outdir", metavar="OUTDIR", help="the directory the files are written in (made if absent)")
    parser.add_argument("layouts", metavar="LAYOUT", nargs="*", help="layouts to write (default: all); "
                        "one of: " + ", ".join(NAMES))
    parser.add_argument("--seed", type=int, default=1, help="the series' seed (default 1)")
    parser.add_argument("--days", type=int, help="trading days (default 33 to 40, by the seed)")
    parser.add_argument("--bars", type=int, help="bars a day in the intraday layouts (default 2 to 4)")
    args = parser.parse_args()
    unknown = [n for n in args.layouts if n not in NAMES]
    if unknown:
        parser.error("no layout %s (see --help)" % ", ".join(unknown))
    os.makedirs(args.outdir, exist_ok=True)
    for name in args.layouts or NAMES:
        sample = make(name, args.seed, args.days, args.bars)
        with open(os.path.join(args.outdir, name + ".csv"), "wb") as fh:
            fh.write(sample.data)
        note = " (convert --tz %s)" % sample.options["tz"] if "tz" in sample.options else ""
        print("%s.csv: %d %s%s" % (name, len(sample.rows), "bars" if sample.intraday else "days", note))


if __name__ == "__main__":
    main()
