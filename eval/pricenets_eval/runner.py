"""Finding the programs and running them, each in a private directory, with
a time limit; every child is ended when the command is interrupted."""
import errno
import os
import select
import signal
import struct
import sys
import threading
import time

from .errors import Failure, Interrupted, shown
from .reports import MAX_REPORT_BYTES

_children = set()
_children_lock = threading.Lock()
_stopping = threading.Event()

# Signals are taken in the main thread, whose handler raises Interrupted
# wherever that thread is. Between starting a child and recording it in
# _children that would leave the child running, unknown to end_children, so
# there (and around other such pairs) the handler only notes the signal
# (hold_signal), and the end of the stretch raises it.
_held = {"depth": 0, "signum": None}

# Called (from any thread) as each program's run ends: the progress line.
_run_ended = {"callback": None}
# Called (from the thread that started it) as each child started through the
# wrapper has started.
_started = {"callback": None}


def on_run_end(callback):
    """Calls callback() after every program run from now on (None: none)."""
    _run_ended["callback"] = callback


def on_start(callback):
    """Calls callback() after every child started through the wrapper from
    now on (None: none)."""
    _started["callback"] = callback


def hold_signal(signum):
    """For the signal handler: notes signum and returns True inside
    signals_held() in the main thread, else returns False."""
    if _held["depth"] == 0 or threading.current_thread() is not threading.main_thread():
        return False
    _held["signum"] = signum
    return True


class _SignalsHeld:
    def __enter__(self):
        self.main = threading.current_thread() is threading.main_thread()
        if self.main:
            _held["depth"] += 1

    def __exit__(self, *exc):
        if self.main:
            _held["depth"] -= 1
            signum = _held["signum"]
            if _held["depth"] == 0 and signum is not None:
                _held["signum"] = None
                raise Interrupted(signum)
        return False


def signals_held():
    """A stretch of the main thread that a signal does not interrupt (a
    with statement's); a signal taken during it is raised at its end.
    Elsewhere, no effect."""
    return _SignalsHeld()


def program_places(name, here):
    """Where `name` may be, for this command living in directory `here`:
    beside it (installed, e.g. /usr/bin), in the build tree when this is the
    build tree's copy (build/release/eval/pricenets-eval), and in the
    release build of a checkout when this is the source (eval/)."""
    return [
        here,
        os.path.join(os.path.dirname(here), name),
        os.path.join(os.path.dirname(here), "build", "release", name),
    ]


def which(name, path=None):
    """The executable file `name` names: itself when it holds a slash, else
    the first along path (by default PATH's directories); None if none."""
    if os.sep in name:
        candidates = [name]
    else:
        folders = (os.environ.get("PATH", os.defpath) if path is None else path).split(os.pathsep)
        candidates = [os.path.join(folder, name) for folder in folders]
    for candidate in candidates:
        if os.access(candidate, os.X_OK) and not os.path.isdir(candidate):
            return candidate
    return None


def find_program(name, command_path):
    places = []
    for path in (os.path.abspath(command_path), os.path.realpath(command_path)):
        for folder in program_places(name, os.path.dirname(path)):
            if folder not in places:
                places.append(folder)
    found = which(name, path=os.pathsep.join(places))
    if found is None:
        raise Failure("cannot find %s (looked for %s); build the suite first"
                      % (name, ", ".join(shown(os.path.join(p, name)) for p in places)), 1)
    return found


# A child asked to end (SIGTERM) has this long before it is killed.
GRACE = 0.5
# What libfaketime keeps in /dev/shm for the process it starts in, named by
# its process id: removed at its normal end, left behind when it is killed
# (and when it executes another program).
FAKETIME_SHM = ("/dev/shm/faketime_shm_%d", "/dev/shm/sem.faketime_sem_%d")
# Every child ends with this command, even one killed by SIGKILL: it is
# started through pricenets-eval-launch (built and installed with the
# command), which asks the kernel to kill it when its parent ends, ends at
# once should the parent have ended before that (its parent is then another
# process), gives it LD_PRELOAD only as it executes the program itself, so
# that no libfaketime is loaded into it (it would leave its files in
# /dev/shm), changes into the program's directory and executes the
# program. Where the launcher is missing, setpriv (util-linux) and sh do the
# same in two execs, and without setpriv sh alone (then a child killed with
# this command's SIGKILL outlives it). The program keeps its process id and
# its process group. (The kernel's signal comes when the thread that
# started the child ends: each child is started and waited for by one
# thread, which outlives it.)
LAUNCHER = "pricenets-eval-launch"
_WRAPPER_SCRIPT = ('test "$PPID" = "$1" || exit 125; cd -P "$2" || exit 125; '
                   'case $3 in +*) LD_PRELOAD=${3#+}; export LD_PRELOAD;; esac; shift 3; exec "$@"')
_SH = "/bin/sh"
_wrapper = {}
# The start of the line each writes when it cannot execute the program.
_EXEC_FAILED = (LAUNCHER + ": cannot execute %s: ", "sh: 1: exec: %s: ")


