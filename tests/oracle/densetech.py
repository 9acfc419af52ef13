#!/usr/bin/env python3
"""Python reference for densetech: seven indicators, 11-8-6-1 network, report.

Usage: densetech.py --seed S [--cwd DIR]
"""
import math
import sys

sys.dont_write_bytecode = True
from densebase import FILE_NAME, Net, die, fmt, libc, normalize, parse_args, read_rows

P = 14
NAMES = ["Open", "High", "Low", "Volume", "OBV", "A/D", "ADX", "AroonUp",
         "AroonDown", "MACD", "RSI"]


def fmax(a, b):
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return a if a >= b else b


def obv(c, v):
    out = [0.0] * len(c)
    for i in range(1, len(c)):
        if c[i] > c[i - 1]:
            out[i] = out[i - 1] + v[i]
        elif c[i] < c[i - 1]:
            out[i] = out[i - 1] - v[i]
        else:
            out[i] = out[i - 1]
    return out


def ad(h, l, c, v):
    out = [0.0] * len(c)
    total = 0.0
    for i in range(1, len(c)):
        flow = ((c[i] - l[i]) - (h[i] - c[i])) / ((h[i] - l[i]) + 1e-9) * v[i]
        total += flow
        out[i] = total
    return out


def macd(c):
    out = [0.0] * len(c)
    e12 = e26 = c[0]
    for i in range(1, len(c)):
        e12 = e12 * 0.8461538461538461 + 0.15384615384615385 * c[i]
        e26 = e26 * 0.9259259259259259 + c[i] * 0.07407407407407407
        out[i] = e12 - e26
    return out


def rsi_value(g, l):
    if l < 1e-9:
        return 100.0 if g >= 1e-9 else 0.0
    return 100 - 100 / (1 + g / l)


def rsi(c):
    N = len(c)
    out = [0.0] * N
    gain, loss = [0.0] * N, [0.0] * N
    for i in range(1, N):
        ch = c[i] - c[i - 1]
        gain[i] = ch if ch > 0 else 0.0
        loss[i] = -ch if ch < 0 else 0.0
    if N >= P + 1:
        ag = al = 0.0
        for i in range(1, P + 1):
            ag += gain[i]
            al += loss[i]
        ag /= P
        al /= P
        out[P] = rsi_value(ag, al)
        for i in range(P + 1, N):
            ag = (ag * 13 + gain[i]) / P
            al = (al * 13 + loss[i]) / P
            out[i] = rsi_value(ag, al)
    return out


def wilder(raw):
    s = [0.0] * len(raw)
    t = 0.0
    for i in range(1, P + 1):
        t += raw[i]
    s[P] = t
    for i in range(P + 1, len(raw)):
        s[i] = (s[i - 1] - s[i - 1] / P) + raw[i]
    return s


def adx(h, l, c):
    N = len(c)
    out = [0.0] * N
    pdm, mdm, tr = [0.0] * N, [0.0] * N, [0.0] * N
    for i in range(1, N):
        up = h[i] - h[i - 1]
        down = l[i - 1] - l[i]
        pdm[i] = up if (up > down and up > 0) else 0.0
        mdm[i] = down if (down > up and down > 0) else 0.0
        tr[i] = fmax(fmax(abs(h[i] - c[i - 1]), abs(l[i] - c[i - 1])), h[i] - l[i])
    if N < P + 1:
        return out
    sp, sm, st = wilder(pdm), wilder(mdm), wilder(tr)
    dx = [0.0] * N
    for i in range(P, N):
        if st[i] < 1e-9:
            pdi = mdi = 0.0
        else:
            pdi = sp[i] / st[i] * 100
            mdi = sm[i] / st[i] * 100
        s = pdi + mdi
        dx[i] = 0.0 if s < 1e-9 else abs(pdi - mdi) / s * 100
    for i in range(P, N):
        t = 0.0
        for k in range(i - 13, i + 1):
            t += dx[k]
        out[i] = t / P
    return out


def aroon(h, l):
    N = len(h)
    up, down = [0.0] * N, [0.0] * N
    for i in range(P, N):
        hi = lo = i
        for r in range(i - 1, i - 14, -1):
            if h[r] > h[hi]:
                hi = r
            if l[r] < l[lo]:
                lo = r
        up[i] = float(14 - (i - hi)) / 14 * 100
        down[i] = float(14 - (i - lo)) / 14 * 100
    return up, down


def main():
    seed = parse_args("densetech reference")
    rows = read_rows(FILE_NAME, "Reached MAX_SAMPLES limit.\n")
    N = len(rows)
    if N < 2:
        die("Not enough data.\n")
    o, h, l, c, v = (list(col) for col in zip(*rows))
    cols = [o, h, l, v, obv(c, v), ad(h, l, c, v), adx(h, l, c)]
    cols += list(aroon(h, l))
    cols += [macd(c), rsi(c)]
    X = [list(r) for r in zip(*cols)]
    y = list(c)
    stats, (y_mean, y_std), Xn, yn = normalize(X, y)
    libc.srand(seed)
    net = Net([11, 8, 6, 1])
    net.train(Xn, yn)
    pred = [net.predict(x, y_mean, y_std) for x in Xn]

    out = ["\n", "-" * 47 + "\n", " Index |  Actual   | Predicted | Abs Error \n", "-" * 47 + "\n"]
    for i in range(min(N, 20)):
        out.append(" %5d | %s | %s | %s\n" % (i, fmt("%9.4f", y[i]), fmt("%9.4f", pred[i]),
                                             fmt("%9.4f", abs(pred[i] - y[i]))))
    out.append("-" * 47 + "\n")
    if N > 20:
        out.append("  (... omitted %d rows ...)\n" % (N - 20))
    se = sa = 0.0
    for i in range(N):
        e = pred[i] - y[i]
        se += e * e
        sa += abs(e)
    mse = se / N
    out.append("\nError Metrics (all %d samples):\n" % N)
    out.append(" - MSE : %s\n" % fmt("%f", mse))
    out.append(" - RMSE: %s\n" % fmt("%f", math.sqrt(mse)))
    out.append(" - MAE : %s\n" % fmt("%f", sa / N))

    imp = []
    for j in range(11):
        t = 0.0
        for k in range(8):
            t += abs(net.W[0][k][j])
        imp.append(t)
    order = list(range(11))
    for p in range(10):
        for j in range(10 - p):
            if imp[order[j + 1]] > imp[order[j]]:
                order[j], order[j + 1] = order[j + 1], order[j]
    out.append("\nNaive Feature Importance (sum of abs W in first layer):\n")
    out.append("-" * 55 + "\n")
    for j in order:
        out.append(" %10s: %s\n" % (NAMES[j], fmt("%.6f", imp[j])))
    out.append("-" * 55 + "\n")
    sys.stdout.write("".join(out))
    sys.exit(0)


if __name__ == "__main__":
    main()
