#!/usr/bin/env bash
# Installs the Debian packages a task needs, when missing, without the
# packages they merely recommend: every package the suite uses is listed
# here by name.
#
# Usage: tools/deps.sh [TASK...]
#   build    a C++ compiler and CMake: all the four programs need (the default)
#   test     and the tools of the release test suite: GoogleTest, libfaketime,
#            valgrind, Python 3, groff-base and man-db (mandoc for a stricter
#            check of the manual pages), what pricenets-eval draws with, and
#            R with its forecast package, whose figures pricenets-eval's
#            statistics are held to (about 66 MB to fetch)
#   eval     and what pricenets-eval runs on: Python 3, gnuplot and its font,
#            and libfaketime (for --seed)
#   bench    and Google Benchmark and GNU time (bench/levels.sh)
#   fuzz     and Clang with the sanitizer and libFuzzer runtime and the
#            symbolizer of the Clang version installed (the sanitizer build)
#   package  and what `cpack -G DEB` and its check use: dpkg-dev, file, lintian
#   aarch64  and the cross build for aarch64 with its tests under qemu-user:
#            the cross compiler, qemu-user, GoogleTest's sources, and the
#            arm64 C and C++ runtime and libfaketime (Debian multiarch)
set -euo pipefail
tasks=("$@")
[ ${#tasks[@]} -gt 0 ] || tasks=(build)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
updated=no
install_missing() {
  local need=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
  done
  [ ${#need[@]} -gt 0 ] || return 0
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ $updated = no ]; then
    $sudo apt-get update -q
    updated=yes
  fi
  $sudo apt-get install -y -q --no-install-recommends "${need[@]}"
}

install_missing cmake g++ make
for task in "${tasks[@]}"; do
  case "$task" in
    build) ;;
    test) install_missing libgtest-dev faketime valgrind python3 groff-base man-db mandoc gnuplot-nox fonts-dejavu-core \
                          r-base-core r-cran-forecast ;;
    # gnuplot's PNG terminal (pngcairo) needs a font; its Recommends
    # (groff, with ghostscript and imagemagick behind it) draw nothing here.
    eval) install_missing python3 gnuplot-nox fonts-dejavu-core libfaketime ;;
    bench) install_missing libbenchmark-dev time ;;
    fuzz)
      # The runtime must be the one of the clang++ that the build will use:
      # the machine's own if there is one, else Debian's default Clang.
      command -v clang++ > /dev/null || install_missing clang
      version=$(clang++ -dumpversion)
      install_missing "libclang-rt-${version%%.*}-dev" "llvm-${version%%.*}"
      ;;
    package) install_missing dpkg-dev file lintian ;;
    aarch64)
      if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        $sudo dpkg --add-architecture arm64
        updated=no   # the package lists must now be read again
      fi
      install_missing g++-aarch64-linux-gnu qemu-user googletest python3 \
                      libc6:arm64 libstdc++6:arm64 libfaketime:arm64
      ;;
    *) sed -n '/^# Usage:/,/^set /{/^set /!p}' "$0" >&2; exit 2 ;;
  esac
done
