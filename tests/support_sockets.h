// Loopback sockets for the test servers: a listener on a port the system
// picks, and a port that was free a moment ago (where nothing listens).
#pragma once

namespace test_sockets {

// A listening TCP socket on 127.0.0.1 at a free port, written to `port`.
// Throws std::runtime_error, naming `who`, when none can be made.
int listen_on_loopback(const char* who, int backlog, int& port);

// A port on the IPv4 `address` that was free a moment ago: nothing listens
// there, so a connection to it is refused. Throws when none is found.
int free_port(const char* address = "127.0.0.1");

}  // namespace test_sockets
