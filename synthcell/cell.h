// synthcell's model: one LSTM layer of 6 cells over 8 inputs and a linear
// output, all in single precision. Parameter record, activations, random
// initialisation, the forward pass with its cache, backpropagation through
// time and the gradient-descent step.
#pragma once

#include <cstddef>

constexpr int INPUT_SIZE = 8;
constexpr int HIDDEN_SIZE = 6;
constexpr int OUTPUT_SIZE = 1;
constexpr int MAX_STEPS = 50;  // capacity of the forward cache

constexpr float LEARNING_RATE = 0.01f;

// The model, and also the gradient record (same type, same layout). The
// fields are contiguous in this order, so the record is at the same time one
// flat array of 367 floats: a gate block is W (48) + U (36) + b (6) = 90.
// Row j of every matrix belongs to hidden unit j.
struct CellParams {
    float Wi[HIDDEN_SIZE][INPUT_SIZE];   // (6, 8) input gate, Wi[j][n] multiplies x[n]
    float Ui[HIDDEN_SIZE][HIDDEN_SIZE];  // (6, 6) input gate, Ui[j][m] multiplies h_prev[m]
    float bi[HIDDEN_SIZE];               // (6)
    float Wf[HIDDEN_SIZE][INPUT_SIZE];   // (6, 8) forget gate
    float Uf[HIDDEN_SIZE][HIDDEN_SIZE];  // (6, 6)
    float bf[HIDDEN_SIZE];               // (6)
    float Wo[HIDDEN_SIZE][INPUT_SIZE];   // (6, 8) output gate
    float Uo[HIDDEN_SIZE][HIDDEN_SIZE];  // (6, 6)
    float bo[HIDDEN_SIZE];               // (6)
    float Wg[HIDDEN_SIZE][INPUT_SIZE];   // (6, 8) candidate
    float Ug[HIDDEN_SIZE][HIDDEN_SIZE];  // (6, 6)
    float bg[HIDDEN_SIZE];               // (6)
    float Wy[OUTPUT_SIZE][HIDDEN_SIZE];  // (1, 6) Wy[0][j] multiplies h[j]
    float by[OUTPUT_SIZE];               // (1)
};

constexpr int NUM_PARAMS = 367;
constexpr size_t PARAMS_BYTES = NUM_PARAMS * sizeof(float);  // 1468

// Offsets in floats of each field within the flat view.
constexpr int P_WI = 0;
constexpr int P_UI = 48;
constexpr int P_BI = 84;
constexpr int P_WF = 90;
constexpr int P_UF = 138;
constexpr int P_BF = 174;
constexpr int P_WO = 180;
constexpr int P_UO = 228;
constexpr int P_BO = 264;
constexpr int P_WG = 270;
constexpr int P_UG = 318;
constexpr int P_BG = 354;
constexpr int P_WY = 360;
constexpr int P_BY = 366;

// The flat view and the field view must address the same floats.
static_assert(sizeof(CellParams) == PARAMS_BYTES);
static_assert(offsetof(CellParams, Wi) == P_WI * sizeof(float));
static_assert(offsetof(CellParams, Ui) == P_UI * sizeof(float));
static_assert(offsetof(CellParams, bi) == P_BI * sizeof(float));
static_assert(offsetof(CellParams, Wf) == P_WF * sizeof(float));
static_assert(offsetof(CellParams, Uf) == P_UF * sizeof(float));
static_assert(offsetof(CellParams, bf) == P_BF * sizeof(float));
static_assert(offsetof(CellParams, Wo) == P_WO * sizeof(float));
static_assert(offsetof(CellParams, Uo) == P_UO * sizeof(float));
static_assert(offsetof(CellParams, bo) == P_BO * sizeof(float));
static_assert(offsetof(CellParams, Wg) == P_WG * sizeof(float));
static_assert(offsetof(CellParams, Ug) == P_UG * sizeof(float));
static_assert(offsetof(CellParams, bg) == P_BG * sizeof(float));
static_assert(offsetof(CellParams, Wy) == P_WY * sizeof(float));
static_assert(offsetof(CellParams, by) == P_BY * sizeof(float));
static_assert(P_WF - P_WI == 90 && P_WO - P_WF == 90 && P_WG - P_WO == 90 && P_WY - P_WG == 90);

// The flat view. The record is trivially copyable and has no padding, so its
// bytes are exactly the 367 floats in flat order; copying them out and back
// in is how the flat-index operations reach it.
void params_to_flat(const CellParams *p, float *flat);  // flat: 367 floats
void params_from_flat(CellParams *p, const float *flat);

// Forward cache: 2250 floats, blocks laid out for 50 steps whatever T is.
constexpr int C_X = 0;     // x_t[n] at 8t + n: copy of the step's input
constexpr int C_I = 400;   // i_t[j] at 400 + 6t + j: input gate
constexpr int C_F = 700;   // f_t[j]: forget gate
constexpr int C_O = 1000;  // o_t[j]: output gate
constexpr int C_G = 1300;  // g_t[j]: candidate (tanh)
constexpr int C_C = 1600;  // c_t[j]: cell state
constexpr int C_H = 1900;  // h_t[j]: hidden state
constexpr int C_Y = 2200;  // y_t at 2200 + t: output
constexpr int CACHE_SIZE = 2250;
static_assert(C_I == C_X + MAX_STEPS * INPUT_SIZE);
static_assert(C_F == C_I + MAX_STEPS * HIDDEN_SIZE && C_O == C_F + MAX_STEPS * HIDDEN_SIZE);
static_assert(C_G == C_O + MAX_STEPS * HIDDEN_SIZE && C_C == C_G + MAX_STEPS * HIDDEN_SIZE);
static_assert(C_H == C_C + MAX_STEPS * HIDDEN_SIZE && C_Y == C_H + MAX_STEPS * HIDDEN_SIZE);
static_assert(CACHE_SIZE == C_Y + MAX_STEPS * OUTPUT_SIZE);

// (r / 2^31 * 2 - 1) * scale for a value r of rand(), r converted to float.
// 2^31 - 1 rounds up to 2^31 as a float, so the result lies in
// [-scale, +scale] with both ends reachable.
float randf_from(int r, float scale);

// One rand() draw mapped by randf_from.
float randf(float scale);

float sigmoid(float x);            // 1 / (1 + expf(-x))
float dsigmoid_from_val(float s);  // (1 - s) * s, s being a sigmoid output
float tanh_approx(float x);        // exactly tanhf(x)

// Every parameter to randf(scale), in flat index order: 367 draws.
void init_params(CellParams *params, float scale);

// Runs steps 0..T-1 of inputs (T x 8 floats) from the states h0 and c0 (6
// floats each, only read) and writes those steps of every cache block. Steps
// T..49 of the cache are left alone; T <= 0 writes nothing. T must not
// exceed 50.
void lstm_forward(const CellParams *params, const float *inputs, int T, float *cache,
                  const float *h0, const float *c0);

// Backpropagation through time over a cache filled by lstm_forward with the
// same T from zero initial states. The output of step t is scored against
// targets[t + 1]; step T-1 has no target. Adds the gradient of
// L = sum over t = 0..T-2 of 0.5 * (y_t - targets[t+1])^2 into grads and
// returns L.
float lstm_backward(const CellParams *params, const float *cache, const float *targets, int T,
                    CellParams *grads);

// All 367 gradients to +0.0.
void zero_grads(CellParams *grads);

// params[k] = params[k] - 0.01 * grads[k] for every flat index k.
void update_params(CellParams *params, const CellParams *grads);
