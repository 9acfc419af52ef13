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
import shutil

from . import files, runner
from .errors import Failure, shown, usage_error

PLOT_WIDTH, PLOT_HEIGHT = 1200, 800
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
    gnuplot = shutil.which("gnuplot")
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


def draw(script, args, png_path, workdir, timeout):
    """Runs gnuplot on the script (a file in the private workdir) with the
    texts as arguments, its PNG put in place at png_path when whole."""
    gnuplot = find_gnuplot(png_path)
    script_path = os.path.join(workdir, "plot.gp")
    err_path = os.path.join(workdir, "gnuplot.err")
    with open(script_path, "w", encoding="utf-8") as fh:
        fh.write(script)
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
