// What a subnormal operand costs this processor, by where it stands: 256
// multiplications of pairs of doubles read from memory and written back to
// another array, of which every Nth pair is subnormal (N = 0: none). On the
// AMD Zen 4 this was first measured on, a stream of subnormal operations
// costs next to nothing extra, while each one among normal operations
// costs 15-25 cycles: the price is the switch. The training kernel orders
// some of its stages by native vector piece for that reason.
// Items per second are multiplications per second.
// Reproduce: build/release/bench/engine/subnormals_bench --benchmark_repetitions=5
//            --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

namespace {

typedef double pair __attribute__((vector_size(2 * sizeof(double))));
constexpr int COUNT = 256;

void BM_SubnormalEveryNth(benchmark::State &state) {
    const int every = (int)state.range(0);
    alignas(64) static pair in[COUNT], out[COUNT];
    for (int i = 0; i < COUNT; i++) {
        const double x = every > 0 && i % every == 0 ? 0x1.3p-1066 : 1e-5;
        in[i] = pair{x, x};
    }
    const pair factor = {0.999, 0.999};
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(out);
    for (auto _ : state) {
        for (int i = 0; i < COUNT; i++) out[i] = factor * in[i];
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * COUNT);
}
BENCHMARK(BM_SubnormalEveryNth)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(16)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
