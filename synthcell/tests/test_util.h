// Fixtures shared by synthcell's tests: deterministic parameters, inputs and
// targets built from formulas, and bitwise float comparison.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <math.h>

#include "cell.h"

namespace synthtest {

inline uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

// The C library's tanhf at run time. With a constant argument the compiler
// would fold tanhf itself, correctly rounded, which can differ from the
// library in the last bit.
inline float libm_tanhf(float x) {
    volatile float v = x;
    return tanhf(v);
}

// Every parameter from a fixed formula, varied in sign and size, about
// `scale` at most.
inline CellParams formula_params(float scale) {
    float flat[NUM_PARAMS];  // (367)
    for (int k = 0; k < NUM_PARAMS; k++) flat[k] = (float)(std::sin(k * 1.7) * scale);
    CellParams p;
    params_from_flat(&p, flat);
    return p;
}

// T x 8 inputs in [0, 1], different at every step and input.
inline void formula_inputs(float *inputs, int T) {
    for (int t = 0; t < T; t++) {
        for (int n = 0; n < INPUT_SIZE; n++) {
            inputs[INPUT_SIZE * t + n] = (float)(0.5 + 0.5 * std::sin(0.37 * t + 1.3 * n));
        }
    }
}

inline void formula_targets(float *targets, int T) {
    for (int t = 0; t < T; t++) targets[t] = (float)(0.4 * std::cos(0.21 * t) + 0.1);
}

}  // namespace synthtest
