/*
 * Wraps calloc and malloc so that callers need no null check; a matrix takes one free() per row,
 * then one for the pointer array.
 */
#include "alloc.h"

#include <cstdio>
#include <cstdlib>

void alloc_failure() {
    fprintf(stderr, "Memory alloc error\n");
    exit(1);
}

double *alloc_1d(int n) {
    double *p = static_cast<double *>(calloc((size_t)n, sizeof(double)));
    if (p == nullptr) alloc_failure();
    return p;
}

double **alloc_2d(int rows, int cols) {
    // Needs no zeroing: the loop below sets every pointer.
    double **m = static_cast<double **>(malloc(sizeof(double *) * (size_t)rows));
    if (m == nullptr) alloc_failure();
    for (int j = 0; j < rows; j++) {
        m[j] = static_cast<double *>(calloc((size_t)cols, sizeof(double)));
        if (m[j] == nullptr) alloc_failure();
    }
    return m;
}
