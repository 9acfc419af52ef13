#include "cell.h"

#include <math.h>  // expf, tanhf: the single-precision functions, never the double ones

#include <cstdlib>
#include <cstring>

void params_to_flat(const CellParams *p, float *flat) { memcpy(flat, p, PARAMS_BYTES); }

void params_from_flat(CellParams *p, const float *flat) { memcpy(p, flat, PARAMS_BYTES); }

float randf_from(int r, float scale) {
    const float rf = (float)r;
    return (rf / 2147483648.0f * 2.0f - 1.0f) * scale;
}

float randf(float scale) { return randf_from(rand(), scale); }

float sigmoid(float x) {
    // For very negative x, expf(-x) overflows to inf and the result is 0.
    return 1.0f / (1.0f + expf(-x));
}

float dsigmoid_from_val(float s) { return (1.0f - s) * s; }

float tanh_approx(float x) { return tanhf(x); }

void init_params(CellParams *params, float scale) {
    float flat[NUM_PARAMS];  // (367) drawn in flat order: Wi first, by last
    for (int k = 0; k < NUM_PARAMS; k++) flat[k] = randf(scale);
    params_from_flat(params, flat);
}

void lstm_forward(const CellParams *params, const float *inputs, int T, float *cache,
                  const float *h0, const float *c0) {
    const CellParams &p = *params;
    float h_prev[HIDDEN_SIZE];  // (6) h_(t-1)
    float c_prev[HIDDEN_SIZE];  // (6) c_(t-1)
    memcpy(h_prev, h0, sizeof h_prev);
    memcpy(c_prev, c0, sizeof c_prev);

    for (int t = 0; t < T; t++) {
        float *x = cache + C_X + INPUT_SIZE * t;  // (8)
        memcpy(x, inputs + INPUT_SIZE * t, sizeof(float) * INPUT_SIZE);
        float *i_t = cache + C_I + HIDDEN_SIZE * t;  // (6) each
        float *f_t = cache + C_F + HIDDEN_SIZE * t;
        float *o_t = cache + C_O + HIDDEN_SIZE * t;
        float *g_t = cache + C_G + HIDDEN_SIZE * t;
        float *c_t = cache + C_C + HIDDEN_SIZE * t;
        float *h_t = cache + C_H + HIDDEN_SIZE * t;

        // Pre-activations, each summed as bias, then the 8 input terms, then
        // the 6 recurrent terms, one rounded product at a time.
        float a_i[HIDDEN_SIZE], a_f[HIDDEN_SIZE], a_o[HIDDEN_SIZE], a_g[HIDDEN_SIZE];  // (6)
        for (int j = 0; j < HIDDEN_SIZE; j++) {
            a_i[j] = p.bi[j];
            a_f[j] = p.bf[j];
            a_o[j] = p.bo[j];
            a_g[j] = p.bg[j];
        }
        for (int j = 0; j < HIDDEN_SIZE; j++) {
            for (int n = 0; n < INPUT_SIZE; n++) {
                a_i[j] += p.Wi[j][n] * x[n];
                a_f[j] += p.Wf[j][n] * x[n];
                a_o[j] += p.Wo[j][n] * x[n];
                a_g[j] += p.Wg[j][n] * x[n];
            }
            for (int m = 0; m < HIDDEN_SIZE; m++) {
                a_i[j] += p.Ui[j][m] * h_prev[m];
                a_f[j] += p.Uf[j][m] * h_prev[m];
                a_o[j] += p.Uo[j][m] * h_prev[m];
                a_g[j] += p.Ug[j][m] * h_prev[m];
            }
        }
        for (int j = 0; j < HIDDEN_SIZE; j++) {
            i_t[j] = sigmoid(a_i[j]);
            f_t[j] = sigmoid(a_f[j]);
            o_t[j] = sigmoid(a_o[j]);
            g_t[j] = tanh_approx(a_g[j]);
        }
        for (int j = 0; j < HIDDEN_SIZE; j++) c_t[j] = g_t[j] * i_t[j] + f_t[j] * c_prev[j];
        for (int j = 0; j < HIDDEN_SIZE; j++) h_t[j] = tanh_approx(c_t[j]) * o_t[j];

        float y = p.by[0];
        for (int j = 0; j < HIDDEN_SIZE; j++) y += h_t[j] * p.Wy[0][j];
        cache[C_Y + t] = y;

        memcpy(h_prev, h_t, sizeof h_prev);
        memcpy(c_prev, c_t, sizeof c_prev);
    }
}

namespace {

// One gate's share of step t: forward was a = b + W x_t + U h_(t-1), so
// dW += x_t * delta, dU += h_(t-1) * delta, db += delta, and the gradient
// reaching h_(t-1) picks up U * delta (the parameter). h_prev is null at
// t = 0, where the previous state was zero.
void gate_grads(const float (*U)[HIDDEN_SIZE], const float *delta, const float *x,
                const float *h_prev, float (*dW)[INPUT_SIZE], float (*dU)[HIDDEN_SIZE],
                float *db, float *dh_prev) {
    for (int j = 0; j < HIDDEN_SIZE; j++) {
        for (int n = 0; n < INPUT_SIZE; n++) dW[j][n] += x[n] * delta[j];
        if (h_prev != nullptr) {
            for (int m = 0; m < HIDDEN_SIZE; m++) {
                dU[j][m] += h_prev[m] * delta[j];
                dh_prev[m] += U[j][m] * delta[j];
            }
        }
        db[j] += delta[j];
    }
}

}  // namespace

