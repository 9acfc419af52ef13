"""The command line.

  pricenets-eval check PROGRAM FILE...   the check alone
  pricenets-eval table RESULT.json...    one table of results saved with
                                         --json by earlier runs
  pricenets-eval PROGRAM FILE...         the check, then the program on each
                                         file and its figures beside the
                                         naive baselines

Every input is checked; a file with an error gets no verdict. One file
gives the program's whole report; several give one table, a row per file.
"""
import functools
import os
import threading

from . import PROGRAMS, runs
from .errors import shown, usage_error

USAGE = ("usage: pricenets-eval [options] PROGRAM INPUT...\n       pricenets-eval check PROGRAM INPUT...\n"
         "       pricenets-eval table [--csv FILE] [--json] RESULT.json...\n"
         "       pricenets-eval convert PROGRAM FILE [-o OUT] (see convert --help)")

# Long enough for densetech on 100000 rows on a slow machine (a few minutes
# on a current one).
DEFAULT_TIMEOUT = 3600
# The longest a thread here can wait at once (some 146 years on Linux): a
# longer --timeout is refused, not cut short unseen.
MAX_TIMEOUT = int(threading.TIMEOUT_MAX) // 2
# The suite's program that pricenets-eval does not evaluate, and why.
NOT_EVALUATED = {"synthcell": "it reads no file but makes up its own series, so there is nothing to set "
                              "its figures beside"}

# The processors this process may run on (its affinity: a container's or
# taskset's share), not every processor of the machine.
DEFAULT_JOBS = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1

_HELP = USAGE + """

Runs PROGRAM (densetech, densebase or closecast; not synthcell, which reads no
file) on each INPUT and prints the model's error beside naive baselines
computed over exactly the same rows or days. Each INPUT is read once into a
private copy, which is checked by PROGRAM's own reading rules and handed to
it; a file that looks misread gets no verdict. `check` does only that;
`convert` rewrites a portal's, broker's or vendor's file in the layout
PROGRAM reads.

  densetech  INPUT is a daily price file (any name; it is copied into a fresh
             directory as 3_month_testing_data.csv). Its MSE, RMSE and MAE
             beside previous close, same-day open and same-day midpoint.
  densebase  The same file. Its predictions for rows 0 and 10 beside the
             same three baselines.
  closecast  INPUT is an intraday bar file. RMSE, MAE and direction accuracy
             over the validation days for the model, persistence (today's
             close) and the training-window mean close.

One INPUT gives the whole report; several give one table, a row per file:
rows or days, the model's RMSE, the best baseline and its RMSE, the skill
score 1 - MSE(model)/MSE(best baseline), a verdict (beats, loses, mixed,
undecided: the printed digits cannot tell, flat, diverged, misread, failed,
n/a) and whether the figures are in-sample or held-out; for closecast the
Diebold-Mariano p-value against the best baseline, adjusted for the number
of files (Holm, BH); under it a footer that judges the files together.
`table` merges saved --json results of the same program and options into
that table.

Options:
  --seed SECONDS   run the program with its clock frozen at that second
                   (libfaketime), so that the run repeats byte for byte;
                   without it, the second the command started, printed
  --seeds N        run each file (each window) at N seeds, SECONDS to
                   SECONDS+N-1: every seed's figures, the median skill, its
                   range, and beats only when every seed beats the best
                   baseline, loses when none does, mixed otherwise
  --jobs N         check N files and run N programs at once (default: the
                   processors this process may run on, %d here)
  --csv FILE       also write the table as CSV (one INPUT: its one row; -
                   or /dev/stdout: the CSV alone on standard output)
  --convert        evaluate each INPUT as `pricenets-eval convert` rewrites
                   it for PROGRAM (into the private directory; the input is
                   left as it is): what it changed on standard error, and
                   the report and each row of the table say what it was
                   converted from
  --json           print every figure as JSON instead of the text (with
                   its schema, the program, the seed and the options, so
                   that `table` can merge it with others)
  --timeout SECS   end a program or gnuplot run after SECS seconds
                   (default %d)
  --report FILE    read a report saved from an earlier run of PROGRAM on INPUT
                   (its standard output) instead of running PROGRAM (one INPUT)
  --plot FILE.png  also draw the figures (gnuplot, %dx%d pixels); for
                   several INPUTs, each file's skill against 0
  --windows K      closecast only, one INPUT: K windows of 30 days, the latest
                   first (the file as given, then cut after the day 30, 60,
                   ... days before its last), each window's figures and all
                   of them pooled
  --train-days N   closecast only: run each window (the latest 30 days, or
                   each of --windows) on only the N days before it, cut from
                   the file at whole days (N from %d to %d), so that a long
                   file is scored on its latest days
  -h, --help       print this help and exit

Exit status: 0 done; 1 a program's run failed (its own status is passed on
for one INPUT) or diverged, or the plot could not be drawn; 2 bad usage, or
a file that cannot be read or does not fit; 3 an input looks misread (no
verdict); 130, 143, 129 interrupted by SIGINT, SIGTERM, SIGHUP.
"""


