"""Finding the programs and running them, each in a private directory, with
a time limit; every child is ended when the command is interrupted."""
import contextlib
import os
import shutil
import signal
import subprocess
import threading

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


def on_run_end(callback):
    """Calls callback() after every program run from now on (None: none)."""
    _run_ended["callback"] = callback


def hold_signal(signum):
    """For the signal handler: notes signum and returns True inside
    signals_held() in the main thread, else returns False."""
    if _held["depth"] == 0 or threading.current_thread() is not threading.main_thread():
        return False
    _held["signum"] = signum
    return True


@contextlib.contextmanager
def signals_held():
    """A stretch of the main thread that a signal does not interrupt; a
    signal taken during it is raised at its end. Elsewhere, no effect."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    _held["depth"] += 1
    try:
        yield
    finally:
        _held["depth"] -= 1
        signum = _held["signum"]
        if _held["depth"] == 0 and signum is not None:
            _held["signum"] = None
            raise Interrupted(signum)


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


def find_program(name, command_path):
    places = []
    for path in (os.path.abspath(command_path), os.path.realpath(command_path)):
        for folder in program_places(name, os.path.dirname(path)):
            if folder not in places:
                places.append(folder)
    found = shutil.which(name, path=os.pathsep.join(places))
    if found is None:
        raise Failure("cannot find %s (looked for %s); build the suite first"
                      % (name, ", ".join(shown(os.path.join(p, name)) for p in places)), 1)
    return found


def run_child(argv, stdout, stderr, timeout, what, cwd=None, env=None):
    """Runs argv (its own process group, standard input from /dev/null) to
    its end and returns its exit status (128 + the signal for a killed
    one). Past `timeout` seconds it is killed and the run fails."""
    if _stopping.is_set():
        raise Failure("interrupted", 1)
    with signals_held():
        try:
            child = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                                     stderr=stderr, start_new_session=True)
        except OSError as e:
            raise Failure("cannot run %s: %s" % (shown(argv[0]), e.strerror or e), 1)
        with _children_lock:
            # end_children sets _stopping under this lock: either it sees
            # this child in _children, or this thread sees _stopping here or
            # in the loop below and ends the child itself.
            _children.add(child)
    # The wait blocks until the child ends, so that its end is seen at once
    # (a wait with a time limit polls, and loses up to 50 ms a run): past
    # the limit a timer kills it, end_children kills it when the command is
    # interrupted, and in the main thread a signal's handler raises out of
    # the wait itself.
    out_of_time = threading.Event()

    def stop():
        out_of_time.set()
        if child.returncode is None:
            _kill_group(child)
    timer = threading.Timer(timeout, stop)
    timer.daemon = True
    try:
        if _stopping.is_set():
            raise Failure("interrupted", 1)
        timer.start()
        child.wait()
        timer.cancel()
        if _stopping.is_set():
            raise Failure("interrupted", 1)
        if out_of_time.is_set():
            raise Failure("%s did not finish within %g seconds (see --timeout)" % (what, timeout), 1)
    except BaseException:
        timer.cancel()
        # Out of time, or interrupted: the child goes first.
        _kill(child)
        raise
    finally:
        with _children_lock:
            _children.discard(child)
    return child.returncode if child.returncode >= 0 else 128 - child.returncode


def _kill_group(child):
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except OSError:
        pass


def _kill(child):
    _kill_group(child)
    try:
        child.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass


def allow_children():
    """Lets children be started (again, in a process that runs the command
    more than once)."""
    _stopping.clear()


def end_children():
    """Kills every running child (and its process group) and waits for it."""
    with _children_lock:
        _stopping.set()
        children = list(_children)
    for child in children:
        _kill(child)


def read_bounded(path, limit=MAX_REPORT_BYTES):
    """At most limit + 1 bytes of a file: one byte more than allowed tells
    the caller it is too large."""
    with open(path, "rb") as fh:
        return fh.read(limit + 1)


def run_program(module, program, input_path, workdir, timeout, env=None):
    """Runs the program (the executable of the program whose module is
    given: densetech, densebase or closecast) on the input in a fresh
    directory inside the private directory workdir and returns its standard
    output and the lines of its standard error. A failed run becomes a
    Failure with its status."""
    name = module.NAME
    rundir = os.path.join(workdir, "run")
    try:
        os.mkdir(rundir)
    except OSError as e:
        raise Failure("cannot make a directory in %s: %s" % (shown(workdir), e.strerror or e), 2)
    if module.INPUT_NAME is None:
        argv = [program, os.path.abspath(input_path)]
    else:
        try:
            shutil.copyfile(input_path, os.path.join(rundir, module.INPUT_NAME))
        except OSError as e:
            raise Failure("cannot copy %s into %s: %s" % (shown(input_path), shown(workdir), e.strerror or e), 2)
        argv = [program]
    out_path = os.path.join(workdir, "stdout")
    err_path = os.path.join(workdir, "stderr")
    try:
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            status = run_child(argv, out, err, timeout, name, cwd=rundir, env=env)
        if _run_ended["callback"] is not None:
            _run_ended["callback"]()
        out = read_bounded(out_path)
        err = read_bounded(err_path).decode("latin-1")
    except OSError as e:
        raise Failure("cannot keep %s's output in %s: %s" % (name, shown(workdir), e.strerror or e), 2)
    if len(out) > MAX_REPORT_BYTES:
        raise Failure("%s printed more than any report of its own (over %d bytes)" % (name, MAX_REPORT_BYTES), 1)
    out = out.decode("latin-1")
    diverged = module.diverged_run(out, err)
    if status != 0 and not diverged:
        last = err.strip().splitlines()
        raise Failure("%s failed with status %d%s" % (name, status, ": " + last[-1] if last else ""), status)
    warnings = [line for line in err.splitlines() if not (diverged and line.startswith(module.NAN_LINE))]
    return out, warnings


def _lines_of(argv):
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              timeout=30)
    except (OSError, subprocess.SubprocessError):
        return []
    return done.stdout.decode("utf-8", "replace").splitlines()


def faketime_library():
    """The path of libfaketime's library for this machine's programs, or
    None: first as the package manager lists it (every installed
    architecture of the package, this machine's kept), then in the usual
    places."""
    import sysconfig
    arch = sysconfig.get_config_var("MULTIARCH") or ""
    listed = []
    dpkg_query = shutil.which("dpkg-query")
    if dpkg_query and arch:
        for package in _lines_of([dpkg_query, "-W", "-f=${binary:Package}\\n", "libfaketime"]):
            listed += [line for line in _lines_of([dpkg_query, "-L", package])
                       if line.endswith("/%s/faketime/libfaketime.so.1" % arch)]
    places = listed + ["/usr/lib/%s/faketime/libfaketime.so.1" % arch,
                       "/usr/local/lib/%s/faketime/libfaketime.so.1" % arch,
                       "/usr/lib/faketime/libfaketime.so.1", "/usr/local/lib/faketime/libfaketime.so.1"]
    return next((p for p in places if os.access(p, os.R_OK)), None)


def frozen_clock(library, seconds, env=None):
    """The environment that runs a program with its clock frozen at
    `seconds` since the epoch: libfaketime preloaded, in the form of a number
    of seconds, which no time zone changes."""
    env = dict(os.environ if env is None else env)
    preload = env.get("LD_PRELOAD", "")
    kept = [p for p in preload.split(":") if p and "libfaketime" not in p]
    env["LD_PRELOAD"] = ":".join([library] + kept)
    env["FAKETIME_FMT"] = "%s"
    env["FAKETIME"] = "%d" % seconds
    for name in ("FAKETIME_START_AFTER_SECONDS", "FAKETIME_STOP_AFTER_SECONDS", "FAKETIME_NO_CACHE",
                 "FAKETIME_TIMESTAMP_FILE", "FAKETIME_DONT_FAKE_MONOTONIC"):
        env.pop(name, None)
    return env
