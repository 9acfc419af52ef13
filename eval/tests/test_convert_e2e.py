"""convert against the real programs: a few hundred generated files, each in
one of the recognised layouts, converted (those of the first seed by the build
tree's command, the rest by the same function in this process) and read by
densetech and closecast (those of the first seed by densebase too) under a
frozen clock. densetech and densebase must load exactly the source's rows and
print the source's closes (densetech's first 20, densebase's rows 0 and 10);
closecast must fold exactly the source's days (their count, the first and
last day's prices and volume, each validation day's date and close)."""
import os
import re
import subprocess
import sys
import tempfile
import threading
import unittest
from concurrent.futures import ThreadPoolExecutor

from support import EVAL, frozen_env, reading, source

sys.path.insert(0, source("tools"))
import gen_layouts  # noqa: E402
from pricenets_eval import convert  # noqa: E402

SEEDS = range(1, 8)  # 29 layouts: 203 files, each read by densetech and closecast


def built(program):
    return os.path.join(os.path.dirname(os.path.dirname(EVAL)), program, program)


def source_days(rows):
    """closecast's days of the source's bars: runs of one date, in single
    precision as closecast sums them."""
    days = []
    for bar in rows:
        key = bar.date.isoformat()
        o, h, l, c, v = (reading.f32(float(x)) for x in (bar.open, bar.high, bar.low, bar.close, bar.volume))
        if days and days[-1][0] == key:
            d = days[-1]
            d[2], d[3], d[4], d[5] = max(d[2], h), min(d[3], l), c, reading.f32(d[5] + v)
        else:
            days.append([key, o, h, l, c, v])
    return days


def day_line(label, d):
    return "%s %s O=%.2f H=%.2f L=%.2f C=%.2f V=%.0f" % (label, d[0], d[1], d[2], d[3], d[4], d[5])


@unittest.skipUnless(EVAL and os.access(EVAL, os.X_OK), "run through ctest: PRICENETS_EVAL names the build tree's copy")
class ConvertedFilesReadByThePrograms(unittest.TestCase):
    def test_the_programs_read_what_the_source_held(self):
        for program in ("densetech", "densebase", "closecast"):
            if not os.access(built(program), os.X_OK):
                self.skipTest("%s is not built" % program)
        samples = [gen_layouts.make(name, seed) for seed in SEEDS for name in gen_layouts.NAMES]
        jobs = [(k, program) for k in range(len(samples)) for program in ("densetech", "closecast")] + \
            [(k, "densebase") for k in range(len(gen_layouts.NAMES))]
        env = frozen_env()
        lock = threading.Lock()
        with tempfile.TemporaryDirectory() as tmp:
            def run(job):
                k, program = job
                folder = os.path.join(tmp, "%d-%s" % job)
                os.mkdir(folder)
                original = os.path.join(folder, "export.csv")
                with open(original, "wb") as fh:
                    fh.write(samples[k].data)
                target = "bars.csv" if program == "closecast" else "3_month_testing_data.csv"
                if k < len(gen_layouts.NAMES):
                    extra = ["--tz", samples[k].options["tz"]] if "tz" in samples[k].options else []
                    converted = subprocess.run([EVAL, "convert", program, original, "-o",
                                                os.path.join(folder, target)] + extra, cwd=folder,
                                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                               stderr=subprocess.PIPE, timeout=120)
                    if converted.returncode != 0:
                        return converted.returncode, converted.stderr.decode("utf-8"), ""
                    notes = converted.stderr.decode("utf-8")
                else:
                    with lock:  # the conversion is pure Python: one at a time
                        out, notes = convert.convert(program, samples[k].data,
                                                     convert.Options(**samples[k].options))
                    with open(os.path.join(folder, target), "wb") as fh:
                        fh.write(out)
                    notes = "\n".join(notes)
                argv = [built(program)] + ([target] if program == "closecast" else [])
                done = subprocess.run(argv, cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=120)
                return done.returncode, notes, done.stdout.decode("latin-1")
            with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 4)) as pool:
                results = list(pool.map(run, jobs))
        self.assertGreaterEqual(len(jobs), 400)
        for (k, program), (status, notes, out) in zip(jobs, results):
            sample = samples[k]
            with self.subTest(layout=sample.name, file=k, program=program):
                self.assertEqual(status, 0, notes)
                getattr(self, "read_by_" + program)(sample, out)

    def read_by_densetech(self, sample, out):
        self.assertIn("Loaded %d samples from CSV.\n" % len(sample.rows), out)
        printed = re.findall(r"^ +(\d+) \| +(\S+) \|", out, re.M)
        want = [("%d" % r, "%.4f" % float(bar.close)) for r, bar in enumerate(sample.rows[:20])]
        self.assertEqual(printed, want)

    def read_by_densebase(self, sample, out):
        self.assertIn("Loaded %d samples from CSV.\n" % len(sample.rows), out)
        printed = re.findall(r"^Prediction for row (\d+)'s close = \S+ \(actual=(\S+)\)$", out, re.M)
        self.assertEqual(printed, [("%d" % r, "%.4f" % float(sample.rows[r].close)) for r in (0, 10)])

    def read_by_closecast(self, sample, out):
        days = source_days(sample.rows)
        self.assertIn("Final daily bars used: %d\n" % len(days), out)
        self.assertIn(day_line("First day:", days[0]) + "\n", out)
        self.assertIn(day_line("Last day: ", days[-1]) + "\n", out)
        printed = re.findall(r"Actual=(\S+) \[Day (\S+) -> next day (\S+)\]", out)
        first = len(days) - 31
        want = [("%.3f" % days[t + 1][4], days[t][0], days[t + 1][0]) for t in range(first, len(days) - 1)]
        self.assertEqual(printed, want)
        self.assertEqual(len(printed), 30)


if __name__ == "__main__":
    unittest.main()
