// The training kernel's two ways of being written once for every
// instruction-set level, side by side on two of its stages:
//   vec8     GCC/Clang vector extensions, the source compiled once per level
//            (x86-64, x86-64-v3, x86-64-v4), as engine/train_kernel.cpp is;
//   highway  Google Highway, one compilation for every target, chosen at run
//            time by HWY_DYNAMIC_DISPATCH (each target in turn here, through
//            hwy::SetSupportedTargetsForTest), in the kernel's shape (an
//            8-lane struct of Highway vectors with vec8's operators);
//   highway-direct  the same functions, each target's looked up once in
//            the dispatch table rather than on every call;
//   highway-loop  the same in Highway's usual shape, a loop that takes each
//            Highway vector through the whole expression in turn.
// Benchmarks, one batch per iteration:
//   BM_Adam/<impl>/<bc>          one Adam step over the 13 packed vectors of
//                                densebase's network; bc 0: bias corrections
//                                below 1 (early batches, two more divisions),
//                                1: both exactly 1 (nearly all batches)
//   BM_FirstLayer/<impl>/<rows>  the first layer over 32 samples read in
//                                shuffled order from a table of `rows` rows
//                                (100000: 6.4 MB, beyond the second-level
//                                cache, with the rows of two batches ahead
//                                requested as the trainer does; 256: from
//                                the first-level cache)
// Before any timing every implementation is checked to give the same bits
// as vec8 at x86-64 on random inputs with zeros, subnormals, infinities and
// NaNs (--check: that check alone, also a unit test). The defaults
// interleave the benchmarks at random and repeat each 15 times; read the
// medians, and compare runs made one after another:
//   build/release/bench/approach/approach_bench --benchmark_out=run.json
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <hwy/targets.h>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "stages.h"
#include "train_kernel.h"

using namespace approach;

