#include "draws.h"

void seed_draws(Draws *d, unsigned seed) {
    if (seed == 0) seed = 1;
    // The first word is the seed's bits; each further one is the one before
    // it times 16807, modulo 2^31 - 1, formed by Schrage's method from the
    // seed taken as a signed 32-bit word (so a seed above 2^31 - 1 starts
    // from a negative one), as glibc forms it.
    d->sum[0] = seed;
    int64_t word = (int32_t)seed;
    for (int i = 1; i < 31; i++) {
        const int64_t hi = word / 127773;
        const int64_t lo = word % 127773;
        word = 16807 * lo - 2836 * hi;
        if (word < 0) word += 2147483647;
        d->sum[i] = (uint32_t)word;
    }
    d->at = 3;
    // The first 310 sums only mix the state.
    for (int i = 0; i < 310; i++) d->next();
}
