"""What reading the programs' reports shares: the patterns of their numbers,
the size no report reaches, and the checks that a report is one report and
belongs to the file given."""
import re

from .errors import usage_error

# A number as the programs print it with %f, %.3f or %.4f (nan and inf too).
NUM = r"([-+]?(?:nan|inf|[0-9]+(?:\.[0-9]*)?))"
# A count: more digits than any count the programs print is no report.
COUNT = r"([0-9]{1,9})"
# No report the programs print comes near this size.
MAX_REPORT_BYTES = 1 << 20


def one_report(text, pattern, program):
    """Refuses a text holding more than one of a program's reports (their
    first lines, matched by pattern, counted)."""
    if len(re.findall(pattern, text, re.M)) > 1:
        raise usage_error("not one %s report: the text holds more than one" % program)


def check_report_matches(printed, values, fmt, input_path, what):
    for text, v in zip(printed, values):
        if fmt % v != text:
            raise usage_error("the report does not belong to %s: its %s %s differs from the file's %s"
                              % (input_path, what, text, fmt % v))


def check_row_count(n, rows, input_path, unit="rows"):
    if len(rows) != n:
        raise usage_error("the report does not belong to %s: it has %d %s, the file %d"
                          % (input_path, n, unit, len(rows)))
