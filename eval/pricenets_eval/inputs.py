"""The inputs as the command reads them: a file is read where it is; a pipe,
a FIFO or a device is read once into a private copy (1 GiB at most); each is
checked by the program's own reading rules before any run; and a report
saved from an earlier run is read in place of one."""
import os
import stat
import threading
from dataclasses import dataclass

from . import check, reading
from .errors import Failure, shown, usage_error
from .reports import MAX_REPORT_BYTES

# The most read from a pipe, a FIFO or a device into the private copy.
MAX_STREAM_BYTES = 1 << 30


@dataclass
class Input:
    path: str  # as given
    local: str  # where it is read and handed to the program from
    shown: str  # as printed
    check: object = None  # its check.Check, once read
    converted: str = None  # --convert: the layout it was converted from


def local_copy(path, dest, timeout):
    """A pipe, a FIFO or a device is read once, into dest, in a thread (a
    FIFO without a writer would block its open for ever): past `timeout`
    seconds the command gives up."""
    outcome = {}

    def copy():
        try:
            with open(path, "rb") as src, open(dest, "wb") as out:
                total = 0
                while True:
                    line = src.readline(reading.MAX_LINE_BYTES + 1)
                    if not line:
                        break
                    reading.bound_line(line, None)
                    total += len(line)
                    if total > MAX_STREAM_BYTES:
                        raise usage_error("more than %d bytes, more than pricenets-eval reads from a pipe"
                                          % MAX_STREAM_BYTES)
                    out.write(line)
        except Failure as f:
            outcome["failure"] = usage_error("%s: %s" % (shown(path), f))
        except OSError as e:
            outcome["failure"] = usage_error("cannot copy %s into %s: %s" % (shown(path), shown(dest),
                                                                               e.strerror or e))
        except Exception as e:  # noqa: B902  (reported by the main thread)
            outcome["failure"] = usage_error("cannot read %s: %s" % (shown(path), e))

    worker = threading.Thread(target=copy, daemon=True)
    worker.start()
    worker.join(timeout)
    if worker.is_alive():
        raise usage_error("%s gave no end of file within %g seconds (see --timeout)" % (shown(path), timeout))
    if "failure" in outcome:
        raise outcome["failure"]


def open_input(path, workdir, number, timeout):
    try:
        info = os.stat(path)
    except OSError as e:
        raise usage_error("cannot read %s: %s" % (shown(path), e.strerror or e))
    if stat.S_ISDIR(info.st_mode):
        raise usage_error("%s: is a directory, not a file" % shown(path))
    # A name under /dev or /proc (/dev/stdin, /dev/fd/63) may mean another
    # file to the program, whose descriptors are not this command's: such an
    # input is copied like a pipe.
    by_descriptor = os.path.abspath(path).startswith(("/dev/", "/proc/"))
    if stat.S_ISREG(info.st_mode) and not by_descriptor:
        if not os.access(path, os.R_OK):
            raise usage_error("cannot read %s: Permission denied" % shown(path))
        return Input(path, path, shown(path))
    copy = os.path.join(workdir, "input-%d" % number)
    local_copy(path, copy, timeout)
    return Input(path, copy, shown(path))


def convert_input(program, item, workdir, number):
    """--convert: the input rewritten by convert in program's layout into
    the private directory and handed on from there (item.local); returns
    convert's notes, and item.converted says from what."""
    from . import convert  # only with --convert
    try:
        with open(item.local, "rb") as fh:
            data = fh.read(MAX_STREAM_BYTES + 1)
    except OSError as e:
        raise usage_error("cannot read %s: %s" % (item.shown, e.strerror or e))
    if len(data) > MAX_STREAM_BYTES:
        raise usage_error("%s: more than %d bytes, more than pricenets-eval converts" % (item.shown, MAX_STREAM_BYTES))
    try:
        out, notes = convert.convert(program, data)
    except convert.Refused as r:
        raise Failure("cannot convert %s for %s: %s" % (item.shown, program, r), r.status)
    dest = os.path.join(workdir, "converted-%d" % number)
    try:
        with open(dest, "wb") as fh:
            fh.write(out)
    except OSError as e:
        raise Failure("cannot write into %s: %s" % (shown(workdir), e.strerror or e), 2)
    item.local = dest
    if any(n.startswith("already in ") for n in notes):
        return notes  # the same rows as given
    header = [n.split(": ", 1)[1] for n in notes if n.startswith("header ") and ": " in n]
    item.converted = "%s (%s)" % (header[0] if header else "lines with no header", notes[0])
    return notes


def check_input(program, item):
    try:
        with open(item.local, "rb") as fh:
            item.check = check.check_file(program, fh, item.shown)
    except Failure as f:
        raise usage_error("%s: %s" % (item.shown, f))
    except OSError as e:
        raise usage_error("cannot read %s: %s" % (item.shown, e.strerror or e))


def read_whole(item):
    """The bytes of a checked input, to be cut into windows."""
    try:
        with open(item.local, "rb") as fh:
            data = fh.read(MAX_STREAM_BYTES + 1)
    except OSError as e:
        raise usage_error("cannot read %s: %s" % (item.shown, e.strerror or e))
    if len(data) > MAX_STREAM_BYTES:
        raise usage_error("%s: more than %d bytes, more than pricenets-eval cuts into windows"
                          % (item.shown, MAX_STREAM_BYTES))
    return data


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
