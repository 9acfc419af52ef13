#!/usr/bin/env python3
"""Python reference for closecast: intraday bars -> daily bars -> LSTM forecast.

Usage: closecast.py --seed S [PATH]
Every float operation is done in double and rounded to float32, which gives
the exact float32 result of each single +, -, *, /.
"""
import argparse
import ctypes
import math
import os
import struct
import sys

from densebase import physical_lines

libc = ctypes.CDLL("libc.so.6")
libm = ctypes.CDLL("libm.so.6")
libc.strtof.restype = ctypes.c_float
libc.strtof.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]
for name in ("expf", "tanhf"):
    getattr(libm, name).restype = ctypes.c_float
    getattr(libm, name).argtypes = [ctypes.c_float]
expf, tanhf = libm.expf, libm.tanhf
_f = struct.Struct("f")

MAX_DAYS, NIN, H = 600, 6, 8


def f32(x):
    return _f.unpack(_f.pack(x))[0]


LR = f32(0.01)
out = []  # standard output, as bytes


def emit(s):
    out.append(s if isinstance(s, bytes) else s.encode("latin-1"))


def finish(status, err=b""):
    sys.stdout.buffer.write(b"".join(out))
    sys.stdout.flush()
    sys.stderr.buffer.write(err)
    sys.exit(status)


def fmt(f, x):
    if math.isnan(x):
        return (f % x).replace("nan", "-nan" if math.copysign(1.0, x) < 0 else "nan")
    return f % x


def strtof(field):
    """Value of the number at the start of field, or None when there is none."""
    buf = ctypes.create_string_buffer(field)
    end = ctypes.c_char_p()
    v = libc.strtof(buf, ctypes.byref(end))
    if ctypes.cast(end, ctypes.c_void_p).value == ctypes.addressof(buf):
        return None
    return v


def read_daily_bars(data, err):
    lines = physical_lines(data)
    days = []  # [date, open, high, low, close, volume]
    warned = False
    day = None

    def close_day(d):
        nonlocal warned
        if d[1] > 0 and d[2] > 0 and d[3] > 0 and d[4] > 0 and d[5] >= 0:
            if len(days) < MAX_DAYS:
                days.append(d)
            elif not warned:
                warned = True
                err.append(b"Reached MAX_DAYS limit (600), later days not used.\n")

    for n, line in enumerate(lines):
        line = line.split(b"\0")[0]
        if n == 0 and b"Timestamp" in line:
            continue
        fields = [t for t in line.split(b",") if t]
        if len(fields) < 6:
            continue
        key = fields[0][:10]
        vals = [strtof(f) for f in fields[1:6]]
        if any(v is None or not math.isfinite(v) for v in vals):
            continue
        o, h, l, c, v = vals
        if day is not None and key == day[0]:
            if h > day[2]:
                day[2] = h
            if l < day[3]:
                day[3] = l
            day[4] = c
            day[5] = f32(day[5] + v)
            continue
        if day is not None:
            close_day(day)
        day = [key, o, h, l, c, v]
    if day is not None:
        close_day(day)
    return days


def minmax_scale(feats):
    for k in range(NIN):
        lo = hi = feats[0][k]
        for r in feats:
            if r[k] > hi:
                hi = r[k]
            if r[k] < lo:
                lo = r[k]
        rng = f32(hi - lo)
        if rng < f32(1e-9):
            rng = 1.0
        for r in feats:
            r[k] = f32(f32(r[k] - lo) / rng)


def sigmoid(z):
    return f32(1.0 / f32(1.0 + expf(-z)))


def forward(P, feats, T):
    hp, cp = [0.0] * H, [0.0] * H
    cache = []
    for t in range(T):
        x = feats[t]
        act = []
        for G in range(4):
            B = 120 * G
            a = []
            for j in range(H):
                z = P[B + 112 + j]
                for i in range(NIN):
                    z = f32(z + f32(P[B + 6 * j + i] * x[i]))
                for k in range(H):
                    z = f32(z + f32(P[B + 48 + 8 * j + k] * hp[k]))
                a.append(z)
            act.append(a)
        ig = [sigmoid(z) for z in act[0]]
        fg = [sigmoid(z) for z in act[1]]
        og = [sigmoid(z) for z in act[2]]
        gg = [tanhf(z) for z in act[3]]
        c = [f32(f32(ig[j] * gg[j]) + f32(fg[j] * cp[j])) for j in range(H)]
        h = [f32(og[j] * tanhf(c[j])) for j in range(H)]
        y = P[488]
        for j in range(H):
            y = f32(y + f32(P[480 + j] * h[j]))
        cache.append((x, ig, fg, og, gg, c, h, y))
        hp, cp = h, c
    return cache


