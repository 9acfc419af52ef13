"""What the command prints and writes: one file's whole report, the table of
many (as text, CSV or JSON), the check's findings above it and the notes
below, and the standard streams' care (closed ones, a reader gone away,
the one line a failure says)."""
import io
import os
import sys
import threading
import time

from . import files
from .errors import Failure, shown
from .scoring import p_text, wrap


class ReaderGone(Exception):
    """The reader of the output went away (`| head`): the command stops
    quietly."""


def write_out(text):
    if not text:
        return

    def write():
        sys.stdout.write(text)
        sys.stdout.flush()
    try:
        # The progress line is in the way only on the same terminal.
        _beside_progress(write) if _on_terminal(sys.stdout) else write()
    except BrokenPipeError:
        raise ReaderGone()
    except OSError as e:
        raise Failure("cannot write the output: %s" % (e.strerror or e), 2)


def standard_streams():
    """Standard input and error, if closed, are /dev/null from here on, so
    no file the command opens takes their place; standard output, if
    closed, is a failure: there is nowhere to print the result."""
    closed_out = False
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
            closed_out = closed_out or fd == 1
    if sys.stderr is None:
        sys.stderr = open(2, "w", closefd=False)
    if sys.stdout is None:
        sys.stdout = open(1, "w", closefd=False)
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(errors="backslashreplace")
        except (AttributeError, OSError):
            pass
    if closed_out:
        raise Failure("cannot write the output: standard output is closed", 2)


def quiet_stdout():
    """After a failed write, standard output goes to /dev/null, so that the
    interpreter's last flush finds nothing to complain about."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)
    except OSError:
        pass


def say(line):
    """The command's one line on standard error."""
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        quiet_stdout()
    warn("pricenets-eval: %s" % line)


def warn(line):
    """A line on standard error (the progress line, if shown, cleared for
    it and drawn again below it)."""
    def write():
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
    try:
        _beside_progress(write)
    except (OSError, ValueError):
        pass


def _on_terminal(stream):
    try:
        return stream.isatty()
    except (AttributeError, OSError, ValueError):
        return False


# The progress line on the terminal now, if any.
_progress = {"line": None}


def _beside_progress(write):
    line = _progress["line"]
    if line is None:
        write()
    else:
        line.aside(write)


class Progress:
    """One line on standard error while the programs run, when it is a
    terminal: runs done of the total, the time so far and an estimate of
    the time left, rewritten in place each second and as each run ends, and
    cleared at the end. Not a terminal: nothing is written."""

    def __init__(self, total, stream=None):
        self.stream = sys.stderr if stream is None else stream
        self.total, self.done, self.start = total, 0, time.monotonic()
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        try:
            self.shown = total > 0 and self.stream.isatty()
        except (AttributeError, OSError, ValueError):
            self.shown = False
        if self.shown:
            self._draw()
            _progress["line"] = self
            try:
                threading.Thread(target=self._tick, daemon=True).start()
            except RuntimeError:  # no thread to spare (a process limit): drawn as runs end only
                pass

    def _tick(self):
        while not self.stopped.wait(1.0):
            self._draw()

    def _draw(self, text=None):
        with self.lock:
            self._draw_locked(text)

    def _draw_locked(self, text=None):
        if text is None:
            if self.stopped.is_set():
                return
            elapsed = time.monotonic() - self.start
            left = "about %s left" % _clock(elapsed / self.done * (self.total - self.done)) if self.done \
                else "time left not known yet"
            text = "pricenets-eval: %d of %d runs done, %s elapsed, %s" % (self.done, self.total,
                                                                           _clock(elapsed), left)
        try:
            self.stream.write("\r%s\x1b[K" % text)
            self.stream.flush()
        except (OSError, ValueError):
            self.shown = False
            self.stopped.set()

    def aside(self, write):
        """write() called with the line cleared, the line drawn again after
        it (from any thread)."""
        with self.lock:
            if not self.shown or self.stopped.is_set():
                write()
                return
            try:
                self.stream.write("\r\x1b[K")
                self.stream.flush()
            finally:
                try:
                    write()
                finally:
                    self._draw_locked()

    def add(self, runs):
        """runs more (fewer, when negative) to do in all."""
        with self.lock:
            self.total += runs
        if self.shown:
            self._draw()

    def step(self):
        """One more run done (from any thread)."""
        with self.lock:
            self.done += 1
        if self.shown:
            self._draw()

    def close(self):
        """The line cleared; no more drawing."""
        if _progress["line"] is self:
            _progress["line"] = None
        if self.shown and not self.stopped.is_set():
            self.stopped.set()
            self._draw("")


