#!/usr/bin/env python3
"""pricenets-eval on many files against the bare program, in one run.

Usage: bench/eval_many.py [BUILD_DIR] [ROUNDS]   (default build/release, 3)

Writes 100 daily histories of 1000 rows (tools/gen_daily.py 1000 SEED, a
seed each) and one of 100000 rows (--steady) into a temporary directory,
then prints, the best of ROUNDS each:
  - the companion's start-up: the time from its exec to the start of the
    program it runs, measured with a stand-in for densetech (a small C
    program that writes one byte into a FIFO the benchmark reads: the
    frozen clock of the run cannot delay or fake it), and that time's aim,
    40 ms;
  - `pricenets-eval --jobs 4 densetech` on the 100 files against
    `xargs -P4` of the bare densetech on the same files (each in a directory
    holding it as 3_month_testing_data.csv), their ratio and its aim, 1.15;
  - the peak resident memory of pricenets-eval (itself, not its children)
    and of the bare densetech on the 100000-row file.
The companion runs from the build tree's copy (BUILD_DIR/eval), whose
modules the build compiles, as an installed one is.
"""
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FILES = 100
ROWS = 1000
LONG_ROWS = 100000
JOBS = 4
START_AIM = 0.040
MANY_AIM = 1.15

STAND_IN = r"""
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
/* Writes into the FIFO its parent's /proc schedstat line: the nanoseconds
   the companion's main thread ran and waited for a processor so far. */
int main(void) {
  const char *fifo = getenv("PRICENETS_BENCH_FIFO");
  char path[64], line[128] = "0 0 0\n";
  snprintf(path, sizeof path, "/proc/%d/schedstat", (int)getppid());
  int in = open(path, O_RDONLY);
  ssize_t got = in >= 0 ? read(in, line, sizeof line - 1) : -1;
  int fd = fifo ? open(fifo, O_WRONLY) : -1;
  if (fd < 0 || write(fd, line, got > 0 ? (size_t)got : 6) < 0) return 1;
  return 0;
}
"""


def generate(path, *args):
    with open(path, "wb") as out:
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "gen_daily.py")] + [str(a) for a in args],
                       check=True, stdout=out)


def best(rounds, run):
    return min(run() for _ in range(rounds))


def timed(argv, **kwargs):
    start = time.monotonic()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True, **kwargs)
    return time.monotonic() - start


def start_up(companion_dir, scratch, data):
    """Seconds from exec of pricenets-eval to its program's start, and of
    them the seconds its main thread ran and waited for a processor."""
    fifo = os.path.join(scratch, "started")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    env = dict(os.environ, PRICENETS_BENCH_FIFO=fifo)
    # Opened before the companion starts, without waiting for a writer, so
    # that a companion that ends without running its program is noticed.
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        start = time.monotonic()
        child = subprocess.Popen([os.path.join(companion_dir, "pricenets-eval"), "--seed", "1", "densetech", data],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        while not select.select([fd], [], [], 0.05)[0]:
            if child.poll() is not None:
                sys.exit("eval_many: pricenets-eval ended without starting its program: %s"
                         % child.stderr.read().decode(errors="replace").strip())
        started = time.monotonic() - start
        line = os.read(fd, 128)
    finally:
        os.close(fd)
    child.communicate()
    ran, waited = (int(x) / 1e9 for x in line.split()[:2])
    return started, ran, waited


def bare_start(rounds):
    """Seconds the interpreter alone takes to start and end."""
    return best(rounds, lambda: timed(["/usr/bin/python3", "-c", "pass"]))


def peak_rss(argv, cwd=None):
    """The peak resident memory in MiB of argv, a program without children."""
    code = "import os,sys\npid=os.fork()\nif pid==0:\n    os.execv(sys.argv[1],sys.argv[1:])\nprint(os.wait4(pid,0)[2].ru_maxrss)"
    done = subprocess.run([sys.executable, "-c", code] + argv, cwd=cwd, stdout=subprocess.PIPE, check=True)
    return int(done.stdout.split()[-1]) / 1024


def companion_rss(companion, argv):
    """The peak resident memory in MiB of the companion's own process (not
    its program's), run by the interpreter its launcher names."""
    with open(companion) as fh:
        interpreter = fh.readline()[2:].split()
    code = ("import atexit,resource,runpy,sys\n"
            "atexit.register(lambda: sys.stderr.write('peak %d\\n' % resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))\n"
            "sys.argv = sys.argv[1:]\nrunpy.run_path(sys.argv[0], run_name='__main__')\n")
    done = subprocess.run(interpreter + ["-c", code, companion] + argv, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, check=True)
    return int(done.stderr.split(b"peak ")[-1].split()[0]) / 1024


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    densetech = os.path.join(build, "densetech", "densetech")
    companion = os.path.join(build, "eval", "pricenets-eval")
    for path in (densetech, companion):
        if not os.access(path, os.X_OK):
            sys.exit("eval_many: %s is not built (cmake --build --preset release)" % path)
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        sys.exit("eval_many: needs a C compiler for the stand-in program")
    scratch = tempfile.mkdtemp(prefix="eval-many-")
    try:
        files, dirs = [], []
        for k in range(FILES):
            folder = os.path.join(scratch, "bare-%03d" % k)
            os.mkdir(folder)
            path = os.path.join(folder, "3_month_testing_data.csv")
            generate(path, ROWS, 1000 + k)
            files.append(path)
            dirs.append(folder)
        long_dir = os.path.join(scratch, "long")
        os.mkdir(long_dir)
        long_file = os.path.join(long_dir, "3_month_testing_data.csv")
        generate(long_file, "--steady", LONG_ROWS)

        # The companion beside a stand-in densetech, where it looks first.
        stand_in_dir = os.path.join(scratch, "stand-in")
        shutil.copytree(os.path.join(build, "eval"), stand_in_dir)
        source = os.path.join(scratch, "stand_in.c")
        with open(source, "w") as fh:
            fh.write(STAND_IN)
        subprocess.run([cc, "-O2", "-o", os.path.join(stand_in_dir, "densetech"), source], check=True)
        started, ran, waited = min(start_up(stand_in_dir, scratch, files[0]) for _ in range(max(rounds, 10)))
        print("start-up, exec to the program's start: %.1f ms (on a processor %.1f ms, waiting for one %.1f ms; "
              "python3 -c pass alone: %.1f ms)   (aim: at most %.0f ms)"
              % (started * 1000, ran * 1000, waited * 1000, bare_start(max(rounds, 10)) * 1000, START_AIM * 1000))

        bare = best(rounds, lambda: timed(
            ["xargs", "-P%d" % JOBS, "-n1", "sh", "-c", 'cd "$1" && exec "$0"', densetech],
            input="\n".join(dirs).encode()))
        many = best(rounds, lambda: timed([companion, "--jobs", str(JOBS), "densetech"] + files))
        print("%d files of %d rows, --jobs %d:  pricenets-eval %.3f s   xargs -P%d of densetech %.3f s   "
              "ratio %.2f   (aim: at most %.2f)" % (FILES, ROWS, JOBS, many, JOBS, bare, many / bare, MANY_AIM))

        companion_mib = companion_rss(companion, ["densetech", long_file])
        bare_mib = peak_rss([densetech], cwd=long_dir)
        print("peak memory on %d rows: pricenets-eval %.1f MiB (itself), densetech %.1f MiB"
              % (LONG_ROWS, companion_mib, bare_mib))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
