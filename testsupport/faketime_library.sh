#!/bin/sh
# Prints the path of libfaketime's shared library (libfaketime.so.1), which
# the end-to-end tests, the reference comparisons and the benchmarks preload
# into a program to freeze its clock. Exits 1, with a line on standard error,
# when the library is not installed (Debian: libfaketime, or
# libfaketime:arm64 and the like for another processor's programs).
#
# Usage: faketime_library.sh [MULTIARCH]
#   MULTIARCH  the programs' architecture as a multiarch tuple (CMake's
#              CMAKE_LIBRARY_ARCHITECTURE), e.g. aarch64-linux-gnu for a
#              cross build run under qemu-user; default this machine's.
#
# With libfaketime installed for several architectures, only the one asked
# for will do: a library of another processor cannot be preloaded.
native=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch 2>/dev/null)
arch=${1:-$native}
if [ -z "$arch" ]; then
  arch='*'   # unknown: any architecture's directory
fi
# The package manager's lists first (every installed architecture of the
# package), then the usual places; the directories without an architecture
# in their name hold this machine's library.
listed=$(for pkg in $(dpkg-query -W -f='${binary:Package}\n' libfaketime 2>/dev/null); do
           dpkg -L "$pkg" 2>/dev/null
         done | grep "/$arch/faketime/libfaketime\.so\.1\$")
unqualified=
[ "$arch" = "$native" ] || [ "$arch" = '*' ] &&
  unqualified="/usr/lib/faketime/libfaketime.so.1 /usr/local/lib/faketime/libfaketime.so.1"
for lib in $listed /usr/lib/$arch/faketime/libfaketime.so.1 /usr/local/lib/$arch/faketime/libfaketime.so.1 \
           $unqualified; do
  if [ -r "$lib" ]; then
    echo "$lib"
    exit 0
  fi
done
echo "libfaketime for $arch not found (install the libfaketime package of that architecture)" >&2
exit 1