def launcher_places(home):
    """Where pricenets-eval-launch may be, for the package pricenets_eval
    living in directory `home`: beside it (the build tree's eval/), in
    libexec/pricenets/ when installed (home is share/pricenets), and in the
    release build of a checkout when this is the source (eval/)."""
    return [
        home,
        os.path.join(os.path.dirname(os.path.dirname(home)), "libexec", "pricenets"),
        os.path.join(os.path.dirname(home), "build", "release", "eval"),
    ]


def find_launcher(home=None):
    """The launcher's path (an executable file), else None."""
    if home is None:
        home = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
    for folder in launcher_places(home):
        path = os.path.join(folder, LAUNCHER)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def _setpriv_and_sh():
    """setpriv's and sh's argv prefix, else [] (either missing, or a setpriv
    without --pdeathsig)."""
    setpriv = which("setpriv")
    try:
        # Older setpriv lacks --pdeathsig, whose name is in the binary.
        with open(setpriv or "", "rb") as fh:
            if b"pdeathsig" in fh.read(1 << 22) and os.access(_SH, os.X_OK):
                return [setpriv, "--pdeathsig", "KILL", "--", _SH, "-c", _WRAPPER_SCRIPT, "sh"]
    except OSError:
        pass
    return []


def wrapper():
    """The argv prefix that starts a child bound to this process: the
    launcher, else setpriv and sh, else sh alone, else [] (no way to start
    a program in a directory of its own)."""
    if "argv" not in _wrapper:
        launcher = find_launcher()
        argv = [launcher] if launcher is not None else _setpriv_and_sh()
        if not argv and os.access(_SH, os.X_OK):
            argv = [_SH, "-c", _WRAPPER_SCRIPT, "sh"]
        _wrapper["argv"] = argv
    return _wrapper["argv"]


def _wrapped(argv, env, cwd):
    """The argv and environment that start argv through the wrapper, in the
    directory cwd (None: this process's)."""
    prefix = wrapper()
    env = dict(os.environ if env is None else env)
    if not prefix:
        if cwd is not None:
            raise Failure("cannot run %s: neither %s nor %s is there to start it in a directory of its own"
                          % (shown(argv[0]), LAUNCHER, _SH), 1)
        return argv, env
    preload = env.pop("LD_PRELOAD", None)
    return prefix + [str(os.getpid()), "." if cwd is None else os.path.abspath(cwd),
                     "-" if preload is None else "+" + preload] + list(argv), env


class Child:
    """A started child: its process id, and once it is reaped its status
    (the signal's number negated for one a signal ended)."""

    def __init__(self, pid):
        self.pid = pid
        self.returncode = None
        self.lock = threading.Lock()
        self.pidfd = None  # a descriptor of the process, where the system gives one
        self.argv, self.wrapped = None, False  # what was asked for, and whether through the wrapper
        self.place = None  # the programs' places (limit_programs) it holds one of until it ends


def _watched(child):
    """The child with the descriptor its end is seen through (no thread, no
    polling), where the system gives one."""
    try:
        child.pidfd = os.pidfd_open(child.pid)
    except (AttributeError, OSError):
        child.pidfd = None
    return child


def _start(argv, stdout, stderr, env, place=None):
    """Starts argv[0] with argv in a new session, standard input from
    /dev/null, stdout and stderr (open files) as its standard output and
    error. Every other file of this process is closed in it (the
    interpreter opens them all close-on-exec). Through the launcher, while
    its server runs (serve_starts), the server starts the program itself.
    place: one of the programs' places (limit_programs) is taken for it; the
    server starts it once one is free, else this thread waits for one
    first."""
    starter = _starter["server"]
    if starter is not None and argv[0] == starter.launcher and len(argv) > 4:
        try:
            return starter.start(argv, stdout, stderr, env, place)
        except _StarterGone:
            _stop(starter)  # (and started here from now on)
        except OSError as e:
            # A system that will not make a child for another process's
            # sake, or keep count of them: started here from now on.
            if e.errno not in (errno.EINVAL, errno.EPERM, errno.ENOSYS):
                raise
            _stop(starter)
        if _stopping.is_set():
            raise Failure("interrupted", 1)
    if _kept["allowed"] is not None:
        _let_go()  # (a child takes its starter's processors)
    actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_DUP2, stdout.fileno(), 1),
               (os.POSIX_SPAWN_DUP2, stderr.fileno(), 2)]
    if place is not None:
        place.take()
    try:
        # SIGPIPE and SIGXFSZ, which the interpreter ignores, are the child's
        # to take as programs do.
        child = Child(os.posix_spawn(argv[0], argv, env, file_actions=actions, setsid=True,
                                     setsigdef=(signal.SIGPIPE, signal.SIGXFSZ)))
    except BaseException:
        if place is not None:
            place.release()
        raise
    child.place = place
    return child


class _StarterGone(Exception):
    """The launcher's server no longer answers."""


