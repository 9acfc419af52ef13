// The trainer's fixed settings, shared by the plain loops and the batch
// kernel.
#pragma once

constexpr int EPOCHS = 1000;
constexpr int BATCH_SIZE = 32;
constexpr double LEARNING_RATE = 0.01;
constexpr double BETA1 = 0.9;
constexpr double BETA2 = 0.999;
constexpr double ADAM_EPSILON = 1e-8;
constexpr double L2_LAMBDA = 0.001;
constexpr int LOSS_INTERVAL = 100;  // a loss line every this many epochs
