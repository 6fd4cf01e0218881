// The console program mail-gateway.
#include "gateway/gateway.h"

int main(int argc, char** argv) { return gateway::console_main(argc, argv); }
