"""The command line: `pricenets-eval PROGRAM INPUT` runs the program on the
input (or reads a report saved from one) and prints its figures beside the
naive baselines."""
import argparse
import os
import shutil
import sys
import tempfile

from . import PROGRAMS, closecast, densebase, densetech, gnuplot, reading, runner, windows
from .errors import Failure, shown, usage_error
from .figures import MAX_REPORT_BYTES

USAGE = "usage: pricenets-eval [--report FILE] [--plot FILE.png] [--windows K] PROGRAM INPUT"

HELP = USAGE + """

Runs PROGRAM (densetech, densebase or closecast) on INPUT and prints the
model's error beside naive baselines computed over exactly the same rows or
days.

  densetech  INPUT is a daily price file (any name; it is copied into a fresh
             directory as 3_month_testing_data.csv). Its MSE, RMSE and MAE
             beside previous close, same-day open and same-day midpoint.
  densebase  The same file. Its predictions for rows 0 and 10 beside the
             same three baselines.
  closecast  INPUT is an intraday bar file. RMSE, MAE and direction accuracy
             over the validation days for the model, persistence (today's
             close) and the training-window mean close.

Options:
  --report FILE    read a report saved from an earlier run of PROGRAM on INPUT
                   (its standard output) instead of running PROGRAM
  --plot FILE.png  also draw the figures (gnuplot, %dx%d pixels)
  --windows K      closecast only: K windows of 30 days, the latest first (the
                   file as given, then cut after the day 30, 60, ... days
                   before its last), each window's figures and all pooled
  -h, --help       print this help and exit

Exit status: 0 done; 1 the program's run failed (its own status is passed
on; a closecast run whose training diverged gives 1), or the plot could not
be drawn; 2 bad usage, or a file that cannot be read or does not fit.
""" % (gnuplot.PLOT_WIDTH, gnuplot.PLOT_HEIGHT)

# Long enough for 100000 rows on a slow machine.
DEFAULT_TIMEOUT = 3600
PLOT_TIMEOUT = 120

MODULES = {"densetech": densetech, "densebase": densebase, "closecast": closecast}


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise usage_error("%s (see --help)" % message)


def _file_name(option):
    def check(value):
        if value == "":
            raise argparse.ArgumentTypeError("%s needs a file name" % option)
        return value
    return check


def _window_count(value):
    if not value.isdigit() or int(value) < 1:
        raise argparse.ArgumentTypeError("--windows needs a whole number of windows, 1 or more: %r" % shown(value))
    return int(value)


def parse_args(argv):
    parser = _Parser(prog="pricenets-eval", add_help=False, allow_abbrev=False)
    parser.add_argument("-h", "--help", action="store_true")
    parser.add_argument("--report", type=_file_name("--report"))
    parser.add_argument("--plot", type=_file_name("--plot"))
    parser.add_argument("--windows", type=_window_count)
    parser.add_argument("words", nargs="*")
    opts = parser.parse_intermixed_args(argv)
    if opts.help:
        return None
    if len(opts.words) != 2:
        raise usage_error("expected PROGRAM and INPUT (%s)" % USAGE)
    if opts.words[0] not in PROGRAMS:
        raise usage_error("unknown program %r: pricenets-eval evaluates %s"
                          % (shown(opts.words[0]), ", ".join(PROGRAMS)))
    opts.program, opts.input = opts.words
    if opts.windows is not None and opts.program != "closecast":
        raise usage_error("--windows is for closecast: %s forecasts no days" % opts.program)
    if opts.windows is not None and opts.report is not None:
        raise usage_error("--windows runs closecast once per window; it takes no --report")
    return opts


def read_input(path):
    """The input, read once (a pipe or FIFO too) up to the bound beyond
    which the programs read no further."""
    try:
        with open(path, "rb") as fh:
            return fh.read()
    except IsADirectoryError:
        raise usage_error("%s: is a directory, not a file" % shown(path))
    except OSError as e:
        raise usage_error("cannot read %s: %s" % (shown(path), e.strerror or e))


def read_report(path):
    try:
        with open(path, "rb") as fh:
            text = fh.read(MAX_REPORT_BYTES + 1)
    except IsADirectoryError:
        raise usage_error("%s: is a directory, not a file" % shown(path))
    except OSError as e:
        raise usage_error("cannot read %s: %s" % (shown(path), e.strerror or e))
    if len(text) > MAX_REPORT_BYTES:
        raise usage_error("%s is larger than any report the programs print" % shown(path))
    return text.decode("latin-1")


def evaluate(opts, command_path, workdir):
    """The Evaluation of opts.program on opts.input."""
    program, input_path = opts.program, opts.input
    data = read_input(input_path)
    if opts.plot is not None:
        gnuplot.check_target(opts.plot)
    # Callers that build their own options may leave --windows out.
    if getattr(opts, "windows", None) is not None:
        cuts, not_read = windows.plan(data, opts.windows, shown(input_path))
        texts = windows.run(cuts, runner.find_program(program, command_path), workdir, DEFAULT_TIMEOUT)
        return windows.evaluate(cuts, texts, not_read, shown(input_path), shown(os.path.basename(input_path)))
    if opts.report is not None:
        text = read_report(opts.report)
    else:
        found = runner.find_program(program, command_path)
        text, warnings = runner.run_program(program, found, input_path, workdir, DEFAULT_TIMEOUT)
        for line in warnings:
            sys.stderr.write("%s: %s\n" % (program, line))
    if program == "closecast":
        source = reading.read_daily_bars(data)
    else:
        source = reading.read_price_rows(data)
    return MODULES[program].evaluate(text, source, shown(input_path), shown(os.path.basename(input_path)))


def main(argv, command_path):
    try:
        opts = parse_args(argv)
        if opts is None:
            sys.stdout.write(HELP)
            return 0
        with tempfile.TemporaryDirectory(prefix="pricenets-eval-") as workdir:
            result = evaluate(opts, command_path, workdir)
            sys.stdout.write(result.text)
            sys.stdout.flush()
            if opts.plot is not None:
                gnuplot.draw(result.plot[0], result.plot[1], opts.plot, workdir, PLOT_TIMEOUT)
                sys.stdout.write("Plot written to %s\n" % shown(opts.plot))
        if result.status == 1 and opts.windows is not None:
            sys.stderr.write("pricenets-eval: closecast's training diverged in %s; its forecasts there are "
                             "not finite (status 1)\n" % windows.diverged_windows(result.figures))
        elif result.status == 1:
            sys.stderr.write("pricenets-eval: %s's training diverged; its %s not finite (status 1)\n"
                             % (opts.program, "forecasts are" if opts.program == "closecast"
                                else "figures are"))
        return result.status
    except Failure as f:
        sys.stdout.flush()
        sys.stderr.write("pricenets-eval: %s\n" % f)
        return f.status