float lstm_backward(const CellParams *params, const float *cache, const float *targets, int T,
                    CellParams *grads) {
    const CellParams &p = *params;
    CellParams &d = *grads;
    float L = 0.0f;
    float dh_next[HIDDEN_SIZE] = {};  // (6) reaches h_t through step t+1's U
    float dc_next[HIDDEN_SIZE] = {};  // (6) reaches c_t through step t+1's f * c_prev

    // Step T-1 has no target and contributes nothing, so start at T-2.
    for (int t = T - 2; t >= 0; t--) {
        const float *x = cache + C_X + INPUT_SIZE * t;  // (8)
        const float *i_t = cache + C_I + HIDDEN_SIZE * t;  // (6) each
        const float *f_t = cache + C_F + HIDDEN_SIZE * t;
        const float *o_t = cache + C_O + HIDDEN_SIZE * t;
        const float *g_t = cache + C_G + HIDDEN_SIZE * t;
        const float *c_t = cache + C_C + HIDDEN_SIZE * t;
        const float *h_t = cache + C_H + HIDDEN_SIZE * t;
        const float *c_before = t > 0 ? cache + C_C + HIDDEN_SIZE * (t - 1) : nullptr;
        const float *h_before = t > 0 ? cache + C_H + HIDDEN_SIZE * (t - 1) : nullptr;

        // forward: y_t = by + sum_j h_t[j] * Wy[0][j]; loss 0.5 * e^2
        const float e = cache[C_Y + t] - targets[t + 1];
        L = (0.5f * e) * e + L;

        float dh[HIDDEN_SIZE];  // (6) dL/dh_t
        for (int j = 0; j < HIDDEN_SIZE; j++) {
            d.Wy[0][j] += h_t[j] * e;
            dh[j] = p.Wy[0][j] * e;
        }
        d.by[0] += e;
        for (int j = 0; j < HIDDEN_SIZE; j++) dh[j] = dh_next[j] + dh[j];

        // forward: h_t = tanh(c_t) * o_t
        float d_o[HIDDEN_SIZE], dc[HIDDEN_SIZE];  // (6)
        for (int j = 0; j < HIDDEN_SIZE; j++) {
            const float tau = tanh_approx(c_t[j]);
            d_o[j] = dh[j] * tau;
            dc[j] = dh[j] * ((1.0f - tau * tau) * o_t[j]);
        }
        for (int j = 0; j < HIDDEN_SIZE; j++) dc[j] = dc_next[j] + dc[j];

        // forward: c_t = g_t * i_t + f_t * c_(t-1)
        float d_i[HIDDEN_SIZE], d_f[HIDDEN_SIZE], d_g[HIDDEN_SIZE];  // (6)
        for (int j = 0; j < HIDDEN_SIZE; j++) {
            const float c_prev = c_before != nullptr ? c_before[j] : 0.0f;
            d_i[j] = g_t[j] * dc[j];
            d_f[j] = dc[j] * c_prev;
            d_g[j] = i_t[j] * dc[j];
        }

        // forward: gates are sigmoid(a), the candidate tanh(a); both
        // derivatives come from the cached activations.
        float delta_i[HIDDEN_SIZE], delta_f[HIDDEN_SIZE];  // (6)
        float delta_o[HIDDEN_SIZE], delta_g[HIDDEN_SIZE];  // (6)
        for (int j = 0; j < HIDDEN_SIZE; j++) {
            delta_o[j] = dsigmoid_from_val(o_t[j]) * d_o[j];
            delta_i[j] = dsigmoid_from_val(i_t[j]) * d_i[j];
            delta_f[j] = dsigmoid_from_val(f_t[j]) * d_f[j];
            delta_g[j] = (1.0f - g_t[j] * g_t[j]) * d_g[j];
        }

        // The gates in the order input, forget, output, candidate: dh_prev
        // is summed in that order.
        float dh_prev[HIDDEN_SIZE] = {};  // (6) dL/dh_(t-1) through this step
        gate_grads(p.Ui, delta_i, x, h_before, d.Wi, d.Ui, d.bi, dh_prev);
        gate_grads(p.Uf, delta_f, x, h_before, d.Wf, d.Uf, d.bf, dh_prev);
        gate_grads(p.Uo, delta_o, x, h_before, d.Wo, d.Uo, d.bo, dh_prev);
        gate_grads(p.Ug, delta_g, x, h_before, d.Wg, d.Ug, d.bg, dh_prev);

        for (int j = 0; j < HIDDEN_SIZE; j++) {
            dh_next[j] = dh_prev[j];
            dc_next[j] = dc[j] * f_t[j];
        }
    }
    return L;
}

void zero_grads(CellParams *grads) { memset(grads, 0, PARAMS_BYTES); }

void update_params(CellParams *params, const CellParams *grads) {
    float p[NUM_PARAMS];  // (367) flat views
    float g[NUM_PARAMS];
    params_to_flat(params, p);
    params_to_flat(grads, g);
    for (int k = 0; k < NUM_PARAMS; k++) p[k] = p[k] - LEARNING_RATE * g[k];
    params_from_flat(params, p);
}
