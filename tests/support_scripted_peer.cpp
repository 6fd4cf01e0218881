/*
 * Plays a scripted server on a background thread: the constructor opens a loopback listener and
 * starts play, which accepts clients and walks the rows, sending or trickling lines, reading
 * client lines into received_ and noting mismatches_. Both lists are guarded by mutex_, and the
 * accessors join the thread first, so they return only after the script has ended.
 */
#include "support_scripted_peer.h"
#include "support_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace {

// Bounds each wait for a client line and for a client to connect, in milliseconds.
constexpr int kWaitMs = 10000;

// Reads one CRLF-terminated line (without CRLF) within the bounded wait.
bool read_line(int fd, std::string& buffer, std::string& line) {
    // The buffer may already hold a whole line from an earlier recv, so it is searched before
    // waiting; bytes after the line stay in buffer for the next call, and one line may take at
    // most 1000 recv rounds.
    for (int rounds = 0; rounds < 1000; ++rounds) {
        const auto at = buffer.find("\r\n");
        if (at != std::string::npos) {
            line = buffer.substr(0, at);
            buffer.erase(0, at + 2);
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        // False after 10 s of silence, on a closed connection or on a recv error.
        if (::poll(&p, 1, kWaitMs) <= 0) return false;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return false;
}

}  // namespace

ScriptedPeer::ScriptedPeer(std::vector<std::string> rows) : rows_(std::move(rows)) {
    // Backlog 1; port_ is set before the thread starts, so port() is valid right after
    // construction.
    listen_fd_ = test_sockets::listen_on_loopback("scripted peer", 1, port_);
    thread_ = std::thread([this] { play(); });
}

// Joins first, since play may close the listener itself.
ScriptedPeer::~ScriptedPeer() {
    finish();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

void ScriptedPeer::finish() {
    if (thread_.joinable()) thread_.join();
}

std::vector<std::string> ScriptedPeer::mismatches() {
    finish();
    std::lock_guard lock(mutex_);
    return mismatches_;
}

std::vector<std::string> ScriptedPeer::received() {
    finish();
    std::lock_guard lock(mutex_);
    return received_;
}

void ScriptedPeer::play() {
    auto note = [this](std::string m) {
        std::lock_guard lock(mutex_);
        mismatches_.push_back(std::move(m));
    };
    // Each "X+" row lets one more client in; further attempts are refused at once.
    auto clients_left = 1 + std::count(rows_.begin(), rows_.end(), std::string("X+"));
    auto next_client = [&]() -> int {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0) {
            note("no client connected");
            return -1;
        }
        const int client = ::accept(listen_fd_, nullptr, nullptr);
        // Counted even when accept fails.
        if (--clients_left == 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
        }
        if (client < 0) note("accept failed");
        return client;
    };
    int fd = next_client();
    if (fd < 0) return;
    std::string buffer;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const std::string& row = rows_[i];
        // Rows are numbered from 1 in the messages.
        const std::string where = "row " + std::to_string(i + 1) + ": ";
        if (row == "X") break;
        if (row == "X+") {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            // Bytes left over from the dropped client must not be read as the next client's lines.
            buffer.clear();
            fd = next_client();
            if (fd < 0) return;
            continue;
        }
        if (row.rfind("S: ", 0) == 0) {
            const std::string out = row.substr(3) + "\r\n";
            // MSG_NOSIGNAL turns a vanished client into a failed send instead of a SIGPIPE that
            // would end the test process.
            if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
                note(where + "send failed");
                break;
            }
            continue;
        }
        if (row.size() > 1 && row[0] == 'D' && row.find(": ") != std::string::npos) {
            const auto colon = row.find(": ");
            // The pause is the number between D and the colon, e.g. 50 in "D50: hi".
            const int pause_ms = std::atoi(row.substr(1, colon - 1).c_str());
            const std::string out = row.substr(colon + 2) + "\r\n";
            // Rounded up so at most 20 pieces cover the text: 100 bytes give pieces of 5 and 20
            // sends, while a 7-byte line gives pieces of 1 and only 7 sends.
            const std::size_t piece = (out.size() + 19) / 20;
            bool sent = true;
            for (std::size_t at = 0; at < out.size() && sent; at += piece) {
                // No pause before the first piece, so there is one pause fewer than pieces.
                if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
                const std::size_t n = std::min(piece, out.size() - at);
                sent = ::send(fd, out.data() + at, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
            }
            if (!sent) {
                note(where + "client gone while trickling");
                break;
            }
            continue;
        }
        if (row.rfind("C: ", 0) == 0 || row == "C*") {
            std::string line;
            if (!read_line(fd, buffer, line)) {
                note(where + "expected \"" + row.substr(3) + "\", got nothing");
                break;
            }
            {
                std::lock_guard lock(mutex_);
                // Recorded before the comparison, so received() also holds the line that
                // mismatched.
                received_.push_back(line);
            }
            if (row != "C*" && line != row.substr(3)) {
                note(where + "expected \"" + row.substr(3) + "\", got \"" + line + "\"");
                break;
            }
            continue;
        }
        // Any other row ends the script with a mismatch.
        note(where + "bad row \"" + row + "\"");
        break;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}
