#include "commands/zvqres/Zvqres.h"

int main(int argc, char** argv) { return ZvqresMain(argc, argv); }
