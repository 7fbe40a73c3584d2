#include "commands/zvq/Zvq.h"

int main(int argc, char** argv) { return zvq_main(argc, argv); }