def _clock(seconds):
    seconds = int(seconds + 0.5)
    return "%d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60) if seconds >= 3600 \
        else "%d:%02d" % (seconds // 60, seconds % 60)


def early_report(opts, items, ignored):
    """What is known before any run, on standard error: the files closecast
    reads only in part (ignored: (file as shown, first, last) with (number,
    date) each) and, for one file, the check's warnings that its training is
    known to diverge (its findings come above its report); for many, the
    check's findings that head the table, on standard output."""
    ignored = {name: (first, last) for name, first, last in ignored}
    for item in items:
        early_findings(opts, item, ignored.get(item.shown), many=len(items) > 1)
    if len(items) > 1:
        findings_end(opts, items)


def early_findings(opts, item, ignored, many=True):
    """One file's part of early_report, as soon as it is checked (ignored:
    its (first, last) days closecast does not read, or None)."""
    if not many:
        for f in item.check.warnings:
            if "known to diverge" in f.text:
                say("%s: %s" % (item.shown, f.line()))
    if ignored is not None:
        first, last = ignored
        days = "day %d (%s) is" % first if first == last else "days %d-%d (%s to %s) are" % (
            first[0], last[0], first[1], last[1])
        say("warning: closecast reads only the first %d days of %s: %s not used and not scored; --train-days N "
            "runs it on the N days before the file's latest 30" % (first[0], item.shown, days))
    if many and not opts.json:
        write_out(findings_above({"files": [_early_entry(item)]})[:-1])


def findings_end(opts, items):
    """The line between the findings above the table and the table, when
    findings_above wrote any (a conversion, an error or a warning)."""
    if not opts.json and any(item.converted or item.check.errors or item.check.warnings for item in items):
        write_out("\n")


def _early_entry(item):
    return {"file": item.shown, "check": item.check.as_json(), "converted_from": item.converted}


# ---------------------------------------------------------------------------
# The table of many files, made from the results document (results.py)

def _number(fmt, value):
    if value is None:
        return "-"
    if value != value:
        return "nan"
    return fmt % value


def _skill_cell(f):
    """The skill column: the median skill, or for one undecided run the
    interval its printed digits allow (which holds 0)."""
    interval = f["seeds"][0].get("skill_interval") if f["verdict"] == "undecided" and len(f["seeds"]) == 1 else None
    if interval:
        return "%s..%s" % tuple(_number("%.4f", v) for v in interval)
    return _number("%.4f", f["median_skill"])


def table_rows(doc):
    """The table's head and body, as text cells."""
    seeds = doc["options"]["seeds"]
    tested = doc["program"] == "closecast"
    head = ["file", "seed" if seeds == 1 else "first seed", doc["unit"], "model RMSE", "best baseline", "its RMSE",
            "skill" if seeds == 1 else "median skill"]
    if seeds > 1:
        head += ["skill range", "beat"]
    head += ["verdict", "figures"]
    if tested:
        head += ["p" if seeds == 1 else "median p", "Holm", "BH"]
        if seeds > 1:
            head.insert(-2, "p<0.05")
    # With --convert, each row says what its file was converted from.
    converted = any(f.get("converted_from") for f in doc["files"])
    if converted:
        head += ["input"]
    body = []
    for f in doc["files"]:
        first = f["seeds"][0]["seed"] if f["seeds"] else None
        cells = [f["file"], _number("%d", first), "%d" % f["count"]]
        if f["verdict"] == "diverged":  # every seed diverged: nothing finite to show
            cells += ["nan", f["best_baseline"], _number("%.6f", f["best_baseline_rmse"]), "nan"]
        elif f["verdict"] in ("misread", "failed", "n/a"):
            cells += ["-"] * 4
        else:
            cells += [_number("%.6f", f["model_rmse"]), f["best_baseline"], _number("%.6f", f["best_baseline_rmse"]),
                      _skill_cell(f)]
        if seeds > 1:
            r = f["skill_range"]
            cells += ["%.4f..%.4f" % tuple(r) if r else "-",
                      "%d/%d" % (f["seeds_beating"], len(f["seeds"])) if f["seeds"] else "-"]
        cells += [f["verdict"], f["figures_are"]]
        if tested:
            cells += [p_text(f["p_value"])]
            if seeds > 1:
                cells += ["%d/%d" % (f["p_below_0.05"], f["p_defined"]) if f["p_defined"] else "-"]
            cells += [p_text(f["p_holm"]), p_text(f["p_bh"])]
        if converted:
            cells += ["converted from " + f["converted_from"] if f.get("converted_from") else "as given"]
        body.append(cells)
    return head, body