namespace {

struct Impl {
    std::string name;
    int64_t hwy_target;  // 0 for a vec8 build
    KernelLevel level;   // the vec8 build's level, as the engine names it
    AdamStep adam;
    FirstLayer first;
};

std::vector<Impl> implementations() {
    std::vector<Impl> all = {
        {"vec8:x86-64", 0, KernelLevel::x86_64, vec8_x86_64::adam_step, vec8_x86_64::first_layer},
        {"vec8:x86-64-v3", 0, KernelLevel::x86_64_v3, vec8_x86_64_v3::adam_step, vec8_x86_64_v3::first_layer},
        {"vec8:x86-64-v4", 0, KernelLevel::x86_64_v4, vec8_x86_64_v4::adam_step, vec8_x86_64_v4::first_layer},
    };
    for (int k = 0; k < hwy_target_count(); k++) {
        const int64_t t = hwy_target(k);
        all.push_back(
            {std::string("highway:") + hwy::TargetName(t), t, KernelLevel::plain, hwy_adam_step, hwy_first_layer});
    }
    for (int k = 0; k < hwy_target_count(); k++) {
        const int64_t t = hwy_target(k);
        hwy::SetSupportedTargetsForTest(t);  // so that the lookup finds this target's functions
        const HwyStages direct = hwy_stages_chosen();
        all.push_back(
            {std::string("highway-direct:") + hwy::TargetName(t), t, KernelLevel::plain, direct.adam, direct.first});
    }
    hwy::SetSupportedTargetsForTest(0);
    for (int k = 0; k < hwy_target_count(); k++) {
        const int64_t t = hwy_target(k);
        all.push_back({std::string("highway-loop:") + hwy::TargetName(t), t, KernelLevel::plain, hwy_adam_step_loop,
                       hwy_first_layer_loop});
    }
    return all;
}

// True when this processor runs the implementation; for Highway, also
// makes its target the one HWY_DYNAMIC_DISPATCH picks.
bool select(const Impl &impl) {
    if (impl.hwy_target == 0) return kernel_level_runs(impl.level);  // the trainer's own test
    hwy::SetSupportedTargetsForTest(0);
    if ((hwy::SupportedTargets() & impl.hwy_target) == 0) return false;
    hwy::SetSupportedTargetsForTest(impl.hwy_target);
    return true;
}

// A 64-byte aligned array of doubles.
struct Doubles {
    double *p;
    explicit Doubles(size_t n)
        : p(static_cast<double *>(std::aligned_alloc(64, (n * sizeof(double) + 63) / 64 * 64))) {}
    ~Doubles() { std::free(p); }
    Doubles(const Doubles &) = delete;
    Doubles &operator=(const Doubles &) = delete;
};

// --- Bit identity ----------------------------------------------------------

// A double of every kind: ordinary values over a wide range of magnitudes,
// zeros of both signs, subnormals, the extremes, infinities and NaNs: with
// random signs and payloads, or all the one NaN that x86-64 arithmetic makes
// (sign set, quiet bit only), as every NaN of a training run is.
double any_double(std::mt19937_64 &rng, bool any_nan) {
    const uint64_t bits = rng();
    const uint64_t sign = bits & 0x8000000000000000ULL;
    const uint64_t mantissa = bits & 0x000fffffffffffffULL;
    double x;
    uint64_t u;
    switch (rng() % 20) {
        case 0: u = sign; break;                                          // +-0
        case 1: case 2: u = sign | (mantissa ? mantissa : 1); break;      // subnormal
        case 3: u = sign | 0x7ff0000000000000ULL; break;                  // +-inf
        case 4: u = any_nan ? sign | 0x7ff0000000000000ULL | (mantissa ? mantissa : 1) : 0xfff8000000000000ULL; break;
        case 5: u = sign | (uint64_t)(1 + rng() % 2046) << 52 | mantissa; break;     // any finite
        case 6: u = sign | 0x7fefffffffffffffULL; break;                  // +-DBL_MAX
        case 7: u = sign | 0x0010000000000000ULL; break;                  // +-DBL_MIN
        default: {
            x = std::ldexp((double)(bits >> 11) * 0x1p-53, (int)(rng() % 61) - 30);
            return sign ? -x : x;
        }
    }
    std::memcpy(&x, &u, sizeof x);
    return x;
}

enum Difference { SAME, NAN_ONLY, VALUE };

// How b differs from a: not at all, only in the sign or payload of NaNs, or
// in a value (the first such printed).
Difference compare(const double *a, const double *b, int n, const char *what, const std::string &impl) {
    if (std::memcmp(a, b, n * sizeof(double)) == 0) return SAME;
    for (int k = 0; k < n; k++)
        if (std::memcmp(a + k, b + k, sizeof(double)) != 0 && !(std::isnan(a[k]) && std::isnan(b[k]))) {
            std::fprintf(stderr, "%s: %s differs from vec8:x86-64 at %d: %a against %a\n", impl.c_str(), what, k, b[k],
                         a[k]);
            return VALUE;
        }
    return NAN_ONLY;
}

// Every runnable implementation against vec8 at x86-64: the number of
// outputs that differ, in values or (with default_nan_only) in any bit.
// Where two NaNs of different payloads meet, which one an operation passes
// on depends on the order of its operands in the instruction, which the
// compiler may swap for + and *: so with arbitrary NaNs only values count.
int check_bits(const std::vector<Impl> &impls, bool default_nan_only) {
    constexpr int P_LEN = VECTORS * LANES, ROWS = 4096, TRIALS = 4000;
    std::mt19937_64 rng(default_nan_only ? 20261220 : 20261221);
    int bad = 0, nan_only = 0;
    long compared = 0;
    Doubles in(4 * P_LEN), ref(3 * P_LEN), got(3 * P_LEN);
    Doubles table(ROWS * LANES), W((INPUTS + 1) * LANES), a1_ref(SAMPLES * LANES), a1(SAMPLES * LANES);
    int rows[SAMPLES];
    for (int trial = 0; trial < TRIALS; trial++) {
        for (int k = 0; k < 4 * P_LEN; k++) in.p[k] = any_double(rng, !default_nan_only);
        // Bias corrections as training has them, and now and then anything.
        const int t = 1 + (int)(rng() % 40000);
        double bc1 = 1 - std::pow(0.9, t), bc2 = 1 - std::pow(0.999, t);
        if (trial % 7 == 0) bc1 = any_double(rng, !default_nan_only), bc2 = any_double(rng, !default_nan_only);
        const int count = trial % 3 == 0 ? 1 + (int)(rng() % SAMPLES) : SAMPLES;
        for (int k = 0; k < ROWS * LANES; k += trial == 0 ? 1 : 97) table.p[k] = any_double(rng, !default_nan_only);
        for (int k = 0; k < (INPUTS + 1) * LANES; k++) W.p[k] = any_double(rng, !default_nan_only);
        for (int s = 0; s < SAMPLES; s++) rows[s] = (int)(rng() % ROWS);
        for (size_t i = 0; i < impls.size(); i++) {
            if (!select(impls[i])) continue;
            double *out = i == 0 ? ref.p : got.p;
            std::memcpy(out, in.p, 3 * P_LEN * sizeof(double));  // P, M, V
            impls[i].adam(out, out + P_LEN, out + 2 * P_LEN, in.p + 3 * P_LEN, count, bc1, bc2);
            impls[i].first(table.p, rows, rows, W.p, i == 0 ? a1_ref.p : a1.p);
            if (i == 0) continue;
            const std::string &name = impls[i].name;
            for (Difference d : {compare(ref.p, got.p, P_LEN, "weights", name),
                                 compare(ref.p + P_LEN, got.p + P_LEN, P_LEN, "first moments", name),
                                 compare(ref.p + 2 * P_LEN, got.p + 2 * P_LEN, P_LEN, "second moments", name),
                                 compare(a1_ref.p, a1.p, SAMPLES * LANES, "first layer", name)}) {
                bad += d == VALUE || (d == NAN_ONLY && default_nan_only);
                nan_only += d == NAN_ONLY;
            }
            compared += 3 * P_LEN + SAMPLES * LANES;
        }
    }
    hwy::SetSupportedTargetsForTest(0);
    std::fprintf(stderr,
                 "bit identity, %s: %ld outputs compared with vec8:x86-64; "
                 "arrays differing: %d, %d more in NaNs only\n",
                 default_nan_only ? "every NaN the default one" : "NaNs of any sign and payload", compared, bad,
                 default_nan_only ? 0 : nan_only);
    return bad;
}

// --- Timing ------------------------------------------------------------------

void BM_Adam(benchmark::State &state, const Impl &impl) {
    if (!select(impl)) {
        state.SkipWithError("this processor does not run the level");
        return;
    }
    constexpr int P_LEN = VECTORS * LANES;
    Doubles P(P_LEN), M(P_LEN), V(P_LEN), G(P_LEN);
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int k = 0; k < P_LEN; k++) {
        P.p[k] = u(rng), M.p[k] = 0.1 * u(rng), V.p[k] = 0.01 * (u(rng) + 1), G.p[k] = u(rng);
    }
    const bool late = state.range(0) != 0;  // bias corrections of 1, else those of batch 100
    const double bc1 = late ? 1.0 : 1 - std::pow(0.9, 100), bc2 = late ? 1.0 : 1 - std::pow(0.999, 100);
    for (auto _ : state) {
        impl.adam(P.p, M.p, V.p, G.p, SAMPLES, bc1, bc2);
        benchmark::ClobberMemory();
    }
    hwy::SetSupportedTargetsForTest(0);
}