class _Ticket:
    """A request to the launcher's server, until its answer: the Child, an
    error number, or neither (the server gone)."""

    def __init__(self, place):
        self.answered = threading.Event()
        self.child = None
        self.error = None
        self.place = place  # the programs' places, one of which its program takes (None: none)


class _Starter:
    """pricenets-eval-launch --serve: it starts each program that goes
    through the launcher as this process's child, executing it at once,
    while this process goes on (os.posix_spawn holds the interpreter's lock
    until its child has executed, and the launcher then executes again).
    It keeps the programs' places itself: each program waiting for one is
    started as another ends, with no thread of this process's in between.
    A thread of its own reads the answers (see the launcher's source for
    their form) and records each child among this command's at once, so
    that end_children ends it whichever thread waits for it."""

    def __init__(self, launcher):
        self.launcher = launcher
        request_in, self.requests = os.pipe()
        self.answers, answer_out = os.pipe()
        try:
            actions = [(os.POSIX_SPAWN_DUP2, request_in, 0), (os.POSIX_SPAWN_DUP2, answer_out, 1),
                       (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
            env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
            self.pid = os.posix_spawn(launcher, [launcher, "--serve", str(os.getpid())], env,
                                      file_actions=actions, setsigdef=(signal.SIGPIPE, signal.SIGXFSZ))
        except BaseException:
            os.close(self.requests)
            os.close(self.answers)
            raise
        finally:
            os.close(request_in)
            os.close(answer_out)
        self.lock = threading.Lock()
        self.stopped = False  # (no more requests: their descriptor closed, its number free for other files)
        self.tickets, self.tag = {}, 0
        self.reader = None

    def listen(self):
        """Its answers read from now on (by a thread that keeps to the
        processors of the thread calling this)."""
        reader = threading.Thread(target=self._read_answers, daemon=True)
        try:
            reader.start()
        except RuntimeError:
            self.stop()
            raise OSError(errno.EAGAIN, "no thread for the launcher's answers")
        self.reader = reader

    def start(self, argv, stdout, stderr, env, place):
        """The Child of a launcher's argv (PARENT_PID DIRECTORY +PRELOAD|-
        PROGRAM ARGUMENT...): PROGRAM found as the launcher finds it. With
        the programs' places (place), started once one is free. OSError
        for one the server could not start, _StarterGone when there is no
        server to ask."""
        env = dict(env)
        env.pop("LD_PRELOAD", None)
        if argv[3].startswith("+"):
            env["LD_PRELOAD"] = argv[3][1:]
        program = argv[4] if os.sep in argv[4] else which(argv[4]) or argv[4]
        fields = [str(place.count if place is not None else 0), argv[2], stdout.name, stderr.name, program,
                  str(len(argv) - 4)] + argv[4:] + [str(len(env))] + ["%s=%s" % item for item in env.items()]
        data = b"".join(os.fsencode(f) + b"\0" for f in fields)
        ticket = _Ticket(place)
        with self.lock:
            if self.stopped:
                raise _StarterGone()
            self.tag = tag = (self.tag + 1) & 0xFFFFFFFF
            data = b"%d\0" % tag + data
            self.tickets[tag] = ticket
            try:
                _write_all(self.requests, struct.pack("<I", len(data)) + data)
            except OSError:
                self.tickets.pop(tag, None)
                raise _StarterGone()
        _wait_answered(ticket)
        if ticket.child is not None:
            return ticket.child
        if ticket.error is None or (ticket.error == errno.ECANCELED and not _stopping.is_set()):
            raise _StarterGone()
        if ticket.error == errno.ECANCELED:
            raise Failure("interrupted", 1)
        raise OSError(ticket.error, os.strerror(ticket.error))

    def _read_answers(self):
        try:
            while True:
                try:
                    answer = _read_exactly(self.answers, 8)
                except OSError:
                    break
                tag, pid = struct.unpack("<Ii", answer)
                with self.lock:
                    ticket = self.tickets.pop(tag, None)
                if ticket is None:
                    continue
                if pid > 0:
                    child = _watched(Child(pid))
                    with _children_lock:
                        stopping = _stopping.is_set()
                        if not stopping:
                            _children.add(child)
                    if stopping:
                        _end([child])  # (started as the command was being interrupted)
                        ticket.error = errno.ECANCELED
                    else:
                        if ticket.place is not None:
                            # Counted at once: a thread starting programs
                            # itself once the server is gone waits for it.
                            ticket.place.take_now()
                            child.place = ticket.place
                        ticket.child = child
                else:
                    ticket.error = -pid
                ticket.answered.set()
        finally:
            os.close(self.answers)
            with self.lock:
                self.stopped = True
                left, self.tickets = list(self.tickets.values()), {}
            for ticket in left:
                ticket.answered.set()

    def stop_asking(self):
        """No more requests: those waiting for a place are not started (the
        threads that asked for them are told so)."""
        with self.lock:
            self.stopped = True
            if self.requests is not None:
                os.close(self.requests)
                self.requests = None

    def stop(self):
        """Its input ended (so it ends) and it waited for, with the thread
        that reads its answers."""
        self.stop_asking()
        if self.reader is not None:
            self.reader.join(5)
        elif self.answers is not None:  # (never read: no thread was had for it)
            os.close(self.answers)
            self.answers = None
        deadline = time.monotonic() + 5
        while True:
            try:
                if os.waitpid(self.pid, os.WNOHANG)[0] or time.monotonic() > deadline:
                    return
            except ChildProcessError:
                return
            time.sleep(0.001)


def _wait_answered(ticket):
    """Waits for the server's answer; in the main thread, inside
    signals_held(), a signal taken meanwhile is raised at once (the answer,
    when it comes, records the child among those end_children ends)."""
    if threading.current_thread() is not threading.main_thread() or _held["depth"] == 0:
        ticket.answered.wait()
        return
    while not ticket.answered.wait(0.05):
        signum = _held["signum"]
        if signum is not None:
            _held["signum"] = None
            raise Interrupted(signum)


def _write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def _read_exactly(fd, size):
    data = b""
    while len(data) < size:
        got = os.read(fd, size - len(data))
        if not got:
            raise OSError(errno.EPIPE, "the launcher's server ended")
        data += got
    return data


_starter = {"server": None}
# While the server starts the programs, this process's threads keep to one of
# its processors (those it may use are kept here), leaving the others to the
# programs: its own work goes one thread at a time in any case, and spread
# over every processor it took more of their time.
_kept = {"allowed": None}


def _keep_to_one():
    try:
        allowed = os.sched_getaffinity(0)
        if len(allowed) > 1:
            os.sched_setaffinity(0, {max(allowed)})
            _kept["allowed"] = allowed
    except (AttributeError, OSError):
        pass


def _let_go():
    """The calling thread back on every processor this process may use."""
    allowed = _kept["allowed"]
    try:
        if allowed is not None and os.sched_getaffinity(0) != allowed:
            os.sched_setaffinity(0, allowed)
    except OSError:
        pass


def serve_starts():
    """From now on the programs are started by the launcher's server, where
    there is a launcher (else as before), and the threads this thread starts
    keep to one processor. From the main thread, which outlives every
    program: each ends with it (see the launcher)."""
    if _starter["server"] is not None or threading.current_thread() is not threading.main_thread():
        return
    launcher = wrapper()[0] if wrapper() else None
    if launcher is None or os.path.basename(launcher) != LAUNCHER:
        return
    try:
        starter = _Starter(launcher)  # (the server itself, and so its programs, on every processor)
    except OSError:
        return  # started one by one as before
    _keep_to_one()
    try:
        starter.listen()
    except OSError:
        _let_go()
        _kept["allowed"] = None
        return
    _starter["server"] = starter


def _stop(starter):
    """A server that has stopped answering ended, and waited for with every
    answer it gave (so that each program it started is counted in its
    place before this thread starts one itself)."""
    if _starter["server"] is starter:
        stop_serving()
    else:
        starter.stop()


def stop_serving():
    """The server ended, and the calling thread (the main thread, at the end
    of the runs) back on every processor."""
    starter = _starter["server"]
    if starter is not None:
        # Known until it has ended and every answer is read: a thread that
        # would start a program meanwhile asks it, is told it is gone, and
        # waits for that end too.
        starter.stop()
        if _starter["server"] is starter:
            _starter["server"] = None
    _let_go()
    if threading.current_thread() is threading.main_thread():
        _kept["allowed"] = None


def _exec_failure(argv, stderr):
    """The wrapper's line when it could not execute argv[0] (status 126 or
    127): the reason, else None."""
    try:
        with open(stderr.name, "rb") as fh:
            lines = fh.read(MAX_REPORT_BYTES).decode("utf-8", "replace").splitlines()
    except (AttributeError, OSError, TypeError):
        return None
    for prefix in _EXEC_FAILED:
        prefix %= argv[0]
        if lines and lines[-1].startswith(prefix):
            return lines[-1][len(prefix):]
    return None


def start_child(argv, stdout, stderr, cwd=None, env=None, bound=True, place=None):
    """Starts argv (its own process group, standard input from /dev/null,
    ended with this command: through the wrapper unless bound is False, for
    a child that ends by itself at once) and returns its Child, recorded
    among this command's children until wait_child has waited for it.
    place: the programs' places (limit_programs), one of which the child
    takes (its .place, to give back as it ends)."""
    if _stopping.is_set():
        raise Failure("interrupted", 1)
    started, started_env = _wrapped(argv, env, cwd) if bound else (argv, dict(os.environ if env is None else env))
    with signals_held():
        try:
            child = _start(started, stdout, stderr, started_env, place)
        except OSError as e:
            raise Failure("cannot run %s: %s" % (shown(argv[0]), e.strerror or e), 1)
        child.argv, child.wrapped = argv, started is not argv
        if child.pidfd is None:
            _watched(child)
        with _children_lock:
            # end_children sets _stopping under this lock: either it sees
            # this child in _children, or this thread sees _stopping here or
            # in wait_child and ends the child itself.
            _children.add(child)
    callback = _started["callback"] if bound else None
    if callback is not None:
        callback()
    return child


def wait_child(child, stderr, timeout, what):
    """Waits for a child start_child started to end and returns its exit
    status (128 + the signal for a killed one). Past `timeout` seconds it
    is ended and the run fails; interrupted, it is ended first."""
    try:
        if _stopping.is_set():
            raise Failure("interrupted", 1)
        in_time = _wait_until_ended(child, timeout)
        if _stopping.is_set():
            raise Failure("interrupted", 1)
        if not in_time:
            raise Failure("%s did not finish within %g seconds (see --timeout)" % (what, timeout), 1)
    except BaseException:
        # Out of time, or interrupted: the child goes first.
        _end([child])
        raise
    finally:
        with _children_lock:
            _children.discard(child)
    _reap(child)
    status = child.returncode if child.returncode >= 0 else 128 - child.returncode
    if child.wrapped and status in (126, 127):
        reason = _exec_failure(child.argv, stderr)
        if reason is not None:
            raise Failure("cannot run %s: %s" % (shown(child.argv[0]), reason), 1)
    return status


def run_child(argv, stdout, stderr, timeout, what, cwd=None, env=None, bound=True):
    """Runs argv as start_child starts it, to its end (wait_child): its exit
    status."""
    return wait_child(start_child(argv, stdout, stderr, cwd, env, bound), stderr, timeout, what)


def _wait_until_ended(child, timeout):
    """Blocks until the child has ended (not reaping it), at most timeout
    seconds: whether it ended in time. The wait blocks until the end itself,
    so that it is seen at once (a loop of short sleeps sees it up to 50 ms
    late, a loss on every short run); end_children ends the child when the
    command is interrupted, and in the main thread a signal's handler raises
    out of the wait."""
    if child.pidfd is not None:
        waiting = select.poll()
        waiting.register(child.pidfd, select.POLLIN)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return _ended(child)
            if waiting.poll(min(left, 86400) * 1000):
                return True
    # Without a descriptor of the child: a timer ends it past the limit (as
    # _end does, but leaving it unreaped), or with no thread for the timer
    # (a process limit) short sleeps.
    out_of_time = threading.Event()

    def stop():
        out_of_time.set()
        if not _ended(child):
            _signal_group(child, signal.SIGTERM)
            _wait_ended([child], GRACE)
            if not _ended(child):
                _signal_group(child, signal.SIGKILL)
    timer = threading.Timer(timeout, stop)
    timer.daemon = True
    try:
        timer.start()
    except RuntimeError:
        return _poll(child, timeout)
    try:
        _wait_for(child)
    finally:
        timer.cancel()
        if timer.is_alive():
            timer.join()
    return not out_of_time.is_set()


def _poll(child, timeout):
    """Waits for the child in short sleeps, up to timeout seconds: whether
    it ended in time."""
    deadline = time.monotonic() + timeout
    pause = 0.001
    while not _ended(child):
        if _stopping.is_set():
            raise Failure("interrupted", 1)
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        time.sleep(min(pause, left))
        pause = min(pause * 2, 0.05)
    return True


def _wait_for(child):
    """Blocks until the child has ended, without reaping it."""
    if child.returncode is not None:
        return
    try:
        os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
    except ChildProcessError:  # reaped by another thread
        pass


def _ended(child):
    """Whether the child has ended, without reaping it: until it is reaped
    its process id is not given to another process."""
    if child.returncode is not None:
        return True
    try:
        return os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
    except ChildProcessError:  # reaped by another thread
        return True


def _wait_ended(children, seconds):
    deadline = time.monotonic() + seconds
    pause = 0.001
    while not all(_ended(c) for c in children) and time.monotonic() < deadline:
        time.sleep(pause)
        pause = min(pause * 2, 0.02)


def _reap(child):
    """Reaps an ended child; first removes what libfaketime left in
    /dev/shm under its process id, which it removes itself only when the
    process it started in ends normally (not killed, and not replaced by
    another program): while the child is not reaped, no other process has
    its id."""
    with child.lock:  # (the main thread may end and reap it as its own thread does)
        if child.returncode is not None:
            return
        for name in FAKETIME_SHM:
            try:
                os.unlink(name % child.pid)
            except OSError:
                pass
        deadline = time.monotonic() + 5
        pause = 0.001
        while child.returncode is None:
            try:
                pid, status = os.waitpid(child.pid, os.WNOHANG)
            except ChildProcessError:  # not this process's child after all: its status is lost
                child.returncode = 255
                break
            if pid:
                child.returncode = os.waitstatus_to_exitcode(status)
                break
            if time.monotonic() >= deadline:
                return
            time.sleep(pause)
            pause = min(pause * 2, 0.05)
        if child.pidfd is not None:
            os.close(child.pidfd)
            child.pidfd = None


def _signal_group(child, signum):
    try:
        os.killpg(child.pid, signum)
    except OSError:
        pass


def _end(children):
    """Ends the children: SIGTERM to each one's process group, GRACE seconds
    for them all to end, SIGKILL to those that did not; then each is reaped
    and libfaketime's files of each removed."""
    running = [c for c in children if not _ended(c)]
    for child in running:
        _signal_group(child, signal.SIGTERM)
    _wait_ended(running, GRACE)
    for child in running:
        if not _ended(child):
            _signal_group(child, signal.SIGKILL)
    _wait_ended(running, 5)
    for child in children:
        _reap(child)


def allow_children():
    """Lets children be started (again, in a process that runs the command
    more than once), and their statuses be kept for this process to read:
    with SIGCHLD ignored (as a parent may leave it across exec) the system
    would reap them itself."""
    _stopping.clear()
    if signal.getsignal(signal.SIGCHLD) == signal.SIG_IGN:
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)


def end_children():
    """Ends every running child (and its process group) and waits for it;
    a program still waiting for a place is not started."""
    starter = _starter["server"]
    if starter is not None:
        starter.stop_asking()
    with _children_lock:
        _stopping.set()
        children = list(_children)
    _end(children)


def run_each(calls, jobs):
    """Calls each of calls (functions of no argument), at most jobs at once
    in threads (run_fed's), and returns their results in order; the first
    exception, in order, is raised once all have ended."""
    results = [None] * len(calls)

    def feed(add):
        for k, call in enumerate(calls):
            add(lambda k=k, call=call: results.__setitem__(k, call()))
    run_fed(feed, jobs if len(calls) > 1 else 1)
    return results


def run_fed(feed, threads):
    """Calls the functions (of no argument) that feed hands over, each as
    soon as it is handed over, at most `threads` at once in threads: feed
    runs in this thread and calls its argument, add(call), for each. Returns
    once feed has returned and every call has ended. A failure of feed's
    ends the calls at once (their programs first) and is raised; else the
    first exception of the calls, in the order they were added, is raised
    once all have ended. add() waits while as many calls as threads wait
    for one. With threads 1, or where the system gives no thread (a process
    limit), each call is made in add() itself."""
    calls, errors = [], []
    todo = []
    more = threading.Condition()
    state = {"fed": False, "idle": 0}
    threads_run = []

    def work():
        while True:
            with more:
                while not todo and not state["fed"]:
                    state["idle"] += 1
                    more.wait()
                    state["idle"] -= 1
                if not todo:
                    return
                k, call = todo.pop(0)
                more.notify_all()  # (a feed waiting for room)
            try:
                call()
            except Exception as e:  # noqa: B902  (raised in the calling thread)
                errors.append((k, e))

    def add(call):
        k = len(calls)
        calls.append(call)
        with more:
            # No further ahead than a call for each thread: the threads,
            # not the feed, have this process's time while they are busy.
            while threads_run and len(threads_run) >= threads and len(todo) >= threads:
                more.wait()
            todo.append((k, call))
            if state["idle"]:
                more.notify()
                return
            if threads_run and len(threads_run) >= threads:
                return
        thread = threading.Thread(target=work, daemon=True)
        try:
            if threads <= 1:
                raise RuntimeError("one at a time: in this thread")
            thread.start()
        except RuntimeError:
            if threads_run:
                return  # those running take it
            with more:
                todo.remove((k, call))
            try:
                call()
            except Exception as e:  # noqa: B902  (raised once all have ended)
                errors.append((k, e))
            return
        threads_run.append(thread)

    try:
        feed(add)
        with more:
            state["fed"] = True
            more.notify_all()
        for thread in threads_run:
            # No timeout: the join is woken by the thread's end, and a
            # signal's handler raises out of it at once.
            thread.join()
    except BaseException:
        with more:
            todo.clear()
            state["fed"] = True
            more.notify_all()
        end_children()
        for thread in threads_run:
            thread.join()
        raise
    if errors:
        raise min(errors, key=lambda ke: ke[0])[1]


# At most this many programs run at once (None: no limit), however many
# threads start them: a thread prepares its program's run while the others
# run theirs and takes the first free place.
_places = {"places": None}


class _Places:
    """The count of programs running among at most `count`."""

    def __init__(self, count):
        self.count = count
        self.taken = 0
        self.changed = threading.Condition()

    def take(self):
        """One place, once one is free."""
        with self.changed:
            while self.taken >= self.count:
                self.changed.wait()
            self.taken += 1

    def take_now(self):
        """One place for a program started already (by the launcher's
        server, which keeps to the count itself)."""
        with self.changed:
            self.taken += 1

    def release(self):
        with self.changed:
            self.taken -= 1
            self.changed.notify()


def limit_programs(count):
    """From now on at most count programs at once (None: no limit)."""
    _places["places"] = _Places(count) if count else None


def read_bounded(path, limit=MAX_REPORT_BYTES):
    """At most limit + 1 bytes of a file: one byte more than allowed tells
    the caller it is too large."""
    with open(path, "rb") as fh:
        return fh.read(limit + 1)


def _second_name(source, target):
    """target made the same file as source (both in the private directory,
    which no one else writes), else a copy of it."""
    try:
        os.link(source, target)
        return
    except OSError:
        pass
    with open(source, "rb") as src, open(target, "xb") as dst:
        while True:
            chunk = src.read(1 << 20)
            if not chunk:
                break
            dst.write(chunk)


def run_program(module, program, input_path, workdir, timeout, env=None):
    """Runs the program (the executable of the program whose module is
    given: densetech, densebase or closecast) on the input in a fresh
    directory inside the private directory workdir and returns its standard
    output and the lines of its standard error, taking one of the programs'
    places (limit_programs) while it runs. A failed run becomes a Failure
    with its status."""
    return start_program(module, program, input_path, workdir, timeout, env, place=True).finish()


class ProgramRun:
    """A program start_program started: finish() waits for its end and
    gives its output, as run_program does."""

    def __init__(self, module, child, out, err, timeout, env):
        self.module, self.child, self.out, self.err, self.timeout, self.env = module, child, out, err, timeout, env

    def _leave_place(self):
        place, self.child.place = self.child.place, None
        if place is not None:
            place.release()

    def abandon(self):
        """Its output not wanted: the files it writes closed here (the
        program itself ended as every child is, by end_children)."""
        self._leave_place()
        self.out.close()
        self.err.close()

    def finish(self):
        name = self.module.NAME
        try:
            with self.out, self.err:
                try:
                    status = wait_child(self.child, self.err, self.timeout, name)
                finally:
                    self._leave_place()
            if _run_ended["callback"] is not None:
                _run_ended["callback"]()
            out = read_bounded(self.out.name)
            err = read_bounded(self.err.name).decode("latin-1")
        except OSError as e:
            raise Failure("cannot keep %s's output in %s: %s" % (name, shown(os.path.dirname(self.out.name)),
                                                               e.strerror or e), 2)
        if len(out) > MAX_REPORT_BYTES:
            raise Failure("%s printed more than any report of its own (over %d bytes)" % (name, MAX_REPORT_BYTES),
                          1)
        out = out.decode("latin-1")
        failed = preload_failure(err) if self.env is not None and "FAKETIME" in self.env else None
        if failed:
            raise Failure("%s ran with its clock not frozen: %s" % (name, failed), 2)
        diverged = self.module.diverged_run(out, err)
        if status != 0 and not diverged:
            last = err.strip().splitlines()
            raise Failure("%s failed with status %d%s" % (name, status, ": " + last[-1] if last else ""), status)
        warnings = [line for line in err.splitlines() if not (diverged and line.startswith(self.module.NAN_LINE))]
        return out, warnings


def start_program(module, program, input_path, workdir, timeout, env=None, place=False):
    """The program started as run_program runs it: its ProgramRun. place:
    started once one of the programs' places is free (limit_programs), all
    made ready for it before."""
    name = module.NAME
    rundir = os.path.join(workdir, "run")
    try:
        os.mkdir(rundir)
    except OSError as e:
        raise Failure("cannot make a directory in %s: %s" % (shown(workdir), e.strerror or e), 2)
    if module.INPUT_NAME is None:
        # The private copy's own short name from the run's directory: no
        # name of the user's, however long or whatever it links to, reaches
        # the program.
        argv = [program, os.path.relpath(input_path, rundir)]
    else:
        try:
            _second_name(input_path, os.path.join(rundir, module.INPUT_NAME))
        except OSError as e:
            raise Failure("cannot copy %s into %s: %s" % (shown(input_path), shown(workdir), e.strerror or e), 2)
        argv = [program]
    try:
        out = open(os.path.join(workdir, "stdout"), "wb")
        try:
            err = open(os.path.join(workdir, "stderr"), "wb")
        except BaseException:
            out.close()
            raise
    except OSError as e:
        raise Failure("cannot keep %s's output in %s: %s" % (name, shown(workdir), e.strerror or e), 2)
    try:
        child = start_child(argv, out, err, cwd=rundir, env=env, place=_places["places"] if place else None)
    except BaseException:
        out.close()
        err.close()
        raise
    return ProgramRun(module, child, out, err, timeout, env)


def _lines_of(argv):
    import subprocess
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              timeout=30)
    except (OSError, subprocess.SubprocessError):
        return []
    return done.stdout.decode("utf-8", "replace").splitlines()


