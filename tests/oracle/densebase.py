#!/usr/bin/env python3
"""Python reference for densebase; also holds the dense engine used by densetech.py.

Usage: densebase.py --seed S [--cwd DIR]
Reads 3_month_testing_data.csv from DIR (default: current directory), prints
what densebase prints for a clock seed S, and exits with its status.
"""
import argparse
import ctypes
import math
import os
import sys

libc = ctypes.CDLL("libc.so.6")
libc.strtod.restype = ctypes.c_double
libc.strtod.argtypes = [ctypes.c_char_p, ctypes.c_void_p]

FILE_NAME = "3_month_testing_data.csv"
MAX_SAMPLES = 100000


def die(msg):
    sys.stdout.flush()
    sys.stderr.write(msg)
    sys.exit(1)


def fmt(f, x):
    """C printf of one double: Python matches except for the sign of NaN."""
    if math.isnan(x):
        return (f % x).replace("nan", "-nan" if math.copysign(1.0, x) < 0 else "nan")
    return f % x


def parse_args(desc):
    ap = argparse.ArgumentParser(description=desc)
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--cwd", default=".")
    a = ap.parse_args()
    os.chdir(a.cwd)
    return a.seed


def physical_lines(data):
    """The file's lines as getline reads them: each with its newline, the
    last without one when the file does not end in a newline."""
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    lines = [ln + b"\n" for ln in lines]
    if data and not data.endswith(b"\n"):
        lines[-1] = lines[-1][:-1]
    return lines


def read_rows(path, limit_msg):
    """Both dense readers: list of (open, high, low, close, volume)."""
    try:
        with open(path, "rb") as fh:
            data = fh.read()
    except OSError as e:
        die("Error opening CSV file: %s\n" % os.strerror(e.errno))
    lines = physical_lines(data)
    if not lines:
        die("CSV file seems empty\n")
    rows = []
    it = iter(lines[1:])
    for line in it:
        line = line.split(b"\0")[0]
        fields = [t for t in line.split(b",") if t]
        if len(fields) < 7:
            continue
        vals = [libc.strtod(f, None) for f in fields[2:7]]
        if not all(math.isfinite(v) for v in vals):
            continue
        rows.append(vals)
        if len(rows) == MAX_SAMPLES:
            if next(it, None) is not None:
                sys.stderr.write(limit_msg)
            break
    print("Loaded %d samples from CSV." % len(rows))
    return rows


def column_stats(col):
    n = float(len(col))
    s = 0.0
    sq = 0.0
    for v in col:
        s += v
        sq += v * v
    mean = s / n
    var = sq / n - mean * mean
    if var < 0:
        var = 0.0
    var += 1e-9
    return mean, math.sqrt(var)


