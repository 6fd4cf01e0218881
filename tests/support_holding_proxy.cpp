/*
 * Forwards one loopback client's TCP connection to a target port on a background thread. It scans
 * the client's bytes for a marker and, once the marker appears, drops all further client input,
 * while the server's replies still reach the client. The constructor binds the listener and starts
 * run(). The destructor sets stop_ and joins, so every poll in run() has a 100 ms timeout in order
 * to notice it. wait_until_holding() reads the atomic holding_ that run() sets.
 */
#include "support_holding_proxy.h"
#include "support_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return a;
}

// Loops because send may write only part of the data; MSG_NOSIGNAL turns a closed peer into a
// failed send instead of SIGPIPE.
bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

HoldingProxy::HoldingProxy(int target_port, std::string marker)
    : target_port_(target_port), marker_(std::move(marker)) {
    listen_fd_ = test_sockets::listen_on_loopback("holding proxy", 1, port_);
    thread_ = std::thread([this] { run(); });
}

HoldingProxy::~HoldingProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool HoldingProxy::wait_until_holding(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!holding_ && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return holding_;
}

void HoldingProxy::run() {
    pollfd p{listen_fd_, POLLIN, 0};
    // Waits for the single client for at most 200 polls of 100 ms, about 20 seconds, ending early
    // on stop_.
    for (int i = 0; i < 200 && !stop_; ++i)
        if (::poll(&p, 1, 100) > 0) break;
    if (stop_ || !(p.revents & POLLIN)) return;
    const int client = ::accept(listen_fd_, nullptr, nullptr);
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in t = loopback(target_port_);
    if (client < 0 || server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
        return;
    }
    std::string seen;  // the client's bytes, to find the marker across chunks
    char buf[65536];
    while (!stop_) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(fds, 2, 100) <= 0) continue;
        if (fds[0].revents) {
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            // Once holding, client bytes are still read so the socket drains, but they are
            // discarded.
            if (!holding_) {
                seen.append(buf, static_cast<std::size_t>(n));
                if (seen.find(marker_) != std::string::npos) holding_ = true;
                else if (!send_all(server, buf, static_cast<std::size_t>(n))) break;
                // Keeps just the last marker-length bytes, so a marker split across two reads
                // still joins up, while seen never grows without bound.
                if (seen.size() > marker_.size()) seen.erase(0, seen.size() - marker_.size());
            }
        }
        if (fds[1].revents) {
            const ssize_t n = ::recv(server, buf, sizeof buf, 0);
            if (n <= 0 || !send_all(client, buf, static_cast<std::size_t>(n))) break;
        }
    }
    ::close(client);
    ::close(server);
}
