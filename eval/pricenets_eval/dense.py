"""What densetech and densebase share as programs: the one file name they
read, the rows they are scored on, the first line of their reports, and
that a failing status of theirs is never only a diverged training."""
import math

from .errors import usage_error
from .reports import COUNT, NUM, one_report

# The file the dense programs read, in their working directory: the input
# is copied there under this name.
INPUT_NAME = "3_month_testing_data.csv"
NAN_LINE = None  # they say nothing on standard error when training diverges
# The first line of their reports.
LOADED = r"^Loaded %s samples from CSV\.$" % COUNT
# Their training log, every 100 epochs.
LOSS_LINE = r"^Epoch %s, Loss = %s$" % (COUNT, NUM)


def diverged_run(out, err):
    """Whether a run that ended with a failing status only diverged, its
    report still to be read: never (a diverged dense run's figures say
    so)."""
    return False


def from_scan(scan):
    """What evaluate() takes of the input as read: its rows, (Open, High,
    Low, Close, Volume) each."""
    return scan.rows


def loaded_count(text, program):
    """The row count of a dense program's report, from its one 'Loaded'
    line."""
    import re
    one_report(text, LOADED, program)
    m = re.search(LOADED, text, re.M)
    if not m:
        raise usage_error("not a %s report: no 'Loaded N samples from CSV.' line" % program)
    return int(m.group(1))


def unfinite_loss(text):
    """The first line of the training log whose loss is not finite (nan or
    inf: the training diverged, whatever the figures after it), or None."""
    import re
    for m in re.finditer(LOSS_LINE, text, re.M):
        if not math.isfinite(float(m.group(2))):
            return m.group(0)
    return None


def diverged_words(program, what, loss_line):
    """What a diverged dense report is said to have printed."""
    if loss_line is not None:
        return "%s's training loss is not finite (%s)" % (program, loss_line)
    return "%s printed %s that are not finite" % (program, what)
