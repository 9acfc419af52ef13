#!/bin/sh
# Prints the path of libfaketime's shared library (libfaketime.so.1), which
# the end-to-end tests, the reference comparisons and the benchmarks preload
# into a program to freeze its clock. Asks the package manager first, then
# looks in the usual places for any architecture. Exits 1, with a line on
# standard error, when the library is not installed (Debian: libfaketime).
for lib in $(dpkg -L libfaketime 2>/dev/null | grep '/libfaketime\.so\.1$') \
           /usr/lib/*/faketime/libfaketime.so.1 /usr/lib/faketime/libfaketime.so.1 \
           /usr/local/lib/*/faketime/libfaketime.so.1 /usr/local/lib/faketime/libfaketime.so.1; do
  if [ -r "$lib" ]; then
    echo "$lib"
    exit 0
  fi
done
echo "libfaketime not found (install the libfaketime package)" >&2
exit 1
