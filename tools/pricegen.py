"""Pieces shared by the sample generators: a fixed random source and the
calendar of trading days."""
import datetime
import math


class Lcg:
    """A 64-bit linear congruential generator: the same seed always gives the
    same numbers, on any machine and Python version."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFFFFFFFFFF

    def uniform(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
        return ((self.state >> 11) + 0.5) / float(1 << 53)

    def normal(self):
        u1, u2 = self.uniform(), self.uniform()
        return math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)


def trading_days(start, count):
    """The first `count` weekdays from `start` on."""
    day = start
    while count > 0:
        if day.weekday() < 5:
            yield day
            count -= 1
        day += datetime.timedelta(days=1)
