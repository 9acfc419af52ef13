#!/usr/bin/env python3
"""Does the test suite notice a small deliberate mistake?

Applies each mutation below to the source tree in turn (one replacement of
an exact piece of text), rebuilds the build directory, runs the whole CTest
suite, restores the file and reports which tests failed. A mutation that no
test notices is a hole in the tests. The tree is restored even when the run
is interrupted.

Usage: tools/mutation_check.py [-b BUILD_DIR] [-j JOBS] [NAME...]
  -b  a configured build directory (default build/release)
  -j  parallel build and test jobs (default 4)
  NAME  run only these mutations (default: all)
Exits 1 when a mutation builds and no test fails.
"""
import argparse
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# name, file, the text as it is, the text with the mistake, what it does.
MUTATIONS = [
    ("forward-sum-order", "engine/network.cpp",
     "for (int i = 0; i < in; i++) z += a[i] * w[i];",
     "for (int i = in - 1; i >= 0; i--) z += a[i] * w[i];",
     "forward pass sums a neuron's inputs last to first (operand order)"),
    ("forward-bias-last", "engine/network.cpp",
     "double z = b[l][j];\n            for (int i = 0; i < in; i++) z += a[i] * w[i];",
     "double z = 0.0;\n            for (int i = 0; i < in; i++) z += a[i] * w[i];\n            z += b[l][j];",
     "forward pass adds the bias after the inputs instead of first"),
    ("weight-draw-divisor", "engine/network.cpp",
     "W[l][j][i] = dense_draws.next() / 2147483647.0 - 0.5;",
     "W[l][j][i] = dense_draws.next() / 2147483648.0 - 0.5;",
     "initial weights scaled by 2^31 instead of 2^31 - 1"),
    ("draws-seed-zero", "engine/draws.cpp",
     "if (seed == 0) seed = 1;",
     "if (seed == 0) seed = 0;",
     "seed 0 seeds the draws as 0, where rand() takes it as 1"),
    ("draws-unsigned-seed", "engine/draws.cpp",
     "int64_t word = (int32_t)seed;",
     "int64_t word = seed;",
     "a seed above 2^31 - 1 starts the seeding's words from itself, not from a negative word"),
    ("variance-epsilon-dropped", "engine/price_table.cpp",
     "variance = variance + VARIANCE_EPSILON;",
     "variance = variance;",
     "normaliser drops the epsilon added to every variance"),
    ("aroon-window-15", "densetech/indicators.cpp",
     "for (int k = i - 1; k > i - INDICATOR_PERIOD; k--) {",
     "for (int k = i - 1; k >= i - INDICATOR_PERIOD; k--) {",
     "Aroon looks back over 15 rows instead of 14 (off by one)"),
    ("rsi-seed-13", "densetech/indicators.cpp",
     "for (int i = 1; i <= INDICATOR_PERIOD; i++) {",
     "for (int i = 1; i < INDICATOR_PERIOD; i++) {",
     "RSI seed averages sum rows 1..13 instead of 1..14 (off by one)"),
    ("macd-incremental-form", "densetech/indicators.cpp",
     "ema12Arr[i] = ema12Arr[i - 1] * EMA12_OLD + EMA12_NEW * close[i];",
     "ema12Arr[i] = ema12Arr[i - 1] + EMA12_NEW * (close[i] - ema12Arr[i - 1]);",
     "12-period EMA in the algebraically equal form ema + k (close - ema)"),
    ("densetech-message", "densetech/densetech.cpp",
     'fprintf(stderr, "Not enough data.\\n");',
     'fprintf(stderr, "Not enough data\\n");',
     "densetech's too-few-rows message loses its full stop"),
    ("densebase-second-row", "densebase/densebase.cpp",
     "if (NUM_SAMPLES > 10) print_row_prediction(10);",
     "if (NUM_SAMPLES >= 10) print_row_prediction(10);",
     "densebase predicts row 10 of a 10-row file (off by one)"),
    # The readers' number conversion: from_chars where it reads as the C
    # library does, the C library everywhere else.
    ("decimal-field-capital-hex", "textio/csv_fields.h",
     "*got.ptr != 'x' && *got.ptr != 'X'",
     "*got.ptr != 'x'",
     "a field in hex with a capital X (\"0X1a\") read as the 0 in front of it"),
    ("decimal-field-end", "textio/csv_fields.h",
     "*end = const_cast<char *>(got.ptr);",
     "*end = const_cast<char *>(field_end);",
     "a conversion's end put at the field's end, past any text behind the number"),
    ("dense-line-infinity-kept", "engine/price_table.cpp",
     "if (!std::isfinite(v[k])) return false;",
     "if (std::isnan(v[k])) return false;",
     "the dense readers keep a line with an infinite number (\"1e309\", \"inf\")"),
    ("closecast-field-without-number", "closecast/daily_bars.cpp",
     "if (end == fields[k]) return false;",
     "if (end == nullptr) return false;",
     "closecast takes a field with no number in it (\"x\") as 0"),
    ("closecast-zero-volume-day", "closecast/daily_bars.cpp",
     "day.volume >= 0.0f && std::isfinite(day.volume);",
     "day.volume > 0.0f && std::isfinite(day.volume);",
     "closecast drops days whose volume is 0"),
    ("closecast-day-close", "closecast/daily_bars.cpp",
     "            day.close = v[3];\n            day.volume += v[4];",
     "            day.volume += v[4];",
     "closecast keeps the first bar's close as the day's close"),
    ("closecast-cell-path-dropped", "closecast/lstm.cpp",
     "dc[j] = (1.0f - tc[j] * tc[j]) * o_t[j] * dh[j] + dc_next[j];",
     "dc[j] = (1.0f - tc[j] * tc[j]) * o_t[j] * dh[j];",
     "closecast's backward pass drops the gradient carried along the cell state"),
    ("closecast-train-window", "closecast/lstm.cpp",
     "return n - HOLDOUT_DAYS > 1 ? n - HOLDOUT_DAYS : n;",
     "return n - HOLDOUT_DAYS > 2 ? n - HOLDOUT_DAYS : n;",
     "closecast trains on all days when 32 are given (off by one)"),
    ("synthcell-hidden-path-dropped", "synthcell/cell.cpp",
     "for (int j = 0; j < HIDDEN_SIZE; j++) dh[j] = dh_next[j] + dh[j];",
     "for (int j = 0; j < HIDDEN_SIZE; j++) dh[j] = dh[j];",
     "synthcell's backward pass drops the gradient carried through h"),
    ("synthcell-target-index", "synthcell/cell.cpp",
     "const float e = cache[C_Y + t] - targets[t + 1];",
     "const float e = cache[C_Y + t] - targets[t];",
     "synthcell scores step t against target t instead of t + 1 (off by one)"),
    ("synthcell-sigmoid-form", "synthcell/cell.cpp",
     "return 1.0f / (1.0f + expf(-x));",
     "return expf(x) / (1.0f + expf(x));",
     "sigmoid as e^x / (1 + e^x)"),
    ("synthcell-wave-grouping", "synthcell/synth.cpp",
     "sinf((float)i * WAVE_CONSTANT / WAVE_PERIOD)",
     "sinf((float)i * (WAVE_CONSTANT / WAVE_PERIOD))",
     "wave term formed as i * (6.28318 / 30)"),
    ("synthcell-start-price", "synthcell/synth.cpp",
     "float p = 10.0f + (float)(rand() % 100) / 10.0f;",
     "float p = 10.0f + (float)(rand() % 100) * 0.1f;",
     "starting price formed with * 0.1 instead of / 10"),
    ("synthcell-log-format", "synthcell/synth.cpp",
     'printf("Epoch %3d, Loss=%.4f\\n", epoch, loss);',
     'printf("Epoch %d, Loss=%.4f\\n", epoch, loss);',
     "synthcell's loss line loses its three-column epoch"),
    # The batch kernel reads dead neurons' weights in cheaper forms within
    # these bounds; widened, the forms change bits that the kernel tests see.
    ("kernel-bias-floor", "engine/train_kernel_layout.h",
     "KERNEL_BIAS_FLOOR = 0x1p-900;", "KERNEL_BIAS_FLOOR = 0x1p-1000;",
     "kernel reads tiny weights as 0 beside biases down to 2^-1000"),
    ("kernel-input-ceiling", "engine/train_kernel_layout.h",
     "KERNEL_INPUT_CEIL = 0x1p60;", "KERNEL_INPUT_CEIL = 0x1p200;",
     "kernel reads tiny weights as 0 against inputs up to 2^200"),
    ("kernel-term-ceiling", "engine/train_kernel_layout.h",
     "KERNEL_TERM_CEIL = 0x1p500;", "KERNEL_TERM_CEIL = 0x1p1020;",
     "kernel reads subnormal weights as 1 beside error terms up to 2^1020"),
    ("kernel-root-floor", "engine/train_kernel_layout.h",
     "KERNEL_ROOT_FLOOR = 0x1p-162;", "KERNEL_ROOT_FLOOR = 0x1p-158;",
     "kernel's Adam takes epsilon alone as the denominator below 2^-158"),
]


