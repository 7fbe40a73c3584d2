/*
 * Passes the command line unchanged to zvsummary_main, whose return value becomes the exit status.
 */
#include "commands/zvsummary/Zvsummary.h"

int main(int argc, char** argv) { return zvsummary_main(argc, argv); }
