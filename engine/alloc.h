// Zeroed heap blocks of doubles for the engine and its drivers: the
// network's tables, the trainer's working buffers, the indicators' working
// series. Every failure ends the program the same way.
#pragma once

// Writes "Memory alloc error" to standard error and exits with status 1.
[[noreturn]] void alloc_failure();

// n zeroed doubles; alloc_failure() if they cannot be had.
double *alloc_1d(int n);

// rows x cols zeroed doubles, one block per row behind an array of row
// pointers; alloc_failure() if any block cannot be had.
double **alloc_2d(int rows, int cols);
