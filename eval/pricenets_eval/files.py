"""Files the command writes for the user (the picture, the CSV table): each
is written to a new file in the target's directory and renamed over the
target once whole, so a symbolic link there is replaced, never followed, and
on any failure the old file stays and nothing partial is left."""
import os
import tempfile

from .errors import shown, usage_error


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def check_target(path):
    """Refuses, before any run, a name that cannot be written."""
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path) or not os.path.isdir(folder) or not os.access(folder, os.W_OK):
        raise usage_error("cannot write to %s" % shown(path))


def replace_whole(target, write):
    """Calls write(binary file) on a new file beside target, then renames it
    over target. Any failure of write (a Failure too) leaves target as it
    was and removes the new file."""
    folder = os.path.dirname(os.path.abspath(target))
    partial = None
    try:
        fd, partial = tempfile.mkstemp(prefix=".pricenets-eval-", suffix=".part", dir=folder)
        with os.fdopen(fd, "wb") as fh:
            write(fh, partial)
            fh.flush()
            os.fsync(fh.fileno())
        os.chmod(partial, 0o666 & ~_umask())
        os.replace(partial, target)
        partial = None
    except OSError as e:
        raise usage_error("cannot write %s: %s" % (shown(target), e.strerror or e))
    finally:
        if partial is not None:
            try:
                os.unlink(partial)
            except OSError:
                pass