def _multiarch():
    """This machine's multiarch name (x86_64-linux-gnu), as the interpreter
    was built for it; "" if it has none."""
    arch = getattr(sys.implementation, "_multiarch", None)
    if arch is None:
        import sysconfig
        arch = sysconfig.get_config_var("MULTIARCH")
    return arch or ""


def faketime_library():
    """The path of libfaketime's library for this machine's programs, or
    None: first in the usual places (where Debian's package puts it, for
    this machine's architecture), and only when it is in none of them as
    the package manager lists it (every installed architecture of the
    package, this machine's kept), so that the common case asks no other
    program."""
    arch = _multiarch()
    places = ["/usr/lib/%s/faketime/libfaketime.so.1" % arch,
              "/usr/local/lib/%s/faketime/libfaketime.so.1" % arch,
              "/usr/lib/faketime/libfaketime.so.1", "/usr/local/lib/faketime/libfaketime.so.1"]
    found = next((p for p in places if os.access(p, os.R_OK)), None)
    if found is not None:
        return found
    dpkg_query = which("dpkg-query")
    if not (dpkg_query and arch):
        return None
    listed = []
    for package in _lines_of([dpkg_query, "-W", "-f=${binary:Package}\\n", "libfaketime"]):
        listed += [line for line in _lines_of([dpkg_query, "-L", package])
                   if line.endswith("/%s/faketime/libfaketime.so.1" % arch)]
    return next((p for p in listed if os.access(p, os.R_OK)), None)


