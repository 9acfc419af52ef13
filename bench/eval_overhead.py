#!/usr/bin/env python3
"""What pricenets-eval adds to the programs' own run time.

Usage: bench/eval_overhead.py [--build DIR] [--files N] [--rows R] [--seeds K] [--jobs J]
(default: build/release, 50 files of 1000 rows, 5 seeds, as many jobs as processors)

Writes N daily files of R rows (tools/gen_daily.py, a different walk each)
into a temporary directory, then times, at the same number of jobs:
  - the programs alone: densetech on every file at every seed (K runs per
    file, the clock frozen at the seed as pricenets-eval freezes it), J at
    a time from a pool of threads, each in a fresh directory with the file
    copied in under the name densetech reads; the sum of the runs' own
    times and the wall time of them all;
  - pricenets-eval densetech on the N files, K seeds: one command with
    --seeds K where the command has that option, else one command per seed
    (--seed S, S+1, ...); the wall time of the commands;
and prints both, the share the command adds to the programs' wall time and
to the least any pool could take (the runs' own times summed over J),
and where the rest goes: the command's start (--help), and the check of
the N files alone (`pricenets-eval check`).

A benchmark, never a test: the figures depend on the machine and its load.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
SEED = 1700000000


def timed(argv, **kw):
    start = time.monotonic()
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if done.returncode not in (0, 1):
        sys.exit("%s failed with status %d: %s" % (" ".join(argv[:3]), done.returncode,
                                                    done.stderr.decode(errors="replace")[-400:]))
    return time.monotonic() - start, done


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build", "release"))
    parser.add_argument("--files", type=int, default=50)
    parser.add_argument("--rows", type=int, default=1000)
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    opts = parser.parse_args()
    command = os.path.join(opts.build, "eval", "pricenets-eval")
    program = os.path.join(opts.build, "densetech", "densetech")
    for path in (command, program):
        if not os.access(path, os.X_OK):
            sys.exit("%s is not built (cmake --build --preset release)" % path)
    sys.path.insert(0, os.path.join(opts.build, "eval"))
    from pricenets_eval import runner  # the command's own clock freezing
    library = runner.faketime_library()
    if library is None:
        sys.exit("libfaketime is not installed (tools/deps.sh eval)")

    tmp = tempfile.mkdtemp(prefix="eval-overhead-")
    try:
        files = []
        for k in range(opts.files):
            path = os.path.join(tmp, "f%02d.csv" % k)
            with open(path, "wb") as fh:
                subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "gen_daily.py"), str(opts.rows),
                                str(20240102 + k)], stdout=fh, check=True)
            files.append(path)
        seeds = [SEED + s for s in range(opts.seeds)]

        # The programs alone.
        def one(job):
            k, (path, seed) = job
            rundir = os.path.join(tmp, "run%d" % k)
            os.mkdir(rundir)
            shutil.copyfile(path, os.path.join(rundir, "3_month_testing_data.csv"))
            took, _ = timed([program], cwd=rundir, env=runner.frozen_clock(library, seed))
            shutil.rmtree(rundir)
            return took
        jobs = list(enumerate((path, seed) for seed in seeds for path in files))
        start = time.monotonic()
        with ThreadPoolExecutor(max_workers=opts.jobs) as pool:
            own = list(pool.map(one, jobs))
        bare_wall = time.monotonic() - start

        # The command.
        _, helped = timed([command, "--help"])
        has_seeds = b"--seeds" in helped.stdout
        start = time.monotonic()
        if has_seeds:
            timed([command, "densetech"] + files + ["--jobs", str(opts.jobs), "--seed", str(SEED),
                                                    "--seeds", str(opts.seeds)], cwd=tmp)
        else:
            for seed in seeds:
                timed([command, "densetech"] + files + ["--jobs", str(opts.jobs), "--seed", str(seed)], cwd=tmp)
        command_wall = time.monotonic() - start
        invocations = 1 if has_seeds else opts.seeds

        start_up = min(timed([command, "--help"])[0] for _ in range(5))
        check = min(timed([command, "check", "densetech"] + files, cwd=tmp)[0] for _ in range(3))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    runs = len(jobs)
    print("%d files of %d rows x %d seeds = %d densetech runs, --jobs %d (%s)"
          % (opts.files, opts.rows, opts.seeds, runs, opts.jobs,
             "one command, --seeds %d" % opts.seeds if has_seeds else "%d commands, one --seed each" % opts.seeds))
    print("programs alone:  %8.3f s wall, %8.3f s summed over the runs (%.1f ms a run)"
          % (bare_wall, sum(own), 1000 * sum(own) / runs))
    print("pricenets-eval:  %8.3f s wall" % command_wall)
    print("added:           %8.3f s, %+.1f %% of the programs' wall time (target: at most +10 %%)"
          % (command_wall - bare_wall, 100 * (command_wall / bare_wall - 1)))
    packed = sum(own) / min(opts.jobs, runs)
    print("                 %+.1f %% of their own times packed %d at a time without a gap (%.3f s)"
          % (100 * (command_wall / packed - 1), min(opts.jobs, runs), packed))
    print("of which, at most: start %.3f s x %d, the check of the %d files %.3f s x %d"
          % (start_up, invocations, opts.files, check - start_up, invocations))


if __name__ == "__main__":
    main()
