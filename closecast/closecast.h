// closecast: folds an intraday bar file into daily bars, trains an LSTM on
// all but the last 30 days and prints its next-day close predictions for them.
#pragma once

// The whole program over argv[1]. Returns the exit status: 1 on a usage or
// input failure and when training stopped on a NaN loss, 0 otherwise.
int closecast_main(int argc, char **argv);
