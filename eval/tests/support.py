"""Shared by the pricenets-eval tests: the module, the paths, small helpers."""
import os
import shutil
import struct
import subprocess
import sys

from pricenets_eval import (check, cli, closecast, densebase, densetech, errors, gnuplot,  # noqa: F401
                            inputs, reading, runner, runs, scoring)

SOURCE_DIR = os.environ.get("PRICENETS_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
HERE = os.path.dirname(os.path.abspath(__file__))
# The build tree's copy of the command (build/<preset>/eval/pricenets-eval).
EVAL = os.environ.get("PRICENETS_EVAL", "")
# The checkout's launcher, run by the tests that need no program.
LAUNCHER = os.path.join(SOURCE_DIR, "eval", "pricenets-eval")
PACKAGE = os.path.join(SOURCE_DIR, "eval", "pricenets_eval")
# The build's pricenets-eval-launch, beside the build tree's command (none
# there in a cross build: the command then starts programs with setpriv).
PROGRAM_LAUNCHER = os.path.join(os.path.dirname(EVAL), runner.LAUNCHER) if EVAL else ""
FROZEN_TIME = "2024-01-02 03:04:05"


def source(*parts):
    return os.path.join(SOURCE_DIR, *parts)


def data(name):
    return os.path.join(HERE, "data", name)


def read_text(path):
    with open(path, encoding="latin-1") as fh:
        return fh.read()


def png_size(path):
    """Width and height from a PNG's IHDR chunk, after checking the
    signature and that IHDR comes first."""
    with open(path, "rb") as fh:
        head = fh.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError("%s is not a PNG file" % path)
    return struct.unpack(">II", head[16:24])


ASAN_WITH_PRELOAD = ":verify_asan_link_order=0:allocator_release_to_os_interval_ms=-1"


def program_env(**extra):
    """The environment without a frozen clock (pricenets-eval freezes the
    program's own for --seed), such that a sanitizer build of the programs
    accepts libfaketime preloaded before its runtime."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("FAKETIME") and k != "LD_PRELOAD"}
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ASAN_WITH_PRELOAD
    env.update(extra)
    return env


def frozen_env():
    """The environment with libfaketime preloaded at the frozen clock, for a
    whole pricenets-eval process tree."""
    env = dict(os.environ, TZ="UTC")
    lib = runner.faketime_library()
    if lib is None:
        raise AssertionError("libfaketime is not installed (Debian package faketime)")
    env["LD_PRELOAD"] = lib
    env["FAKETIME"] = FROZEN_TIME
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ASAN_WITH_PRELOAD
    return env


def run_eval(args, cwd, command=None, env=None):
    """Runs the command (by default this module as a script) without a shell;
    returns (status, stdout, stderr)."""
    argv = [command] if command else [sys.executable, LAUNCHER]
    done = subprocess.run(argv + list(args), cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def place_command(path, program_launcher=True):
    """A copy of the command at path: the launcher, with its package beside
    it (as in a checkout or the build tree) or, for a bin/ directory, in
    ../share/pricenets (as installed), and the build's pricenets-eval-launch
    where the command looks for it (beside the package, or installed in
    ../libexec/pricenets) unless program_launcher is False or there is none."""
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(LAUNCHER, path)
    os.chmod(path, 0o755)
    if os.path.basename(folder) == "bin":
        package_home = os.path.join(os.path.dirname(folder), "share", "pricenets")
    else:
        package_home = folder
    target = os.path.join(package_home, "pricenets_eval")
    if not os.path.isdir(target):
        shutil.copytree(PACKAGE, target, ignore=shutil.ignore_patterns("__pycache__"))
    if program_launcher and os.path.isfile(PROGRAM_LAUNCHER):
        launcher_home = runner.launcher_places(package_home)[1 if package_home != folder else 0]
        os.makedirs(launcher_home, exist_ok=True)
        shutil.copy2(PROGRAM_LAUNCHER, os.path.join(launcher_home, runner.LAUNCHER))
    return path


def write_program(path, body):
    """A stand-in program: a shell script with the body."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as fh:
        fh.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)
