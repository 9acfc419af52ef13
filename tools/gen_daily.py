#!/usr/bin/env python3
"""Writes a synthetic daily price history in the dense programs' input format.

A geometric random walk with mild drift: each bar's open gaps a little from
the previous close, high and low extend past both, volumes run in the
millions and rise with the size of the day's move. The generator is a fixed
linear congruential one, so the same arguments always give the same file.
With --steady the price is pulled back towards its starting level, so that a
long file (100000 rows) stays at realistic prices instead of drifting away.
"""
import argparse
import datetime
import math
import sys

from pricegen import Lcg, trading_days


def main():
    parser = argparse.ArgumentParser(usage="%(prog)s [-h] [--steady] [ROWS] [SEED] > file.csv", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steady", action="store_true",
                        help="pull the price back towards its starting level (for long files)")
    parser.add_argument("rows", metavar="ROWS", type=int, nargs="?", default=63,
                        help="trading days to write (default 63)")
    parser.add_argument("seed", metavar="SEED", type=int, nargs="?", default=20240930,
                        help="seed of the random walk (default 20240930)")
    args = parser.parse_args()
    steady, rows = args.steady, args.rows
    rng = Lcg(args.seed)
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