void BM_FirstLayer(benchmark::State &state, const Impl &impl) {
    if (!select(impl)) {
        state.SkipWithError("this processor does not run the level");
        return;
    }
    const int rows = (int)state.range(0);
    Doubles table((size_t)rows * LANES), W((INPUTS + 1) * LANES), a1(SAMPLES * LANES);
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> u(-1, 1);
    for (long k = 0; k < (long)rows * LANES; k++) table.p[k] = u(rng);
    for (int k = 0; k < (INPUTS + 1) * LANES; k++) W.p[k] = u(rng);
    // One epoch's order, a whole number of batches.
    std::vector<int> order(rows / SAMPLES * SAMPLES);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    const int batches = (int)order.size() / SAMPLES;
    int b = 0;
    for (auto _ : state) {
        const int ahead = b + 2 < batches ? b + 2 : b + 2 - batches;
        impl.first(table.p, order.data() + b * SAMPLES, order.data() + ahead * SAMPLES, W.p, a1.p);
        benchmark::DoNotOptimize(a1.p);
        benchmark::ClobberMemory();
        b = b + 1 < batches ? b + 1 : 0;
    }
    hwy::SetSupportedTargetsForTest(0);
}

}  // namespace

int main(int argc, char **argv) {
    static const std::vector<Impl> impls = implementations();
    if (check_bits(impls, true) + check_bits(impls, false) != 0) return 1;
    if (argc == 2 && std::strcmp(argv[1], "--check") == 0) return 0;

    for (const Impl &impl : impls) {
        benchmark::RegisterBenchmark(("BM_Adam/" + impl.name).c_str(), BM_Adam, impl)->Arg(0)->Arg(1);
        benchmark::RegisterBenchmark(("BM_FirstLayer/" + impl.name).c_str(), BM_FirstLayer, impl)
            ->Arg(100000)
            ->Arg(256);
    }
    // Defaults first, so that the command line overrides them.
    std::vector<char *> args = {argv[0]};
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char repetitions[] = "--benchmark_repetitions=15";
    static char min_time[] = "--benchmark_min_time=0.05";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    for (char *a : {interleave, repetitions, min_time, aggregates}) args.push_back(a);
    for (int k = 1; k < argc; k++) args.push_back(argv[k]);
    int n = (int)args.size();
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