def help_text():
    """The help, with the figures it quotes (the picture's and the windows'
    modules imported for them, only here)."""
    from . import gnuplot, windows
    return _HELP % (DEFAULT_JOBS, DEFAULT_TIMEOUT, gnuplot.PLOT_WIDTH, gnuplot.PLOT_HEIGHT, windows.MIN_TRAIN_DAYS,
                    windows.MAX_TRAIN_DAYS)


# ---------------------------------------------------------------------------
# Options

class _BadValue(Exception):
    """An option's value that its checker refuses: the reason."""


class Options:
    """The command line's options (each attribute an option's, None or its
    default where it is not given) and its words."""

    def __init__(self, **values):
        self.__dict__.update(values)


# A word that reads as a value, not as an option, after an option that takes
# one: no leading '-' (or '-' alone), a negative number, or one with a space.
_NEGATIVE_NUMBER = r"-\d+$|-\d*\.\d+$"


def _negative_number(word):
    import re  # (only for a word that starts with '-')
    return re.match(_NEGATIVE_NUMBER, word) is not None


def _is_value(word):
    return not word.startswith("-") or word == "-" or _negative_number(word) or " " in word


def _parse_options(argv, takes_value, flags, names):
    """argv's options and words (options anywhere among the words, as
    --name VALUE or --name=VALUE; everything after -- a word). takes_value:
    option -> its checker; flags: the options that take none; names: what
    a refusal calls each. The first bad value ends the reading; options not
    known are refused together once all else is read."""
    values, words, unknown = {}, [], []
    k = 0
    while k < len(argv):
        word = argv[k]
        k += 1
        if word == "--":
            words += argv[k:]
            break
        if not word.startswith("-") or word == "-":
            words.append(word)
            continue
        option, given, value = word, False, None
        if word.startswith("--") and "=" in word:
            option, value = word.split("=", 1)
            given = True
        elif not word.startswith("--") and len(word) > 2 and word[:2] in flags:
            option, value, given = word[:2], word[2:], True  # -hx: -h given the value x
        if option not in flags and option not in takes_value and (_negative_number(word) or " " in word):
            words.append(word)  # not an option at all
            continue
        if option in flags:
            if given:
                raise _BadValue("argument %s: ignored explicit argument %r" % (names[option], value))
            values[flags[option]] = True
        elif option in takes_value:
            dest, check = takes_value[option]
            if not given:
                if k == len(argv) or not _is_value(argv[k]) or argv[k] == "--":
                    raise _BadValue("argument %s: expected one argument" % names[option])
                value = argv[k]
                k += 1
            try:
                values[dest] = check(value)
            except _BadValue as e:
                raise _BadValue("argument %s: %s" % (names[option], e))
        else:
            unknown.append(word)
    if unknown:
        raise _BadValue("unrecognized arguments: %s" % " ".join(unknown))
    return values, words


def _file_name(option):
    def check_name(value):
        if value == "":
            raise _BadValue("%s needs a file name" % option)
        return value
    return check_name


def _positive(kind, option, most=None):
    def check_number(value):
        try:
            number = kind(value)
        except ValueError:
            raise _BadValue("%s needs a number, not %r" % (option, shown(value)))
        if not number > 0 or number != number or number == float("inf"):
            raise _BadValue("%s needs a number above 0" % option)
        if most is not None and number > most:
            raise _BadValue("%s needs at most %d seconds, the longest this system waits" % (option, most))
        return number
    return check_number


def _seed(value):
    try:
        seconds = int(value)
    except ValueError:
        raise _BadValue("--seed needs a whole number of seconds, not %r" % shown(value))
    if not 0 <= seconds < 1 << 33:
        raise _BadValue("--seed needs seconds from 0 to %d" % ((1 << 33) - 1))
    return seconds


def _window_count(value):
    if not value.isdigit() or int(value) < 1:
        raise _BadValue("--windows needs a whole number of windows, 1 or more: %r" % shown(value))
    return int(value)


def _train_days(value):
    from . import windows
    if not value.isdigit() or not windows.MIN_TRAIN_DAYS <= int(value) <= windows.MAX_TRAIN_DAYS:
        raise _BadValue(
            "--train-days needs a whole number of days from %d (closecast's fewest training days before its 30 "
            "forecasts) to %d (with the 30, the %d days closecast reads): %r"
            % (windows.MIN_TRAIN_DAYS, windows.MAX_TRAIN_DAYS, windows.MAX_TRAIN_DAYS + windows.WINDOW_DAYS,
               shown(value)))
    return int(value)


