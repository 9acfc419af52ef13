#!/usr/bin/env python3
"""Writes a synthetic daily price history in the dense programs' input format.

Usage: gen_daily.py [--steady] ROWS [SEED] > file.csv

A geometric random walk with mild drift: each bar's open gaps a little from
the previous close, high and low extend past both, volumes run in the
millions and rise with the size of the day's move. The generator is a fixed
linear congruential one, so the same arguments always give the same file.
With --steady the price is pulled back towards its starting level, so that a
long file (100000 rows) stays at realistic prices instead of drifting away.
"""
import datetime
import math
import sys

from pricegen import Lcg, trading_days


def main():
    args = sys.argv[1:]
    steady = "--steady" in args
    args = [a for a in args if a != "--steady"]
    rows = int(args[0]) if len(args) > 0 else 63
    seed = int(args[1]) if len(args) > 1 else 20240930
    rng = Lcg(seed)
    close = 148.0
    start = datetime.date(2024, 9, 30) if not steady else datetime.date(1990, 1, 1)
    out = sys.stdout
    out.write("Date,Symbol,Open,High,Low,Close,Volume\n")
    for day in trading_days(start, rows):
        open_ = close * math.exp(0.004 * rng.normal())
        ret = 0.0004 + 0.015 * rng.normal()
        if steady:
            ret -= 0.01 * math.log(open_ / 148.0)
        new_close = open_ * math.exp(ret)
        top = max(open_, new_close)
        bottom = min(open_, new_close)
        high = top * (1.0 + 0.006 * abs(rng.normal()))
        low = bottom * (1.0 - 0.006 * abs(rng.normal()))
        volume = int(2.5e6 * (1.0 + 25.0 * abs(ret)) * math.exp(0.25 * rng.normal()))
        o, h, l, c = (round(x, 2) for x in (open_, high, low, new_close))
        h = max(h, o, c)
        l = min(l, o, c)
        out.write(f"{day.isoformat()},TOVR,{o:.2f},{h:.2f},{l:.2f},{c:.2f},{volume}\n")
        close = new_close


if __name__ == "__main__":
    main()
