// A loopback proxy in front of a real server that passes bytes both ways
// until the client sends a chosen text; from then on it holds everything the
// client sends, so the client waits for replies that never come. Tests use it
// to stop a program at an exact step (before a move, say) and kill it there.
// One client; every wait is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

class HoldingProxy {
public:
    HoldingProxy(int target_port, std::string marker);
    ~HoldingProxy();
    HoldingProxy(const HoldingProxy&) = delete;
    HoldingProxy& operator=(const HoldingProxy&) = delete;

    int port() const { return port_; }
    // True once the marker came (waits at most `limit`).
    bool wait_until_holding(std::chrono::milliseconds limit) const;

private:
    void run();

    int target_port_;
    std::string marker_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> holding_{false}, stop_{false};
    std::thread thread_;
};
