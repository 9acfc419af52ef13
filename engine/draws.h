// The dense engine's random draws: exactly the values that the C library's
// rand() gives after srand(seed), from a state of the engine's own, so that a
// draw takes no lock and can be inlined into the loop that uses it.
#pragma once

#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ on a GNU C library

// The recurrence below is glibc's rand(), checked against it draw for draw
// (engine/tests/draws_test.cpp, and at configure time by
// cmake/draws_check.cpp, which engine/CMakeLists.txt runs). Another C
// library's rand() gives other numbers.
#if !defined(__GLIBC__)
#error "Draws reproduces the GNU C library's rand(); this C library's rand() has not been checked against it"
#endif

// glibc's rand() is random() on its default 128-byte state, the additive
// feedback generator of degree 31 and separation 3: each draw adds the sum
// made 3 draws before to the one made 31 draws before (modulo 2^32), keeps
// the sum and returns it without its lowest bit, an int from 0 to
// 2147483647.
struct Draws {
    uint32_t sum[31];  // the last 31 sums; sum[at] is the oldest
    int at;            // where the next sum goes, 0 to 30

    // Always inlined: the kernel's builds for each instruction-set level
    // draw too, and so never leave a copy of their own that code of
    // another level could call.
    [[gnu::always_inline]] inline int next() {
        const int back = at >= 3 ? at - 3 : at + 28;
        const uint32_t s = sum[at] + sum[back];
        sum[at] = s;
        at = at == 30 ? 0 : at + 1;
        return (int)(s >> 1);
    }
};

// The state srand(seed) gives rand(): seed 0 counts as 1.
void seed_draws(Draws *d, unsigned seed);
