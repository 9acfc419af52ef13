"""What reading the programs' reports shares: the patterns of their numbers,
the size no report reaches, and the checks that a report is one report and
belongs to the file given."""
import math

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
    import re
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


# Half a unit of the last of the six decimals the programs print with %f,
# and a little more for the decimal-to-binary conversion.
HALF_UNIT = 0.5e-6 * (1 + 1e-9)


def check_metrics(mse, rmse, mae, program):
    """Refuses error metrics that no run can print: one below 0 (which
    would make a skill score above 1), or an RMSE whose square lies outside
    what the printed MSE can round from. Figures not finite are left to
    the verdict (diverged)."""
    figures = (("MSE", mse), ("RMSE", rmse), ("MAE", mae))
    if not all(math.isfinite(v) for _, v in figures):
        return
    for name, value in figures:
        if value < 0:
            raise usage_error("not a consistent %s report: its %s is below 0 (%s)" % (program, name, value))
    low, high = max(rmse - HALF_UNIT, 0.0), rmse + HALF_UNIT
    slack = 1e-12 * max(mse, 1.0)
    if low * low > mse + HALF_UNIT + slack or high * high < mse - HALF_UNIT - slack:
        raise usage_error("not a consistent %s report: its RMSE %.6f squared is %.6f, far from its MSE %.6f"
                          % (program, rmse, rmse * rmse, mse))
