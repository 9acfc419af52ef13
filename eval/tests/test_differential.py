"""The companion's readers against the real programs: a few hundred files
made by a seeded generator, awkward lines among the good ones, each run by
the program under a frozen clock. The rows or days the readers find must be
those the program printed, and every fresh report must be accepted."""
import os
import random
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

from support import EVAL, closecast, densetech, errors, frozen_env, reading

FILES_PER_PROGRAM = 150


def built(program):
    return os.path.join(os.path.dirname(os.path.dirname(EVAL)), program, program)


def number(rng, base):
    """A price field in one of the forms strtod and strtof read."""
    v = base * (1 + rng.uniform(-0.02, 0.02))
    return rng.choice(["%.2f" % v, "%.4f" % v, " %.2f" % v, "%.3e" % v, "%.2fabc" % v, "%d" % v])


def awkward(rng, fields, line_end):
    """One of the lines the readers must take as the programs do."""
    kind = rng.randrange(12)
    if kind == 0:
        fields.insert(rng.randrange(1, len(fields)), "")          # an empty field
    elif kind == 1:
        del fields[rng.randrange(len(fields))]                   # a field short
    elif kind == 2:
        fields.append("")                                        # a trailing comma
    elif kind == 3:
        fields[rng.randrange(1, len(fields))] = rng.choice(["nan", "inf", "-1e999", "1e39"])
    elif kind == 4:
        fields[rng.randrange(1, len(fields))] = rng.choice(["x", "-", '"12.5"', "$12.5", "NA", "0x1A"])
    elif kind == 5:
        k = rng.randrange(len(fields))
        fields[k] = fields[k][:1] + "\0" + fields[k][1:]         # a NUL byte
    elif kind == 6:
        fields[-1] += "x" * rng.choice([1500, 3000])              # longer than 1023 bytes
    elif kind == 7:
        fields[rng.randrange(1, len(fields))] = rng.choice(["0", "-3.5", "0.0"])
    elif kind == 8:
        return ""                                                # an empty line
    return ",".join(fields) + line_end


def dense_file(rng):
    lines = ["Date,Symbol,Open,High,Low,Close,Volume\n" if rng.random() < 0.9 else "2024-01-01,X,1,2,3,4,5\n"]
    price = rng.uniform(5, 500)
    for day in range(rng.randrange(0, 45)):
        price *= 1 + rng.uniform(-0.03, 0.03)
        fields = ["2024-%02d-%02d" % (1 + day // 28, 1 + day % 28), "TKR"] + \
            [number(rng, price) for _ in range(4)] + ["%d" % rng.randrange(0, 10 ** 7)]
        end = "\r\n" if rng.random() < 0.1 else "\n"
        lines.append(awkward(rng, fields, end) if rng.random() < 0.15 else ",".join(fields) + end)
    if rng.random() < 0.2 and lines[-1].endswith("\n"):
        lines[-1] = lines[-1][:-1]                               # no final line end
    return "".join(lines).encode("latin-1")


def bar_file(rng):
    lines = []
    if rng.random() < 0.8:
        lines.append(("\ufeff" if rng.random() < 0.1 else "") + "Timestamp,Open,High,Low,Close,Volume\n")
    price = rng.uniform(5, 500)
    for day in range(rng.randrange(1, 50)):
        stamp_day = "2024-%02d-%02d" % (1 + day // 28, 1 + day % 28)
        if rng.random() < 0.05:
            stamp_day = " " + stamp_day                            # a leading space
        for bar in range(rng.randrange(1, 4)):
            price *= 1 + rng.uniform(-0.01, 0.01)
            o, c = price, price * (1 + rng.uniform(-0.005, 0.005))
            fields = ["%s %02d:%02d" % (stamp_day, 9 + bar, 30), "%.2f" % o, "%.2f" % (max(o, c) * 1.002),
                      "%.2f" % (min(o, c) * 0.998), "%.2f" % c, "%d" % rng.randrange(0, 10 ** 5)]
            lines.append(awkward(rng, fields, "\n") if rng.random() < 0.1 else ",".join(fields) + "\n")
    return "".join(lines).encode("utf-8")


@unittest.skipUnless(EVAL and os.access(EVAL, os.X_OK), "run through ctest: PRICENETS_EVAL names the build tree's copy")
class AgainstThePrograms(unittest.TestCase):
    def run_all(self, program, make, compare):
        if not os.access(built(program), os.X_OK):
            self.skipTest("%s is not built" % program)
        rng = random.Random("pricenets-eval %s" % program)
        texts = [make(rng) for _ in range(FILES_PER_PROGRAM)]
        env = frozen_env()
        with tempfile.TemporaryDirectory() as tmp:
            def run(k):
                folder = os.path.join(tmp, str(k))
                os.mkdir(folder)
                name = "3_month_testing_data.csv" if program == "densetech" else "bars.csv"
                with open(os.path.join(folder, name), "wb") as fh:
                    fh.write(texts[k])
                argv = [built(program)] + ([name] if program == "closecast" else [])
                done = subprocess.run(argv, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
                return done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1")
            with ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
                results = list(pool.map(run, range(len(texts))))
        accepted = 0
        for k, (text, (status, out, err)) in enumerate(zip(texts, results)):
            with self.subTest(file=k, text=text[:300]):
                accepted += compare(text, status, out, err)
        # Enough runs got as far as a whole report for the test to mean
        # something.
        self.assertGreater(accepted, FILES_PER_PROGRAM // 3)

    def accepted(self, module, report, source):
        """Evaluates a fresh report: every figure it prints must match the
        rows or days read from the file (the evaluation refuses any that
        does not)."""
        try:
            module.evaluate(report, source, "f.csv", "f.csv")
        except errors.Failure as f:
            self.fail("a fresh report refused: %s" % f)
        return 1

    def test_densetech(self):
        def compare(text, status, out, err):
            rows = reading.read_price_rows(text)
            self.assertIn("Loaded %d samples from CSV.\n" % len(rows), out)
            if status != 0:
                self.assertIn("Not enough", err)
                return 0
            return self.accepted(densetech, out, rows)
        self.run_all("densetech", dense_file, compare)

    def test_closecast(self):
        def compare(text, status, out, err):
            days = reading.read_daily_bars(text)
            if len(days) < 2:
                self.assertEqual(status, 1)
                self.assertIn("No valid daily bars found in CSV.", err)
                return 0
            self.assertIn("Final daily bars used: %d\n" % len(days), out)
            self.assertTrue(status == 0 or "Encountered NaN" in err, err)
            return self.accepted(closecast, out, days)
        self.run_all("closecast", bar_file, compare)


if __name__ == "__main__":
    unittest.main()
