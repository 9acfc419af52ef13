"""The inputs as the command reads them: every input (a file, a pipe, a
FIFO or a device) is read once, bounded, into a private copy, and the check,
the baselines and the program all read that copy, whatever becomes of the
input meanwhile; each is checked by the program's own reading rules before
any run; and a report saved from an earlier run is read the same way in
place of one."""
import os
import stat
import threading

from . import reading
from .errors import Failure, shown, usage_error
from .records import record
from .reports import MAX_REPORT_BYTES

# What is read of an input at once as it is copied.
COPY_PIECE = 1 << 20
# The most read of one input into its private copy.
MAX_STREAM_BYTES = 1 << 30


@record
class Input:
    path: str  # as given
    local: str  # the private copy, which is checked and handed to the program
    shown: str  # as printed
    check: object = None  # its check.Check, once read
    converted: str = None  # --convert: the layout it was converted from


class _Unreadable(Exception):
    """The input itself could not be opened or read (not its copy)."""


def _copy_lines(path, dest, limit, too_long, src=None):
    """path (or src, a file opened from it) copied to dest in large pieces:
    at most limit bytes (else too_long), and no line longer than the
    programs read."""
    if src is None:
        try:
            src = open(path, "rb")
        except OSError as e:
            raise _Unreadable(e)
    with src, open(dest, "wb") as out:
        total = 0
        tail = 0  # the bytes of the line not yet ended
        while True:
            try:
                piece = src.read(COPY_PIECE)
            except OSError as e:
                raise _Unreadable(e)
            if not piece:
                break
            total += len(piece)
            if total > limit:
                raise usage_error(too_long)
            # A line within a piece is far shorter than the longest the
            # programs read: only one begun before it can be longer.
            first = piece.find(b"\n")
            longest = tail + (len(piece) if first < 0 else first)
            tail = longest if first < 0 else len(piece) - piece.rfind(b"\n") - 1
            if longest > reading.MAX_LINE_BYTES or tail > reading.MAX_LINE_BYTES:
                raise usage_error(reading.LONG_LINE % "a line")
            out.write(piece)


def local_copy(path, dest, timeout, limit=MAX_STREAM_BYTES, too_long=None):
    """Reads path once, at most limit bytes, into dest, in a thread (a FIFO
    without a writer would block its open for ever): past `timeout` seconds
    the command gives up. too_long: what is said of a longer input."""
    too_long = too_long or "more than %d bytes, more than pricenets-eval reads of one input" % limit
    outcome = {}
    # A regular file is read here: its reading cannot block (opened so that
    # it cannot either, were it replaced by a FIFO since it was looked at).
    regular = _open_regular(path)

    def copy():
        try:
            _copy_lines(path, dest, limit, too_long, regular)
        except Failure as f:
            outcome["failure"] = usage_error("%s: %s" % (shown(path), f))
        except _Unreadable as u:
            e = u.args[0]
            outcome["failure"] = usage_error("%s: is a directory, not a file" % shown(path)
                                             if isinstance(e, IsADirectoryError) else
                                             "cannot read %s: %s" % (shown(path), e.strerror or e))
        except OSError as e:
            outcome["failure"] = usage_error("cannot copy %s into %s: %s" % (shown(path), shown(dest),
                                                                               e.strerror or e))
        except Exception as e:  # noqa: B902  (reported by the main thread)
            outcome["failure"] = usage_error("cannot read %s: %s" % (shown(path), e))

    if regular is not None:
        copy()
    else:
        _copy_in_thread(copy, path, timeout)
    if "failure" in outcome:
        raise outcome["failure"]


def _copy_in_thread(copy, path, timeout):
    """copy() in a thread of its own, given up past timeout seconds."""
    worker = threading.Thread(target=copy, daemon=True)
    try:
        worker.start()
    except RuntimeError:
        # No thread to be had (a process limit): a regular file (one that
        # could not be opened, whose error copy() reports) is read here;
        # anything else is refused.
        if not _is_regular(path):
            raise usage_error("cannot read %s: no thread to read it in (a process limit?)" % shown(path))
        copy()
        return
    worker.join(timeout)
    if worker.is_alive():
        raise usage_error("%s gave no end of file within %g seconds (see --timeout)" % (shown(path), timeout))


def _open_regular(path):
    """path opened for reading when it is a regular file, else None."""
    if not _is_regular(path):
        return None
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None  # reported as the copy's reading reports it
    try:
        if stat.S_ISREG(os.fstat(fd).st_mode):
            return open(fd, "rb")
    except OSError:
        pass
    os.close(fd)
    return None


def _is_regular(path):
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def open_input(path, workdir, number, timeout):
    """The input read once into the private directory: its copy is all the
    command and the program ever read of it."""
    try:
        info = os.stat(path)
    except OSError as e:
        raise usage_error("cannot read %s: %s" % (shown(path), e.strerror or e))
    if stat.S_ISDIR(info.st_mode):
        raise usage_error("%s: is a directory, not a file" % shown(path))
    copy = os.path.join(workdir, "input-%d" % number)
    local_copy(path, copy, timeout)
    return Input(path, copy, shown(path))


def convert_input(program, item, workdir, number):
    """--convert: the input rewritten by convert in program's layout into
    the private directory and handed on from there (item.local); returns
    convert's notes, and item.converted says from what."""
    from . import convert  # only with --convert
    data = read_whole(item, "converts")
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
    from . import check  # (after one file's program has started: see runs.evaluate_all)
    try:
        with open(item.local, "rb") as fh:
            item.check = check.check_file(program, fh, item.shown)
    except Failure as f:
        raise usage_error("%s: %s" % (item.shown, f))
    except OSError as e:
        raise usage_error("cannot read %s: %s" % (item.shown, e.strerror or e))


def read_whole(item, purpose="cuts into windows"):
    """The bytes of an input's private copy, to be cut into windows (or
    converted: purpose, as the refusal of a larger one says)."""
    try:
        with open(item.local, "rb") as fh:
            data = fh.read(MAX_STREAM_BYTES + 1)
    except OSError as e:
        raise usage_error("cannot read %s: %s" % (item.shown, e.strerror or e))
    if len(data) > MAX_STREAM_BYTES:
        raise usage_error("%s: more than %d bytes, more than pricenets-eval %s"
                          % (item.shown, MAX_STREAM_BYTES, purpose))
    return data


def read_report(path, workdir, timeout):
    """A report saved from an earlier run, read once like an input (a FIFO
    or a pipe too, bounded and timed)."""
    copy = os.path.join(workdir, "report")
    local_copy(path, copy, timeout, MAX_REPORT_BYTES, "larger than any report the programs print")
    with open(copy, "rb") as fh:
        return fh.read().decode("latin-1")
