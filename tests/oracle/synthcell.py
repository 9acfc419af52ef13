#!/usr/bin/env python3
"""Python reference for synthcell: single-precision LSTM on a synthetic series.

Usage: synthcell.py --seed S
Every float operation is done in double and rounded to float32, which gives
the exact float32 result of each single +, -, *, /.
"""
import argparse
import ctypes
import math
import struct
import sys

libc = ctypes.CDLL("libc.so.6")
libm = ctypes.CDLL("libm.so.6")
for name in ("expf", "tanhf", "sinf"):
    getattr(libm, name).restype = ctypes.c_float
    getattr(libm, name).argtypes = [ctypes.c_float]
expf, tanhf, sinf = libm.expf, libm.tanhf, libm.sinf
_f = struct.Struct("f")


def f32(x):
    return _f.unpack(_f.pack(x))[0]


def fmt(f, x):
    if math.isnan(x):
        return (f % x).replace("nan", "-nan" if math.copysign(1.0, x) < 0 else "nan")
    return f % x


H, NIN, T = 6, 8, 50
LR = f32(0.01)
# gate g (0 input, 1 forget, 2 output, 3 candidate): W at 90g, U at 90g+48, b at 90g+84
WY, BY = 360, 366


def randf(scale):
    return f32(f32(f32(f32(float(libc.rand())) / 2147483648.0) * 2.0 - 1.0) * scale)


def sigmoid(x):
    return f32(1.0 / f32(1.0 + expf(-x)))


def dsig(s):
    return f32(f32(1.0 - s) * s)


def forward(P, xs):
    hp, cp = [0.0] * H, [0.0] * H
    cache = []
    for x in xs:
        acc = [[P[90 * g + 84 + j] for j in range(H)] for g in range(4)]
        for j in range(H):
            for g in range(4):
                a = acc[g][j]
                w = 90 * g + NIN * j
                for n in range(NIN):
                    a = f32(a + f32(P[w + n] * x[n]))
                u = 90 * g + 48 + H * j
                for m in range(H):
                    a = f32(a + f32(P[u + m] * hp[m]))
                acc[g][j] = a
        i = [sigmoid(a) for a in acc[0]]
        f = [sigmoid(a) for a in acc[1]]
        o = [sigmoid(a) for a in acc[2]]
        gg = [tanhf(a) for a in acc[3]]
        c = [f32(f32(gg[j] * i[j]) + f32(f[j] * cp[j])) for j in range(H)]
        h = [f32(tanhf(c[j]) * o[j]) for j in range(H)]
        y = P[BY]
        for j in range(H):
            y = f32(y + f32(h[j] * P[WY + j]))
        cache.append((x, i, f, o, gg, c, h, y))
        hp, cp = h, c
    return cache


def backward(P, cache, targets, G):
    L = 0.0
    dh_next, dc_next = [0.0] * H, [0.0] * H
    for t in range(len(cache) - 2, -1, -1):
        x, i, f, o, g, c, h, y = cache[t]
        cprev = cache[t - 1][5] if t > 0 else [0.0] * H
        hprev = cache[t - 1][6] if t > 0 else None
        e = f32(y - targets[t + 1])
        L = f32(f32(f32(0.5 * e) * e) + L)
        dh = [0.0] * H
        for j in range(H):
            G[WY + j] = f32(G[WY + j] + f32(h[j] * e))
            dh[j] = f32(P[WY + j] * e)
        G[BY] = f32(G[BY] + e)
        dh = [f32(dh_next[j] + dh[j]) for j in range(H)]
        d_o, dc = [0.0] * H, [0.0] * H
        for j in range(H):
            tau = tanhf(c[j])
            d_o[j] = f32(dh[j] * tau)
            dc[j] = f32(dh[j] * f32(f32(1.0 - f32(tau * tau)) * o[j]))
        dc = [f32(dc_next[j] + dc[j]) for j in range(H)]
        d_i = [f32(g[j] * dc[j]) for j in range(H)]
        d_f = [f32(dc[j] * cprev[j]) for j in range(H)]
        d_g = [f32(i[j] * dc[j]) for j in range(H)]
        deltas = [
            [f32(dsig(i[j]) * d_i[j]) for j in range(H)],
            [f32(dsig(f[j]) * d_f[j]) for j in range(H)],
            [f32(dsig(o[j]) * d_o[j]) for j in range(H)],
            [f32(f32(1.0 - f32(g[j] * g[j])) * d_g[j]) for j in range(H)],
        ]
        dh_prev = [0.0] * H
        for gate in range(4):
            for j in range(H):
                d = deltas[gate][j]
                w = 90 * gate + NIN * j
                for n in range(NIN):
                    G[w + n] = f32(G[w + n] + f32(x[n] * d))
                if t > 0:
                    u = 90 * gate + 48 + H * j
                    for m in range(H):
                        G[u + m] = f32(G[u + m] + f32(hprev[m] * d))
                        dh_prev[m] = f32(dh_prev[m] + f32(P[u + m] * d))
                b = 90 * gate + 84 + j
                G[b] = f32(G[b] + d)
        dh_next = dh_prev
        dc_next = [f32(dc[j] * f[j]) for j in range(H)]
    return L


def generate(n):
    p = f32(10.0 + f32(float(libc.rand() % 100) / 10.0))
    two_pi = f32(6.28318)
    xs, targets = [], []
    for i in range(n):
        s = f32(f32(sinf(f32(f32(f32(float(i)) * two_pi) / 30.0)) * 0.5) + 0.5)
        feats = [f32(f32(f32(f32(float(libc.rand())) / 2147483648.0) + s) / 2.0) for _ in range(7)]
        feats.append(p)
        move = f32(float(libc.rand() % 100 - 50) / 100.0)
        p = f32(p + move)
        if p < 0:
            p = 0.0
        xs.append(feats)
        targets.append(p)
    return xs, targets


def main():
    ap = argparse.ArgumentParser(description="synthcell reference")
    ap.add_argument("--seed", type=int, required=True)
    libc.srand(ap.parse_args().seed)
    P = [randf(f32(0.1)) for _ in range(367)]
    xs, targets = generate(T)
    out = []
    for epoch in range(1, 201):
        G = [0.0] * 367
        cache = forward(P, xs)
        loss = backward(P, cache, targets, G)
        P = [f32(P[k] - f32(LR * G[k])) for k in range(367)]
        if epoch % 20 == 0:
            out.append("Epoch %3d, Loss=%s\n" % (epoch, fmt("%.4f", loss)))
    out.append("\nFinal Predictions:\n")
    for t in range(T):
        y = fmt("%.3f", cache[t][7])
        if t < T - 1:
            out.append(" t=%2d: pred=%s, next-day-true=%s\n" % (t, y, fmt("%.3f", targets[t + 1])))
        else:
            out.append(" t=%2d: pred=%s, next-day-true=N/A (last step)\n" % (t, y))
    sys.stdout.write("".join(out))
    sys.exit(0)


if __name__ == "__main__":
    main()
