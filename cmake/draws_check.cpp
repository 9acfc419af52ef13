// Run at configure time: exits 0 when the engine's Draws give this C
// library's rand() values over a few seeds, else names the first seed that
// differs.
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "draws.h"

int main() {
    const unsigned seeds[] = {0u, 1u, 2147483647u, 2147483648u, UINT_MAX, 1704164645u};
    for (unsigned seed : seeds) {
        Draws draws;
        seed_draws(&draws, seed);
        srand(seed);
        for (int k = 0; k < 100000; k++) {
            if (draws.next() != rand()) {
                printf("seed %u, draw %d\n", seed, k);
                return 1;
            }
        }
    }
    return 0;
}
