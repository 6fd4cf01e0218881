// A scripted IMAP server on 127.0.0.1 (a free port) for the faults a real
// server cannot show. It accepts one client and plays the rows in order:
//   "S: text"  sends text + CRLF
//   "D<ms>: text"  sends text + CRLF in 20 pieces, one every <ms> ms: a
//              server that trickles; stops early once the client has gone
//   "C: text"  expects exactly that line (without CRLF) from the client; on
//              a mismatch or a silent client it records it and drops
//   "C*"       takes any one line from the client (see received())
//   "X"        drops the connection
//   "X+"       drops the connection and goes on with the next client
// After the last row it closes the connection. It accepts one client (and
// one more for each "X+"): later connection attempts are refused. Every wait is bounded (10 s
// per read, 10 s for the client to connect), so a test never hangs.
//
// The client's tags are "a1", "a2", ... in command order, e.g.
//   ScriptedPeer peer({"S: * OK [CAPABILITY IMAP4rev1] hi",
//                      "C: a1 LOGIN \"alice\" \"pw\"", "S: a1 OK done", "X"});
#pragma once

#include "imap/connection.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedPeer {
public:
    explicit ScriptedPeer(std::vector<std::string> rows);
    ~ScriptedPeer();  // waits for the script to end (bounded)
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    int port() const { return port_; }
    // Where a client reaches this peer: plain IMAP on 127.0.0.1:port().
    imap::Endpoint endpoint() const {
        imap::Endpoint ep;
        ep.host = "127.0.0.1";
        ep.port = port_;
        return ep;
    }
    // Waits for the script to end, then every mismatch ("row 3: expected
    // ..., got ..."); empty when the client said exactly what was expected.
    std::vector<std::string> mismatches();
    // Every line the client sent, in order (after the script has ended).
    std::vector<std::string> received();

private:
    void play();
    void finish();

    std::vector<std::string> rows_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> mismatches_, received_;
};
