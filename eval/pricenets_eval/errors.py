"""The one kind of failure the command reports (a line and a status), and
the signals that end it."""


class Failure(Exception):
    """Ends the command with one line on standard error and a status."""

    def __init__(self, message, status):
        super().__init__(message)
        self.status = status


class Interrupted(BaseException):
    """A signal that ends the command (SIGINT, SIGTERM or SIGHUP)."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def usage_error(message):
    return Failure(message, 2)


def shown(path):
    """A file name as it may be printed: bytes that are not valid in the
    locale (kept by Python as lone surrogates) and control characters as
    backslash escapes, everything else as it is."""
    out = []
    for c in path:
        code = ord(c)
        if 0xDC80 <= code <= 0xDCFF:
            out.append("\\x%02x" % (code - 0xDC00))
        elif c == "\\":
            out.append("\\\\")
        elif not c.isprintable():
            out.append(c.encode("unicode_escape").decode("ascii"))
        else:
            out.append(c)
    return "".join(out)