def _table_args(opts, words):
    given = [o for o in ("report", "plot", "seed", "windows", "seeds", "train_days") if getattr(opts, o) is not None]
    if opts.convert:
        given.append("convert")
    if given:
        raise usage_error("table runs no program: --%s does not apply" % given[0].replace("_", "-"))
    if not words:
        raise usage_error("expected RESULT.json (%s)" % USAGE.split("\n")[2].strip())
    opts.table, opts.check_only, opts.inputs = True, False, words
    return opts


# The options: each one's attribute and checker (those that take a value),
# or attribute (those that take none).
_TAKES_VALUE = {
    "--report": ("report", _file_name("--report")),
    "--plot": ("plot", _file_name("--plot")),
    "--csv": ("csv", _file_name("--csv")),
    "--seed": ("seed", _seed),
    "--jobs": ("jobs", _positive(int, "--jobs")),
    "--timeout": ("timeout", _positive(float, "--timeout", MAX_TIMEOUT)),
    "--windows": ("windows", _window_count),
    "--train-days": ("train_days", _train_days),
    "--seeds": ("seeds", _positive(int, "--seeds")),
}
_FLAGS = {"-h": "help", "--help": "help", "--json": "json", "--convert": "convert"}
_NAMES = dict({option: option for option in list(_TAKES_VALUE) + list(_FLAGS)}, **{"-h": "-h/--help",
                                                                                    "--help": "-h/--help"})


def parse_args(argv):
    try:
        values, words = _parse_options(argv, _TAKES_VALUE, _FLAGS, _NAMES)
    except _BadValue as e:
        raise usage_error("%s (see --help)" % e)
    opts = Options(**dict({dest: None for dest, _ in _TAKES_VALUE.values()},
                          **{dest: False for dest in _FLAGS.values()}))
    opts.jobs, opts.timeout = DEFAULT_JOBS, DEFAULT_TIMEOUT
    opts.__dict__.update(values)
    if opts.help:
        return None
    opts.table = False
    if words and words[0] == "table":
        return _table_args(opts, words[1:])
    opts.check_only = bool(words) and words[0] == "check"
    if opts.check_only:
        words = words[1:]
    if words and words[0] in NOT_EVALUATED:
        raise usage_error("pricenets-eval evaluates %s; not %s: %s"
                          % (", ".join(PROGRAMS), words[0], NOT_EVALUATED[words[0]]))
    if len(words) < 2:
        raise usage_error("expected PROGRAM and INPUT (%s)" % USAGE.split("\n")[opts.check_only])
    if words[0] not in PROGRAMS:
        raise usage_error("unknown program %r: pricenets-eval evaluates %s"
                          % (shown(words[0]), ", ".join(PROGRAMS)))
    # An INPUT of - is standard input, as it is to convert: read once like
    # any pipe, and named /dev/stdin in what the command prints.
    opts.program, opts.inputs = words[0], ["/dev/stdin" if w == "-" else w for w in words[1:]]
    for option in ("report", "windows"):
        if getattr(opts, option) is not None and len(opts.inputs) > 1:
            raise usage_error("--%s takes one INPUT, not %d" % (option, len(opts.inputs)))
    if opts.check_only:
        given = [o for o in ("report", "plot", "csv", "seed", "windows", "seeds", "train_days") if
                 getattr(opts, o) is not None]
        if given:
            raise usage_error("check runs no program: --%s does not apply" % given[0].replace("_", "-"))
    if opts.report is not None and opts.seed is not None:
        raise usage_error("--seed runs the program; --report reads a saved run instead")
    if opts.windows is not None and opts.program != "closecast":
        raise usage_error("--windows is for closecast: %s forecasts no days" % opts.program)
    if opts.train_days is not None and opts.program != "closecast":
        raise usage_error("--train-days is for closecast: %s trains on every row it scores" % opts.program)
    if opts.train_days is not None and opts.report is not None:
        raise usage_error("--train-days runs closecast on the latest days; it takes no --report")
    if opts.windows is not None and opts.report is not None:
        raise usage_error("--windows runs closecast once per window; it takes no --report")
    if opts.seeds is not None and opts.seed is not None and opts.seed + opts.seeds > 1 << 33:
        raise usage_error("--seed %d --seeds %d runs past the last seed, %d" % (opts.seed, opts.seeds, (1 << 33) - 1))
    if opts.seeds is not None and opts.report is not None:
        raise usage_error("--seeds runs the program at each seed; --report reads a saved run instead")
    return opts


def main(argv, command_path):
    """Runs the command line argv (the command itself at command_path);
    returns the exit status."""
    if argv[:1] == ["convert"]:
        from . import convert
        return convert.main(argv[1:])
    return runs.command(functools.partial(parse_args, argv), help_text, command_path)
