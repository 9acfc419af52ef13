#include "closecast.h"

int main(int argc, char **argv) { return closecast_main(argc, argv); }
