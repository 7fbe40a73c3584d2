#include "commands/zvsubmit/Zvsubmit.h"

int main(int argc, char** argv) { return zvsubmit_main(argc, argv); }