# What libfaketime reads besides the FAKETIME* variables.
FAKETIME_OTHERS = ("FAKERANDOM_SEED", "FAKE_UTIME", "NO_FAKE_STAT")
# ld.so's line for a library it could not preload.
PRELOAD_FAILED = r"^ERROR: ld\.so: object '(.*)' from LD_PRELOAD cannot be preloaded \((.*)\): ignored\.$"


def unfrozen(env=None):
    """The environment (by default this command's) without libfaketime:
    none of its variables, and no libfaketime in LD_PRELOAD."""
    env = {k: v for k, v in (os.environ if env is None else env).items()
           if not k.startswith("FAKETIME") and k not in FAKETIME_OTHERS}
    kept = [p for p in env.get("LD_PRELOAD", "").split(":") if p and "libfaketime" not in p]
    env.pop("LD_PRELOAD", None)
    if kept:
        env["LD_PRELOAD"] = ":".join(kept)
    return env


def frozen_clock(library, seconds, env=None):
    """The environment that runs a program with its clock frozen at
    `seconds` since the epoch: libfaketime preloaded, in the form of a number
    of seconds, which no time zone changes. Every other setting of
    libfaketime's that the environment held is dropped: some would start
    the clock after a while, skip the program, or start another command."""
    env = unfrozen(env)
    env["LD_PRELOAD"] = ":".join([library] + [p for p in env.get("LD_PRELOAD", "").split(":") if p])
    env["FAKETIME_FMT"] = "%s"
    env["FAKETIME"] = "%d" % seconds
    return env


