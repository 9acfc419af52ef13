"""The pictures, drawn by gnuplot and put in place whole.

Texts taken from the user's files (titles with file names and dates) reach
gnuplot only as ARG1.. string variables of `gnuplot -c`, never as script
text, and the PNG comes back on gnuplot's standard output, into the private
directory: no name or date can change the script, and the output path never
reaches gnuplot at all. A whole PNG is then put in place as files.put does
(a symbolic link replaced, never followed; a device or FIFO written into); a
failed drawing leaves the old file as it was.
"""
import math
import os

from . import files, runner
from .errors import Failure, shown, usage_error

PLOT_WIDTH, PLOT_HEIGHT = 1200, 800
# The lowest skill the picture of many files' skill shows (an MSE three
# times the best baseline's).
SKILL_FLOOR = -2.0
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# Far more than any picture of PLOT_WIDTH by PLOT_HEIGHT.
MAX_PNG_BYTES = 64 << 20
# Up to this many rows or days, the x axis has a tic at each.
TIC_EACH_UP_TO = 20

HEAD = """\
set terminal pngcairo size %d,%d noenhanced font 'DejaVu Sans,11'
set output
set encoding utf8
set grid
set key at screen 0.995, graph 1 right top vertical Left reverse box
set lmargin at screen 0.07
set rmargin at screen 0.69
set autoscale xfix
set offsets graph 0.02, graph 0.02, 0, 0
""" % (PLOT_WIDTH, PLOT_HEIGHT)


def datablock(name, columns):
    lines = ["$%s << EOD" % name]
    for values in zip(*columns):
        # Not-finite values are left out of the picture.
        lines.append(" ".join(repr(v) if not isinstance(v, float) or math.isfinite(v) else "nan" for v in values))
    lines.append("EOD")
    return "\n".join(lines) + "\n"


def tics_for(n):
    """The x tics of a picture of n rows or days: one at each for a few."""
    return "set xtics 1\n" if n <= TIC_EACH_UP_TO else ""


def printable(text):
    return "".join(c if c.isprintable() else "?" for c in text)


def find_gnuplot(png_path):
    gnuplot = runner.which("gnuplot")
    if gnuplot is None:
        raise Failure("cannot draw %s: gnuplot is not installed (Debian package gnuplot-nox)" % shown(png_path), 1)
    return gnuplot


def _not_stdout(path):
    return usage_error("cannot draw %s: it is standard output, where the report goes" % shown(path))


def check_target(path):
    """Refuses, before any run, a plot name that cannot be written; returns
    its files.Target."""
    if not path.lower().endswith(".png"):
        raise usage_error("the plot file name must end in .png: %s" % shown(path))
    where = files.check_target(path)
    if where.how == files.STDOUT:
        raise _not_stdout(path)
    return where


def skill_chart(names, spans, title, subtitle):
    """The script, texts and data of the picture of many files' skill: a
    row per file (names, as shown), its skill a point on a range, spans
    (middle, lowest, highest) each, with one run the three the same;
    against the line at 0, above which the model beats the best baseline.
    The names reach gnuplot as data, in a file of their own (the last of
    the texts), never as script text."""
    n = len(names)
    height = max(PLOT_HEIGHT, 160 + 18 * n)
    # The line at 0 always in the picture, with a little room either side.
    left = min([0.0] + [s[1] for s in spans])
    right = max([0.0] + [s[2] for s in spans])
    # A diverging run's skill can be -1e30: the axis stops at SKILL_FLOOR,
    # so that the others stay apart, and says so.
    xlabel = "skill = 1 - MSE(model) / MSE(best baseline)"
    if left < SKILL_FLOOR:
        left = SKILL_FLOOR
        xlabel += "; the axis stops at %g: lower skills run off its left edge" % SKILL_FLOOR
    pad = 0.05 * (right - left) or 0.1
    lines = []
    for k, (name, (mid, low, high)) in enumerate(zip(names, spans)):
        # A row of numbers, then the name quoted (without quotes of its own).
        label = printable(name).replace('"', "'")
        if len(label) > 48:
            label = "..." + label[-45:]
        lines.append('%d %r %r %r %d "%s"\n' % (n - 1 - k, mid, low, high, 1 if mid > 0 else 0, label))
    script = """\
set terminal pngcairo size %d,%d noenhanced font 'DejaVu Sans,11'
set output
set encoding utf8
set grid xtics
set lmargin at screen 0.32
set rmargin at screen 0.96
set yrange [-1:%d]
set ytics scale 0
set offsets graph 0.05, graph 0.05, 0, 0
set arrow from 0, graph 0 to 0, graph 1 nohead lw 1.5 lc rgb '#444444'
set key below
set xrange [%r:%r]
set title ARG1 . "\\n" . ARG2
set xlabel ARG3
plot ARG4 using ($5 > 0 ? $2 : NaN):1:3:4:yticlabels(6) with xerrorbars pt 7 ps 1.1 lw 1.5 lc rgb '#2ca02c' \\
       title 'skill above 0', \\
     ARG4 using ($5 > 0 ? NaN : $2):1:3:4 with xerrorbars pt 7 ps 1.1 lw 1.5 lc rgb '#d62728' title 'skill 0 or below'
""" % (PLOT_WIDTH, height, n, left - pad, right + pad)
    return script, [title, subtitle, xlabel], "".join(lines)


def draw(script, args, png_path, workdir, timeout, table=None):
    """Runs gnuplot on the script (a file in the private workdir) with the
    texts as arguments, its PNG put in place at png_path when whole; table,
    if given, the text of a data file in workdir whose path follows the
    texts."""
    gnuplot = find_gnuplot(png_path)
    script_path = os.path.join(workdir, "plot.gp")
    err_path = os.path.join(workdir, "gnuplot.err")
    with open(script_path, "w", encoding="utf-8") as fh:
        fh.write(script)
    if table is not None:
        data_path = os.path.join(workdir, "plot.dat")
        with open(data_path, "w", encoding="utf-8") as fh:
            fh.write(table)
        args = list(args) + [data_path]
    png = os.path.join(workdir, "plot.png")
    with open(png, "wb") as out, open(err_path, "wb") as err:
        # -d: no initialisation file of the user's can redirect the output.
        status = runner.run_child([gnuplot, "-d", "-c", script_path] + [printable(a) for a in args],
                                  stdout=out, stderr=err, timeout=timeout, what="gnuplot")
    data = runner.read_bounded(png, MAX_PNG_BYTES)
    if status != 0 or not data.startswith(PNG_SIGNATURE) or len(data) > MAX_PNG_BYTES:
        detail = runner.read_bounded(err_path).decode("utf-8", "replace").strip().splitlines()
        raise Failure("gnuplot could not draw %s%s" % (shown(png_path), ": " + detail[-1] if detail else ""), 1)

    def refuse(_):
        raise _not_stdout(png_path)
    files.put(png_path, data, refuse)
