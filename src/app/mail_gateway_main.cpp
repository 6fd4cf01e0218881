// The console program mail-gateway.
#include "common/platform.h"
#include "gateway/gateway.h"

int main(int argc, char** argv) {
    halvorin::platform::harden_process();
    return gateway::console_main(argc, argv);
}
