#!/usr/bin/env python3
"""Writes a synthetic intraday five-minute bar file in closecast's input format.

Each trading day (Monday to Friday, from 2024-01-02) has 78 bars from 09:30
to 15:55. The close follows a geometric random walk with a small overnight
gap; each bar's high and low extend a little past its open and close, and
volumes follow the usual intraday U shape. Prices are rounded to cents, with
every bar's high at least its open and close and its low at most them, so the
first open, highest high, lowest low, last close and summed volume of a day
always form a valid daily bar. The generator is a fixed linear congruential
one, so the same arguments always give the same file.
"""
import argparse
import datetime
import math
import sys

from pricegen import Lcg, trading_days

BARS_PER_DAY = 78
BAR_MINUTES = 5


def main():
    parser = argparse.ArgumentParser(usage="%(prog)s [-h] [DAYS] [SEED] > file.csv", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("days", metavar="DAYS", type=int, nargs="?", default=120,
                        help="trading days to write (default 120)")
    parser.add_argument("seed", metavar="SEED", type=int, nargs="?", default=20240102,
                        help="seed of the random walk (default 20240102)")
    args = parser.parse_args()
    days = args.days
    rng = Lcg(args.seed)
    # Daily volatility of about 1.5 %, spread over the bars of a day.
    bar_sigma = 0.015 / math.sqrt(BARS_PER_DAY)
    price = 148.0
    out = sys.stdout
    out.write("Timestamp,Open,High,Low,Close,Volume\n")
    for day in trading_days(datetime.date(2024, 1, 2), days):
        price *= math.exp(0.004 * rng.normal())  # overnight gap
        drift = 0.0003 / BARS_PER_DAY
        moment = datetime.datetime(day.year, day.month, day.day, 9, 30)
        for b in range(BARS_PER_DAY):
            open_ = price
            price = open_ * math.exp(drift + bar_sigma * rng.normal())
            high = max(open_, price) * (1.0 + 0.3 * bar_sigma * abs(rng.normal()))
            low = min(open_, price) * (1.0 - 0.3 * bar_sigma * abs(rng.normal()))
            # U shape: busy at the open and the close, quiet at midday.
            u = (b - (BARS_PER_DAY - 1) / 2.0) / ((BARS_PER_DAY - 1) / 2.0)
            volume = int(30000.0 * (1.0 + 1.5 * u * u) * math.exp(0.3 * rng.normal()))
            o, h, l, c = (round(x, 2) for x in (open_, high, low, price))
            h = max(h, o, c)
            l = min(l, o, c)
            out.write(f"{moment:%Y-%m-%d %H:%M:%S},{o:.2f},{h:.2f},{l:.2f},{c:.2f},{volume}\n")
            moment += datetime.timedelta(minutes=BAR_MINUTES)


if __name__ == "__main__":
    main()
