// Cost of one draw of rand()'s sequence, three ways:
//   BM_Rand     - the C library's rand(), which takes a lock per call
//   BM_RandomR  - the C library's random_r() on a zeroed default-size state
//   BM_Draws    - the engine's Draws (engine/draws.h), inlined
// Each iteration draws 1000 values and sums them, as a shuffle consumes
// them one after another; items per second is draws per second.
// Reproduce: build/release/bench/engine/draws_bench --benchmark_repetitions=5
//            --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "draws.h"

namespace {

constexpr int DRAWS = 1000;

void BM_Rand(benchmark::State &state) {
    srand(1);
    for (auto _ : state) {
        unsigned sum = 0;
        for (int k = 0; k < DRAWS; k++) sum += (unsigned)rand();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * DRAWS);
}
BENCHMARK(BM_Rand);

void BM_RandomR(benchmark::State &state) {
    static char words[128];
    random_data data;
    memset(&data, 0, sizeof data);
    initstate_r(1, words, sizeof words, &data);
    for (auto _ : state) {
        unsigned sum = 0;
        for (int k = 0; k < DRAWS; k++) {
            int32_t r;
            random_r(&data, &r);
            sum += (unsigned)r;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * DRAWS);
}
BENCHMARK(BM_RandomR);

void BM_Draws(benchmark::State &state) {
    Draws draws;
    seed_draws(&draws, 1);
    for (auto _ : state) {
        unsigned sum = 0;
        for (int k = 0; k < DRAWS; k++) sum += (unsigned)draws.next();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * DRAWS);
}
BENCHMARK(BM_Draws);

}  // namespace

BENCHMARK_MAIN();
