#include "commands/zvclass/Zvclass.h"

int main(int argc, char** argv) { return ZvclassMain(argc, argv); }