def epoch(P, feats, targets, T):
    g = [0.0] * 489
    loss = 0.0
    cache = forward(P, feats, T)
    dh_next, dc_next = [0.0] * H, [0.0] * H
    for t in range(T - 2, -1, -1):
        x, ig, fg, og, gg, c, h, y = cache[t]
        cprev = cache[t - 1][5] if t > 0 else [0.0] * H
        hprev = cache[t - 1][6] if t > 0 else None
        e = f32(y - targets[t + 1])
        loss = f32(loss + f32(f32(0.5 * e) * e))
        g[488] = f32(g[488] + e)
        for j in range(H):
            g[480 + j] = f32(g[480 + j] + f32(e * h[j]))
        dh = [f32(f32(P[480 + j] * e) + dh_next[j]) for j in range(H)]
        tc = [tanhf(c[j]) for j in range(H)]
        dc = [f32(f32(f32(f32(1.0 - f32(tc[j] * tc[j])) * og[j]) * dh[j]) + dc_next[j])
              for j in range(H)]
        deltas = [
            [f32(f32(f32(1.0 - ig[j]) * ig[j]) * f32(gg[j] * dc[j])) for j in range(H)],
            [f32(f32(f32(1.0 - fg[j]) * fg[j]) * f32(cprev[j] * dc[j])) for j in range(H)],
            [f32(f32(f32(1.0 - og[j]) * og[j]) * f32(tc[j] * dh[j])) for j in range(H)],
            [f32(f32(1.0 - f32(gg[j] * gg[j])) * f32(ig[j] * dc[j])) for j in range(H)],
        ]
        dh_prev = [0.0] * H
        for G in range(4):
            B = 120 * G
            for j in range(H):
                d = deltas[G][j]
                for i in range(NIN):
                    q = B + 6 * j + i
                    g[q] = f32(g[q] + f32(d * x[i]))
                if t > 0:
                    for k in range(H):
                        q = B + 48 + 8 * j + k
                        g[q] = f32(g[q] + f32(d * hprev[k]))
                        dh_prev[k] = f32(dh_prev[k] + f32(P[q] * d))
                q = B + 112 + j
                g[q] = f32(g[q] + d)
        dh_next = dh_prev
        dc_next = [f32(dc[j] * fg[j]) for j in range(H)]
    for k in range(489):
        P[k] = f32(P[k] - f32(LR * g[k]))
    return loss


def main():
    ap = argparse.ArgumentParser(description="closecast reference")
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("path", nargs="?")
    a = ap.parse_args()
    if a.path is None:
        finish(1, b"Usage: closecast path/to/tovrak_5min.csv\n")
    libc.srand(a.seed)
    path = os.fsencode(a.path)
    try:
        with open(path, "rb") as fh:
            data = fh.read()
    except OSError:
        finish(1, b"Could not open file: " + path + b"\nNo valid daily bars found in CSV.\n")
    err = []
    days = read_daily_bars(data, err)
    n = len(days)
    if n < 2:
        finish(1, b"".join(err) + b"No valid daily bars found in CSV.\n")
    feats = [[d[1], d[2], d[3], d[4], d[5], f32(d[2] - d[3])] for d in days]
    targets = [d[4] for d in days]
    emit("Final daily bars used: %d\n" % n)
    for label, d in (("First day:", days[0]), ("Last day: ", days[-1])):
        emit(label.encode() + b" " + d[0] + (" O=%.2f H=%.2f L=%.2f C=%.2f V=%.0f\n" % tuple(d[1:])).encode())
    minmax_scale(feats)
    P = [f32(f32(f32(f32(f32(float(libc.rand())) * 2.0 ** -31) * 2.0) - 1.0) * f32(0.1))
         for _ in range(489)]
    train_days = n - 30 if n - 30 > 1 else n
    status = 0
    for ep in range(1, 301):
        loss = epoch(P, feats, targets, train_days)
        if ep % 50 == 0:
            emit("Epoch %3d, TrainLoss=%s\n" % (ep, fmt("%.4f", loss)))
            if math.isnan(loss):
                err.append(b"Encountered NaN at epoch %d, aborting.\n" % ep)
                status = 1
                break
    cache = forward(P, feats, n)
    emit("\nValidation (last 30 days):\n")
    if n > train_days:
        for k in range(train_days - 1, n - 1):
            emit((" Day %3d => Predict=%s, Actual=%s [Day " % (k, fmt("%.3f", cache[k][7]),
                                                           fmt("%.3f", targets[k + 1]))).encode()
                 + days[k][0] + b" -> next day " + days[k + 1][0] + b"]\n")
    finish(status, b"".join(err))


if __name__ == "__main__":
    main()
