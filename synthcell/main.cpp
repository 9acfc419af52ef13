/*
 * Process entry point: runs synthcell_main and passes its return value on as exit status.
 */
#include "synth.h"

int main() { return synthcell_main(); }
