"""The pictures, drawn by gnuplot and put in place whole.

Texts taken from the user's files (titles with file names and dates) reach
gnuplot only as ARG1.. string variables of `gnuplot -c`, never as script
text, and the PNG comes back on gnuplot's standard output: no name or date
can change the script, and the output path never reaches gnuplot at all.
The PNG goes to a new file in the target's directory, renamed over the
target once whole: a symbolic link there is replaced, never followed, and a
failed drawing leaves the old file as it was.
"""
import math
import os
import shutil

from . import files, runner
from .errors import Failure, shown, usage_error

PLOT_WIDTH, PLOT_HEIGHT = 1200, 800
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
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


def check_target(path):
    """Refuses, before any run, a plot name that cannot be written."""
    if not path.lower().endswith(".png"):
        raise usage_error("the plot file name must end in .png: %s" % shown(path))
    files.check_target(path)


def draw(script, args, png_path, workdir, timeout):
    """Runs gnuplot on the script (a file in the private workdir) with the
    texts as arguments, its PNG put in place at png_path when whole."""
    gnuplot = find_gnuplot(png_path)
    script_path = os.path.join(workdir, "plot.gp")
    err_path = os.path.join(workdir, "gnuplot.err")
    with open(script_path, "w", encoding="utf-8") as fh:
        fh.write(script)

    def write(out, partial):
        with open(err_path, "wb") as err:
            # -d: no initialisation file of the user's can redirect the output.
            status = runner.run_child([gnuplot, "-d", "-c", script_path] + [printable(a) for a in args],
                                      stdout=out, stderr=err, timeout=timeout, what="gnuplot")
        with open(partial, "rb") as fh:
            head = fh.read(len(PNG_SIGNATURE))
        if status != 0 or head != PNG_SIGNATURE:
            detail = runner.read_bounded(err_path).decode("utf-8", "replace").strip().splitlines()
            raise Failure("gnuplot could not draw %s%s" % (shown(png_path), ": " + detail[-1] if detail else ""), 1)

    files.replace_whole(png_path, write)