def format_table(head, body):
    widths = [max(len(r[k]) for r in [head] + body) for k in range(len(head))]
    left = {0, head.index("best baseline"), head.index("verdict"), head.index("figures")} | \
        ({head.index("input")} if "input" in head else set())
    lines = []
    for r in [head] + body:
        cells = [c.ljust(w) if k in left else c.rjust(w) for k, (c, w) in enumerate(zip(r, widths))]
        lines.append("  ".join(cells).rstrip())
    return "\n".join(lines) + "\n"


def findings_above(doc):
    """The check's findings of every file, printed above the table."""
    from . import check
    out = []
    for f in doc["files"]:
        if f.get("converted_from"):
            out += wrap("%s: converted (--convert) from %s" % (f["file"], f["converted_from"]), hang="    ")
        for found in f["check"]["findings"]:
            finding = check.Finding(found["level"], found["text"], found["first_line"], found["count"], found["unit"])
            out += wrap("%s: %s" % (f["file"], finding.line()), hang="    ")
            if found.get("fix"):
                out.append("    fix: %s" % found["fix"])  # one line, to be copied as it is
    return "".join(line + "\n" for line in out) + ("\n" if out else "")


def _seeds(numbers):
    return "seed%s %s" % ("" if len(numbers) == 1 else "s", ", ".join("%d" % n for n in numbers))


def footer(doc):
    """The files judged together, under the table."""
    foot = doc["footer"]
    v = foot["verdicts"]
    other = ", ".join("%d %s" % (n, w) for w, n in foot["other_verdicts"].items())
    sign = foot["sign_test"]
    lines = ["%d file%s x %d seed%s x %d window%s: %d runs (the trials behind this table)." % (
        foot["files"], "" if foot["files"] == 1 else "s", foot["seeds"], "" if foot["seeds"] == 1 else "s",
        foot["windows"], "" if foot["windows"] == 1 else "s", foot["runs"])]
    lines.append("Median skill over the files: %s. Verdicts: %d beats, %d loses, %d mixed, %d other%s." % (
        _number("%.4f", foot["median_skill"]), v["beats"], v["loses"], v["mixed"], v["other"],
        " (%s)" % other if other else ""))
    if sign["judged"]:
        lines.append("Sign test over the %d files with a skill other than 0: %d above 0, p = %s (two-sided, "
                     "exact binomial at 1/2)%s." % (sign["judged"], sign["positive"], p_text(sign["p_value"]),
                                                    "; in-sample skills, so it says how often the fit beats, "
                                                    "not a forecast" if foot["in_sample"] else ""))
    else:
        lines.append("No sign test: no file has a skill other than 0.")
    return lines


def notes_below(doc):
    """The failed runs, the programs' warnings and what follows yesterday's
    close, the footer, and what the columns mean."""
    out = []
    program = doc["program"]
    seeds = doc["options"]["seeds"]
    for f in doc["files"]:
        for s in f["seeds"]:
            where = f["file"] if seeds == 1 else "%s (seed %d)" % (f["file"], s["seed"])
            if "failure" in s:
                out += wrap("%s: %s" % (where, s["failure"]), hang="    ")
            for line in s["warnings"]:
                out += wrap("%s: %s: %s" % (where, program, line), hang="    ")
        if f["follows_yesterday_seeds"]:
            out += wrap("%s: the forecasts follow yesterday's close (%s): persistence in disguise."
                        % (f["file"], _seeds(f["follows_yesterday_seeds"])), hang="    ")
        for word in ("diverged", "flat"):
            named = f["%s_seeds" % word]
            if seeds > 1 and named and f["verdict"] != word:
                out += wrap("%s: %s at %s." % (f["file"], word, _seeds(named)), hang="    ")
    out += [""] if out else []
    for line in footer(doc):
        out += wrap(line)
    out.append("")
    out += wrap("skill = 1 - MSE(model) / MSE(best baseline): above 0 the model beats the best naive guess, "
                "below 0 it is worse.")
    if any(s["verdict"] == "undecided" for f in doc["files"] for s in f["seeds"]):
        out += wrap("undecided: the digits %s printed leave the model's MSE on both sides of the best "
                    "baseline's; the skill column gives the interval they allow." % program)
    if seeds > 1:
        first = doc["seed"]
        out += wrap("Each file ran at %d seeds%s; the median skill and its range are over the seeds that did "
                    "not diverge, beat counts the seeds that beat the best baseline: beats only when every "
                    "seed does, loses when none does, mixed otherwise."
                    % (seeds, " (%d to %d)" % (first, first + seeds - 1) if first is not None else ""))
    if program == "closecast":
        out += wrap("p: the Diebold-Mariano test (Harvey-Leybourne-Newbold, squared-error loss, one step ahead, "
                    "two-sided) of the model's held-out forecasts against the best baseline%s; Holm and BH: it "
                    "adjusted for the %d files with a p-value (Holm's and Benjamini-Hochberg's)."
                    % (", the median over the seeds; p<0.05: the seeds below 0.05" if seeds > 1 else "",
                       sum(1 for f in doc["files"] if f["p_value"] is not None)))
    if doc["footer"]["in_sample"]:
        out += wrap("in-sample: the network trained on the very rows it is scored on (and is given the "
                    "same day's High and Low), so the figures measure the fit, not a forecast; no "
                    "significance is claimed for them.")
    return "\n".join(out) + "\n"


