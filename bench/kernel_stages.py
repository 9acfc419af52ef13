#!/usr/bin/env python3
"""Where a profiled run of a dense program spends its time, stage by stage.

Usage: bench/kernel_stages.py PERF_DATA BINARY [-v]

PERF_DATA is a `perf record -e cpu-clock` of BINARY, a build with
debugging information (say cmake -DCMAKE_BUILD_TYPE=Release
-DCMAKE_CXX_FLAGS=-g). Each sample inside the training kernel is followed
through its chain of inlined functions to the first line of
engine/train_kernel.cpp that lies in a stage (the kernel's functions,
without the small helpers that every stage calls), and counted for that
stage; samples elsewhere are counted by function. With -v, also the
hottest source lines.
"""
import collections
import os
import re
import subprocess
import sys

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine", "train_kernel.cpp")
HELPERS = {"relu", "subnormals_to_one", "sums", "adam_piece", "draw", "swap", "param", "second_term"}
# Functions that carry out a stage or a part of one, each level's way of it
# among them, counted for the stage.
PART_OF = {
    "second_rows_for_terms": "backward_first_layer",
    "backward_first_layer_piece_by_piece": "backward_first_layer",
    "backward_first_layer_all_rows": "backward_first_layer",
    "backward_first_layer_live_rows": "backward_first_layer",
    "live_row_terms": "backward_first_layer",
    "first_layer_gradient_sums": "gradient_sums",
    "second_layer_gradient_sums_all_rows": "gradient_sums",
    "second_layer_gradient_sums_live_rows": "gradient_sums",
    "live_row_sums": "gradient_sums",
    "adam_vector_by_vector": "adam",
    "adam_piece_by_piece": "adam",
}


def stage_starts(path):
    """(first line, name) of each function defined in the kernel's source."""
    starts = []
    pattern = re.compile(r"^(?:__attribute__\(\(always_inline\)\) )?(?:inline |static )?"
                         r"(?:void|double|vec8|kmask) (\w+)\(")
    with open(path) as f:
        for number, line in enumerate(f, 1):
            m = pattern.match(line)
            if m:
                starts.append((number, m.group(1)))
    return starts


def run(args):
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout


def main():
    args = [a for a in sys.argv[1:] if a != "-v"]
    if len(args) != 2:
        sys.exit(__doc__.split("\n\n")[1])
    data, binary = args
    starts = stage_starts(SOURCE)

    def stage_of(line):
        name = None
        for start, n in starts:
            if start <= line:
                name = n
        return name

    symbols = {}
    for line in run(["nm", "-C", binary]).splitlines():
        if not line.startswith(" "):
            address, _, name = line.split(" ", 2)
            symbols.setdefault(name, int(address, 16))
    bases = {}  # a sampled function's address, looked up once per name

    def base_of(name):
        if name not in bases:
            bases[name] = next((a for n, a in symbols.items() if name in n), None)
        return bases[name]

    total = 0
    in_kernel = collections.Counter()
    elsewhere = collections.Counter()
    for line in run(["perf", "script", "-i", data, "-F", "ip,sym,symoff"]).splitlines():
        line = line.strip()
        if not line:
            continue
        total += 1
        parts = line.split(None, 1)
        if len(parts) < 2 or "+0x" not in parts[1]:
            elsewhere["?"] += 1
            continue
        name, offset = parts[1].rsplit("+0x", 1)
        if "run_batch" in name or "kernel_batch" in name or "adam<" in name:
            base = base_of(name)
            if base is not None:
                in_kernel[base + int(offset, 16)] += 1
                continue
        elsewhere[name] += 1
    addresses = sorted(in_kernel)
    chains, current = {}, None
    out = run(["addr2line", "-a", "-i", "-f", "-C", "-e", binary] + ["0x%x" % a for a in addresses])
    for line in out.splitlines():
        if line.startswith("0x"):
            current = int(line, 16)
            chains[current] = []
        elif ":" in line and "/" in line:
            chains[current].append(line)
    stages, lines = collections.Counter(), collections.Counter()
    for address, count in in_kernel.items():
        stage = "the batch's glue"
        for place in chains.get(address, []):
            path, _, number = place.rpartition(":")
            number = number.split()[0]
            if path.endswith("train_kernel.cpp") and number.isdigit():
                s = stage_of(int(number))
                if s in HELPERS:
                    continue
                s = PART_OF.get(s, s)
                stage = s
                lines[(s, int(number))] += count
                break
        stages[stage] += count
    for stage, count in stages.most_common():
        print(f"{stage:35s} {100 * count / total:5.1f}%")
    for name, count in elsewhere.most_common(6):
        print(f"  {name[:60]:60s} {100 * count / total:5.1f}%")
    print("samples", total)
    if "-v" in sys.argv:
        for (stage, number), count in lines.most_common(25):
            print(f"   {stage}:{number} {100 * count / total:5.1f}%")


if __name__ == "__main__":
    try:
        main()
    except BrokenPipeError:  # the reader stopped early (| head)
        sys.stderr.close()
    except (OSError, subprocess.CalledProcessError) as e:
        sys.exit(f"kernel_stages.py: {e}")