def run(cmd, log):
    with open(log, "w") as out:
        return subprocess.run(cmd, cwd=ROOT, stdout=out, stderr=subprocess.STDOUT).returncode


def failed_tests(log):
    text = open(log, errors="replace").read()
    if "The following tests FAILED:" not in text:
        return []
    tail = text.split("The following tests FAILED:", 1)[1]
    return re.findall(r"^\s*\d+ - (\S+)", tail, re.M)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-b", "--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("-j", "--jobs", default="4")
    ap.add_argument("names", nargs="*")
    args = ap.parse_args()
    chosen = [m for m in MUTATIONS if not args.names or m[0] in args.names]
    log_dir = os.path.join(args.build, "mutation-logs")
    os.makedirs(log_dir, exist_ok=True)
    missed = 0
    for name, rel, old, new, what in chosen:
        path = os.path.join(ROOT, rel)
        original = open(path).read()
        if original.count(old) != 1:
            print(f"{name}: the text to change is not found once in {rel}; mutation out of date")
            missed += 1
            continue
        try:
            open(path, "w").write(original.replace(old, new))
            build_log = os.path.join(log_dir, name + ".build")
            test_log = os.path.join(log_dir, name + ".test")
            if run(["cmake", "--build", args.build, "-j", args.jobs], build_log) != 0:
                print(f"{name}: does not build ({what})")
                continue
            run(["ctest", "--test-dir", args.build, "-j", args.jobs], test_log)
            failed = failed_tests(test_log)
        finally:
            open(path, "w").write(original)
        if failed:
            shown = ", ".join(failed[:4]) + (f" and {len(failed) - 4} more" if len(failed) > 4 else "")
            print(f"{name}: caught by {len(failed)} test(s): {shown}  [{rel}: {what}]")
        else:
            print(f"{name}: NOT CAUGHT  [{rel}: {what}]")
            missed += 1
        sys.stdout.flush()
    # Leave the build matching the restored sources.
    run(["cmake", "--build", args.build, "-j", args.jobs], os.path.join(log_dir, "restore.build"))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