def preload_failure(text):
    """ld.so's line in a process's standard error saying that libfaketime
    was not preloaded (so the clock ran), or None."""
    import re
    for m in re.finditer(PRELOAD_FAILED, text, re.M):
        if "libfaketime" in m.group(1):
            return m.group(0)
    return None


class ClockProbe:
    """Whether a process started as the programs are, under
    frozen_clock(library, seconds), reads its clock as `seconds`: one short
    run of date, started by start() (at most once; from any thread) and
    judged by outcome(): None if so, else what it read or what stopped
    it."""

    def __init__(self, library, seconds, workdir, timeout):
        self.library, self.seconds, self.timeout = library, seconds, min(timeout, 60)
        date = which("date")
        self.argv = [date, "+%s"] if date else [sys.executable, "-S", "-c", "import time; print(int(time.time()))"]
        self.out_path = os.path.join(workdir, "probe.out")
        self.err_path = os.path.join(workdir, "probe.err")
        self.lock = threading.Lock()
        self.child = self.failed = None
        self.started = False

    def _not_kept(self, e):
        return "cannot keep the probe's output in %s: %s" % (shown(os.path.dirname(self.out_path)), e.strerror or e)

    def start(self):
        with self.lock:
            if self.started:
                return
            self.started = True
            try:
                with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
                    self.child = start_child(self.argv, out, err, env=frozen_clock(self.library, self.seconds),
                                             bound=False)
            except OSError as e:
                self.failed = self._not_kept(e)
            except Failure as f:
                self.failed = str(f)

    def outcome(self):
        self.start()
        with self.lock:
            child, self.child = self.child, None
            if child is None:
                return self.failed
            try:
                status = wait_child(child, None, self.timeout, "the clock probe (%s)" % shown(self.argv[0]))
                said = read_bounded(self.out_path).decode("latin-1").strip()
                err = read_bounded(self.err_path).decode("latin-1")
            except OSError as e:
                self.failed = self._not_kept(e)
                return self.failed
            except Failure as f:
                self.failed = str(f)
                return self.failed
            failed = preload_failure(err)
            if failed:
                self.failed = "libfaketime could not be preloaded (%s)" % failed
            elif status != 0 or said != "%d" % self.seconds:
                self.failed = "%s under libfaketime read the clock as %r, not %d" % (shown(self.argv[0]),
                                                                                      said[:40], self.seconds)
            return self.failed