def write_bytes(data):
    """Bytes on standard output, after the text before them."""
    try:
        sys.stdout.flush()
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
    except BrokenPipeError:
        raise ReaderGone()
    except OSError as e:
        raise Failure("cannot write the output: %s" % (e.strerror or e), 2)


def csv_on_stdout(opts):
    """Whether --csv names standard output, where the CSV then goes in
    place of the text."""
    return opts.csv is not None and files.target(opts.csv).how == files.STDOUT


def write_csv(path, head, body):
    """The table as CSV at path, as files.put writes it (standard output
    through write_bytes)."""
    import csv
    buf = io.StringIO()
    writer = csv.writer(buf, lineterminator="\n")
    writer.writerow(head)
    writer.writerows(body)
    data = buf.getvalue().encode("utf-8", "backslashreplace")
    files.put(path, data, write_bytes)


def _json(doc):
    # ASCII alone (other characters as \u escapes): valid JSON in any locale.
    import json
    return json.dumps(doc, indent=2, ensure_ascii=True) + "\n"


def notes_of_convert(notes):
    """convert's notes on a file --convert rewrote, under its line."""
    for note in notes:
        sys.stderr.write("  %s\n" % note)


def check_report(opts, items):
    """The check's findings on every input, alone."""
    from . import results
    if opts.json:
        write_out(_json({"schema": results.SCHEMA, "command": results.NAME, "program": opts.program,
                         "files": [dict(file=item.shown, **item.check.as_json()) for item in items]}))
    else:
        write_out("\n".join(item.check.text() for item in items))


def _csv_instead(opts, doc):
    """With --csv, the table written there; True when that was standard
    output, which then holds the CSV alone."""
    if opts.csv is None:
        return False
    on_stdout = csv_on_stdout(opts)
    write_csv(opts.csv, *table_rows(doc))
    return on_stdout


def _csv_written(opts):
    if opts.csv is not None and not opts.json:
        write_out("Table written to %s\n" % shown(opts.csv))


def misread_report(opts, doc, item):
    """The findings on one input that looks misread, without a run (with
    --csv its one row too)."""
    if _csv_instead(opts, doc):
        return
    write_out(_json(doc) if opts.json else item.check.text())
    _csv_written(opts)


def table_report(opts, doc):
    """The table of many files, its findings above and notes below, and
    with --csv its CSV."""
    if _csv_instead(opts, doc):
        return
    head, body = table_rows(doc)
    if opts.json:
        write_out(_json(doc))
    else:
        # A run's findings came before its runs (early_report); merged
        # results' come here.
        above = findings_above(doc) if opts.table else ""
        write_out(above + format_table(head, body) + "\n" + notes_below(doc))
    _csv_written(opts)


