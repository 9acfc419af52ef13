// Dense engine benchmarks on a 100000-row history:
//   BM_TrainEpochs  - train_network for a few epochs at each kernel level
//                     (the plain loops and each level this build has),
//                     reported per sample-epoch of wall time
//   BM_BatchEpoch   - one epoch of batches at each level, without the shuffles
//   BM_DensebaseRun - a whole densebase run as a child process
// The history comes from tools/gen_daily.py --steady, written once into a
// temporary directory.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "alloc.h"
#include "captured_output.h"
#include "network.h"
#include "price_table.h"
#include "train_kernel.h"
#include "trainer.h"

namespace {

constexpr int ROWS = 100000;
const KernelLevel best_level = kernel_level();

const std::filesystem::path &data_dir() {
    static std::filesystem::path dir = [] {
        std::filesystem::path d = std::filesystem::temp_directory_path() / "pricenets-bench-100k";
        std::filesystem::create_directories(d);
        const std::string cmd = std::string("python3 ") + PRICENETS_SOURCE_DIR + "/tools/gen_daily.py --steady " +
                                std::to_string(ROWS) + " > " + (d / "3_month_testing_data.csv").string();
        if (system(cmd.c_str()) != 0) std::abort();
        return d;
    }();
    return dir;
}

// Loads the history as densebase does and returns with X_norm / y_norm set.
void load_for_densebase() {
    const std::string path = (data_dir() / "3_month_testing_data.csv").string();
    {
        testsupport::SilencedOutput quiet;
        load_price_matrix(path.c_str());
    }
    normalize_data(4);
}

// Sets *level to the level of argument `arg`; false (the benchmark skipped)
// where this processor or build does not run it.
bool pick_level(benchmark::State &state, int arg, KernelLevel *level) {
    *level = ALL_KERNEL_LEVELS[state.range(arg)];
    state.SetLabel(kernel_level_name(*level));
    if (!kernel_level_runs(*level)) {
        state.SkipWithError("this processor or build does not run the level");
        return false;
    }
    return true;
}

constexpr int LEVEL_COUNT = sizeof ALL_KERNEL_LEVELS / sizeof ALL_KERNEL_LEVELS[0];

void BM_TrainEpochs(benchmark::State &state) {
    KernelLevel level;
    if (!pick_level(state, 0, &level)) return;
    use_kernel_level(level);
    const int epochs = (int)state.range(1);
    load_for_densebase();
    set_layer_sizes(4);
    for (auto _ : state) {
        init_network();
        {
            testsupport::SilencedOutput quiet;
            train_network_epochs(X_norm, y_norm, NUM_SAMPLES, epochs);
        }
        free_network();
    }
    // Shown with an SI prefix: "227n" is 227 ns per sample per epoch.
    state.counters["time_per_sample_epoch"] = benchmark::Counter(
        (double)state.iterations() * epochs * NUM_SAMPLES,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    use_kernel_level(best_level);
    free(X_norm);
    free(y_norm);
}
BENCHMARK(BM_TrainEpochs)
    ->ArgsProduct({benchmark::CreateDenseRange(0, LEVEL_COUNT - 1, 1), {3, 100}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One epoch of batches at a level (arg 0) without the shuffle draws; rows
// in file order (arg 1 = 0) or in one shuffled order (1), which adds the
// cost of scattered rows.
void BM_BatchEpoch(benchmark::State &state) {
    KernelLevel level;
    if (!pick_level(state, 0, &level)) return;
    const KernelBatch kernel = kernel_batch_of(level);
    load_for_densebase();
    set_layer_sizes(4);
    init_network();
    const int n = NUM_SAMPLES;
    int *idx = static_cast<int *>(malloc(sizeof(int) * (size_t)n));
    for (int i = 0; i < n; i++) idx[i] = i;
    if (state.range(1) == 1) {
        srand(1);
        shuffle_indices(idx, n);
    }
    KernelNet *net = kernel_load();
    KernelRows rows = kernel_pack_rows(X_norm, y_norm, n, net->in);
    double *acts[4], *dels[4];
    for (int l = 0; l < 4; l++) {
        acts[l] = alloc_1d(layer_sizes[l]);
        dels[l] = alloc_1d(layer_sizes[l]);
    }
    BatchGrads grads = alloc_batch_grads();
    for (auto _ : state) {
        double loss = 0;
        for (int start = 0; start < n; start += BATCH_SIZE) {
            const int count = start + BATCH_SIZE < n ? BATCH_SIZE : n - start;
            if (kernel) {
                loss += kernel(net, rows, idx + start, count, 0.5, 0.5, nullptr);
            } else {
                loss += batch_gradient(X_norm, y_norm, idx + start, count, acts, dels, &grads);
                adam_update(&grads, count, 0.5, 0.5);
            }
        }
        benchmark::DoNotOptimize(loss);
    }
    for (int l = 0; l < 4; l++) {
        free(acts[l]);
        free(dels[l]);
    }
    free_batch_grads(&grads);
    state.counters["time_per_sample_epoch"] =
        benchmark::Counter((double)state.iterations() * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    kernel_store(net);
    kernel_free_rows(&rows);
    free_network();
    free(idx);
    free(X_norm);
    free(y_norm);
}
BENCHMARK(BM_BatchEpoch)
    ->ArgsProduct({benchmark::CreateDenseRange(0, LEVEL_COUNT - 1, 1), {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_DensebaseRun(benchmark::State &state) {
    const std::string cmd = std::string("cd ") + data_dir().string() + " && " + DENSEBASE_PATH + " > /dev/null";
    for (auto _ : state) {
        if (system(cmd.c_str()) != 0) state.SkipWithError("densebase failed");
    }
}
BENCHMARK(BM_DensebaseRun)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
