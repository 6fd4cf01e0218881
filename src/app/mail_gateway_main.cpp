// The console program mail-gateway.
#include "main.h"

int main(int argc, char** argv) { return gateway::console_main(argc, argv); }
