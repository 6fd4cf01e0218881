/*
 * Gives tests loopback TCP sockets on ports the kernel picks: bound_socket binds to port zero and
 * reads the chosen port back, listen_on_loopback turns it into a listener and free_port only
 * reports the number.
 */
#include "support_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace test_sockets {

namespace {

// A socket bound to `address` at a port the system picks; -1 on failure.
int bound_socket(const char* address, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel chooses one at bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (fd < 0 || ::inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

int listen_on_loopback(const char* who, int backlog, int& port) {
    const int fd = bound_socket("127.0.0.1", port);
    if (fd < 0 || ::listen(fd, backlog) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error(std::string(who) + ": cannot listen");
    }
    return fd;
}

int free_port(const char* address) {
    int port = 0;
    const int fd = bound_socket(address, port);
    if (fd < 0) throw std::runtime_error("no free port");
    ::close(fd);
    return port;
}

}  // namespace test_sockets
