#include "commands/zvctl/Zvctl.h"

int main(int argc, char** argv) { return zvctl_main(argc, argv); }