class Net:
    """The dense ReLU network and its Adam trainer."""

    def __init__(self, sizes):
        self.sizes = sizes
        self.W, self.b, self.mW, self.vW, self.mb, self.vb = [], [], [], [], [], []
        for l in range(3):
            out, inn = sizes[l + 1], sizes[l]
            self.W.append([[0.0] * inn for _ in range(out)])
            self.b.append([0.0] * out)
            self.mW.append([[0.0] * inn for _ in range(out)])
            self.vW.append([[0.0] * inn for _ in range(out)])
            self.mb.append([0.0] * out)
            self.vb.append([0.0] * out)
            for j in range(out):
                for i in range(inn):
                    self.W[l][j][i] = libc.rand() / 2147483647.0 - 0.5
        self.p1 = 1.0
        self.p2 = 1.0

    def forward(self, x):
        acts = [list(x)]
        for l in range(3):
            prev = acts[l]
            cur = []
            for j, row in enumerate(self.W[l]):
                z = self.b[l][j]
                for a, w in zip(prev, row):
                    z += a * w
                cur.append(z if (l == 2 or z > 0) else 0.0)
            acts.append(cur)
        return acts

    def train(self, X, y, epochs=1000, batch=32):
        N = len(X)
        sizes = self.sizes
        print("Starting training on %d samples..." % N)
        idx = list(range(N))
        for epoch in range(epochs):
            for i in range(N):
                j = i + libc.rand() % (N - i)
                idx[i], idx[j] = idx[j], idx[i]
            eloss = 0.0
            for start in range(0, N, batch):
                end = min(start + batch, N)
                gb = [[0.0] * sizes[l + 1] for l in range(3)]
                gW = [[[0.0] * sizes[l] for _ in range(sizes[l + 1])] for l in range(3)]
                bloss = 0.0
                for p in range(start, end):
                    s = idx[p]
                    acts = self.forward(X[s])
                    diff = acts[3][0] - y[s]
                    bloss += diff * (0.5 * diff)
                    deltas = [None, None, None, [diff]]
                    for l in (2, 1):
                        dn = deltas[l + 1]
                        Wl = self.W[l]
                        d = []
                        for i in range(sizes[l]):
                            t = 0.0
                            for k in range(sizes[l + 1]):
                                t += Wl[k][i] * dn[k]
                            d.append(t if acts[l][i] > 0 else 0.0)
                        deltas[l] = d
                    for l in range(3):
                        a = acts[l]
                        for j, dj in enumerate(deltas[l + 1]):
                            gb[l][j] += dj
                            g = gW[l][j]
                            for i in range(sizes[l]):
                                g[i] += a[i] * dj
                self.p1 = self.p1 * 0.9
                self.p2 = self.p2 * 0.999
                bc1 = 1 - self.p1
                bc2 = 1 - self.p2
                n = float(end - start)
                for l in range(3):
                    for j in range(sizes[l + 1]):
                        g = gb[l][j]
                        self.mb[l][j] = 0.9 * self.mb[l][j] + (1 - 0.9) * g
                        self.vb[l][j] = 0.999 * self.vb[l][j] + (g * g) * (1 - 0.999)
                        mh = self.mb[l][j] / bc1
                        vh = self.vb[l][j] / bc2
                        self.b[l][j] -= (0.01 * (mh / (math.sqrt(vh) + 1e-8))) / n
                        W, mW, vW = self.W[l][j], self.mW[l][j], self.vW[l][j]
                        for i in range(sizes[l]):
                            g = 0.001 * W[i] + gW[l][j][i]
                            mW[i] = 0.9 * mW[i] + (1 - 0.9) * g
                            vW[i] = 0.999 * vW[i] + (g * g) * (1 - 0.999)
                            mh = mW[i] / bc1
                            vh = vW[i] / bc2
                            W[i] -= (0.01 * (mh / (1e-8 + math.sqrt(vh)))) / n
                eloss += bloss
            if epoch % 100 == 0:
                print("Epoch %d, Loss = %s" % (epoch, fmt("%f", eloss / N)))
        print("Training complete.")

    def predict(self, x, y_mean, y_std):
        return self.forward(x)[3][0] * y_std + y_mean


def normalize(X, y):
    cols = len(X[0])
    stats = [column_stats([r[k] for r in X]) for k in range(cols)]
    ys = column_stats(y)
    Xn = [[(r[k] - stats[k][0]) / stats[k][1] for k in range(cols)] for r in X]
    yn = [(v - ys[0]) / ys[1] for v in y]
    return stats, ys, Xn, yn


def main():
    seed = parse_args("densebase reference")
    rows = read_rows(FILE_NAME, "Reached MAX_SAMPLES limit (%d), some data not read.\n" % MAX_SAMPLES)
    if len(rows) < 2:
        die("Not enough samples to train.\n")
    X = [[r[0], r[1], r[2], r[4]] for r in rows]
    y = [r[3] for r in rows]
    stats, (y_mean, y_std), Xn, yn = normalize(X, y)
    libc.srand(seed)
    net = Net([4, 8, 6, 1])
    net.train(Xn, yn)
    for row in (0, 10):
        if row < len(rows):
            x = [(X[row][k] - stats[k][0]) / stats[k][1] for k in range(4)]
            p = net.predict(x, y_mean, y_std)
            print("Prediction for row %d's close = %s (actual=%s)"
                  % (row, fmt("%.4f", p), fmt("%.4f", y[row])))
    sys.exit(0)


if __name__ == "__main__":
    main()
