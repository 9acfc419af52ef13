"""Files the command writes for the user (the picture, the CSV table).

A name that is a regular file, a symbolic link or nothing yet gets a new file
written in its directory and renamed over it once whole: a symbolic link
there is replaced, never followed, and on any failure the old file stays and
nothing partial is left. A character device or a FIFO is written into by
opening it (never created, never renamed over: it stays what it is), and so
is a name under /dev or /proc, whose links (/dev/stdout, /dev/fd/N) are the
process's own streams and are followed, never replaced. `-`, or a name
that is the command's standard output, means standard output. Anything else (a directory, a block
device, a socket) is refused, as is a name whose directory cannot be written
or that is too long: all of it before any run.
"""
import errno
import os
import stat

from .errors import shown, usage_error
from .records import record

STANDARD_OUTPUT = "-"
# Names here are the system's: their links are followed, never replaced.
SYSTEM_PLACES = ("/dev/", "/proc/")

REPLACE, OPEN, STDOUT = "replace", "open", "stdout"


@record
class Target:
    path: str
    how: str  # REPLACE, OPEN or STDOUT
    same: frozenset  # what identifies the file: (device, inode) pairs, or its resolved name if none yet

    def clashes(self, other):
        return bool(self.same & other.same)


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _absolute(path):
    if os.path.isabs(path):
        return os.path.normpath(path)
    try:
        return os.path.join(os.getcwd(), path)
    except OSError:
        return path


def _identity(info):
    return (info.st_dev, info.st_ino)


def identities(path):
    """What makes another name the same file as path: the (device, inode)
    of path itself and of what it links to; for a name that is nothing yet,
    its resolved name. A character device (a terminal, /dev/null) may well
    be both read and written: it has none."""
    same = set()
    found = False
    for look in (os.lstat, os.stat):
        try:
            info = look(path)
        except OSError:
            continue
        found = True
        if not stat.S_ISCHR(info.st_mode):
            same.add(_identity(info))
    if not found:
        try:
            same.add(os.path.realpath(path))
        except OSError:
            same.add(_absolute(path))
    return frozenset(same)


def _kind(info):
    for test, word in ((stat.S_ISDIR, "a directory"), (stat.S_ISBLK, "a block device"),
                       (stat.S_ISSOCK, "a socket")):
        if test(info.st_mode):
            return word
    return "not a file pricenets-eval writes"


def _standard_output():
    try:
        return _identity(os.fstat(1))
    except OSError:
        return None


def target(path):
    """How path is written (a Target); a name that cannot be written is
    refused with status 2."""
    if path == STANDARD_OUTPUT:
        return Target(path, STDOUT, frozenset())
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        info = None
    except OSError as e:
        raise usage_error("cannot write to %s: %s" % (shown(path), e.strerror or e))
    system_link = info is not None and stat.S_ISLNK(info.st_mode) and _absolute(path).startswith(SYSTEM_PLACES)
    if system_link:
        try:
            info = os.stat(path)
        except OSError as e:
            raise usage_error("cannot write to %s: %s" % (shown(path), e.strerror or e))
    if info is not None and _identity(info) == _standard_output():
        return Target(path, STDOUT, frozenset())
    if system_link and stat.S_ISREG(info.st_mode):
        raise usage_error("cannot write to %s: a link of the system's to a file; name the file itself"
                          % shown(path))
    if info is not None and not stat.S_ISREG(info.st_mode) and not stat.S_ISLNK(info.st_mode):
        if not (stat.S_ISCHR(info.st_mode) or stat.S_ISFIFO(info.st_mode)):
            raise usage_error("cannot write to %s: it is %s" % (shown(path), _kind(info)))
        if not os.access(path, os.W_OK):
            raise usage_error("cannot write to %s: Permission denied" % shown(path))
        return Target(path, OPEN, identities(path))
    folder = os.path.dirname(path) or "."
    if not os.path.isdir(folder) or not os.access(folder, os.W_OK):
        raise usage_error("cannot write to %s: %s" % (shown(path), "its directory cannot be written"
                                                      if os.path.isdir(folder) else "no such directory"))
    return Target(path, REPLACE, identities(path))


def check_target(path):
    """Refuses, before any run, a name that cannot be written; returns its
    Target."""
    return target(path)


def replace_whole(path, data):
    """Writes data to a new file beside path, then renames it over path. Any
    failure leaves path as it was and removes the new file."""
    folder = os.path.dirname(path) or "."
    partial = None
    try:
        import tempfile  # (only here: it would add to every start)
        fd, partial = tempfile.mkstemp(prefix=".pricenets-eval-", suffix=".part", dir=folder)
        with os.fdopen(fd, "wb") as fh:
            fh.write(data)
            fh.flush()
            os.fsync(fh.fileno())
        os.chmod(partial, 0o666 & ~_umask())
        os.replace(partial, path)
        partial = None
    except OSError as e:
        raise usage_error("cannot write %s: %s" % (shown(path), e.strerror or e))
    finally:
        if partial is not None:
            try:
                os.unlink(partial)
            except OSError:
                pass


def write_into(path, data):
    """Writes data into the device or FIFO at path, which is opened, never
    created: a FIFO must have its reader already."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        if e.errno == errno.ENXIO:
            raise usage_error("cannot write %s: nothing reads the FIFO" % shown(path))
        raise usage_error("cannot write %s: %s" % (shown(path), e.strerror or e))
    try:
        os.set_blocking(fd, True)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    except OSError as e:
        raise usage_error("cannot write %s: %s" % (shown(path), e.strerror or e))
    finally:
        os.close(fd)


def put(path, data, to_stdout):
    """Writes data (bytes) to path as its Target says, taken again now (so
    that what the name has become meanwhile is never replaced wrongly):
    standard output by to_stdout(data)."""
    where = target(path)
    if where.how == STDOUT:
        to_stdout(data)
    elif where.how == OPEN:
        write_into(path, data)
    else:
        replace_whole(path, data)