def skill_picture(opts, doc, workdir):
    """With --plot, the picture of every file's skill: the median over its
    seeds and their range (one seed: the point alone), against zero; the
    files without a skill are counted under the title."""
    from . import gnuplot
    from .significance import median
    names, spans, left_out = [], [], {}
    for f in doc["files"]:
        skills = sorted(s["skill"] for s in f["seeds"] if s.get("skill") is not None)
        if not skills:
            left_out[f["verdict"]] = left_out.get(f["verdict"], 0) + 1
            continue
        names.append(f["file"])
        spans.append((median(skills), skills[0], skills[-1]))
    seeds = doc["options"]["seeds"]
    subtitle = "%d file%s with a skill: %s" % (
        len(names), "" if len(names) == 1 else "s", "the point its median over %d seeds, the bar their range" % seeds
        if seeds > 1 else "one seed each")
    if left_out:
        subtitle += "; not drawn: " + ", ".join("%d %s" % (c, v) for v, c in sorted(left_out.items()))
    script, args, data = gnuplot.skill_chart(names, spans, "%s on %d files: skill against the best baseline"
                                             % (opts.program, len(doc["files"])), subtitle)
    gnuplot.draw(script, args, opts.plot, workdir, opts.timeout, data)
    if not opts.json:
        write_out("Plot written to %s\n" % shown(opts.plot))


def over_seeds_text(doc):
    """The one file's figures over its seeds, under its reports."""
    f = doc["files"][0]
    seeds = len(f["seeds"])
    first = f["seeds"][0]["seed"]
    what = "Over the %d seeds %d to %d" % (seeds, first, first + seeds - 1) if first is not None else \
        "Over the %d seeds" % seeds
    parts = []
    if f["median_skill"] is not None:
        lo, hi = f["skill_range"]
        parts.append("%s: median skill %.4f against %s (lowest %.4f, highest %.4f); %d of %d seeds beat it; "
                     "verdict: %s." % (what, f["median_skill"], f["best_baseline"], lo, hi, f["seeds_beating"],
                                       seeds, f["verdict"]))
    else:
        parts.append("%s: no skill score; verdict: %s." % (what, f["verdict"]))
    for word in ("diverged", "flat", "failed"):
        if f["%s_seeds" % word]:
            parts.append("%s: %s." % (word[0].upper() + word[1:], _seeds(f["%s_seeds" % word])))
    if f["p_defined"]:
        parts.append("Diebold-Mariano p-value against %s: median %s over the %d seeds with one; %d below 0.05."
                     % (f["best_baseline"], p_text(f["p_value"]), f["p_defined"], f["p_below_0.05"]))
    if f["follows_yesterday_seeds"]:
        parts.append("The forecasts follow yesterday's close at %s." % _seeds(f["follows_yesterday_seeds"]))
    return "\n".join(wrap(" ".join(parts))) + "\n"


def single_report(opts, row, doc, workdir):
    """One file's whole report (at each seed, then the figures over them),
    its warnings above it, and with --plot its (first seed's) picture;
    returns the status."""
    from . import gnuplot
    many = len(row.outcomes) > 1
    for o in row.outcomes:
        for line in o.result.warnings if o.result is not None else []:
            if many:
                sys.stderr.write("%s (seed %d): %s\n" % (opts.program, o.seed.seconds, line))
            else:
                sys.stderr.write("%s: %s\n" % (opts.program, line))
    seed = doc["seed"]
    csv_only = _csv_instead(opts, doc)
    if csv_only:
        pass
    elif opts.json:
        write_out(_json(doc))
    else:
        text = findings_above(doc)
        for o in row.outcomes:
            if many:
                text += "=== Seed %d ===\n" % o.seed.seconds
            text += o.result.text if o.result is not None else "%s\n" % o.failure
            if many:
                text += "\n"
        if many:
            text += over_seeds_text(doc)
        if seed is None:
            text += "Seed: unknown (read from the saved report %s).\n" % shown(opts.report)
        else:
            text += row.outcomes[0].seed.words(len(row.outcomes)) + "\n"
        write_out(text)
        _csv_written(opts)
    drawn = next((o for o in row.outcomes if o.result is not None), None)
    if opts.plot is not None and drawn is not None:
        gnuplot.draw(drawn.result.plot[0], drawn.result.plot[1], opts.plot, workdir, opts.timeout)
        if not opts.json and not csv_only:
            write_out("Plot written to %s%s\n" % (shown(opts.plot), " (seed %d)" % drawn.seed.seconds if many
                                                   else ""))
    status = 0
    for o in row.outcomes:
        if o.failure is not None and not many:
            say(str(o.failure))
            status = o.failure.status
        elif o.failure is not None:
            status = 1
        elif o.result.status == 1:
            sys.stderr.write("pricenets-eval: %s%s\n" % ("seed %d: " % o.seed.seconds if many else "",
                                                         o.result.diverged_line))
            status = 1
    return status
