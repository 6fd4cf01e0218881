// The fixture of the loop tests against Dovecot: settings in a temporary
// folder, a server with the processed folder, sample messages, and a loop run
// on a thread of its own that the test stops.
#pragma once

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "config/config.h"
#include "common/errors.h"
#include "gateway_test_support.h"
#include "gateway/gateway.h"
#include "support_dovecot.h"
#include "support_tmpdir.h"
#include "common/util.h"

namespace gateway_test {

namespace fs = std::filesystem;
using config::Key;


inline const bool gmime_ready = [] {
    g_mime_init();
    return true;
}();

inline const std::string kReport = "%PDF-1.4 pretend report\n";
inline const std::string kNoExt = "no extension here";

// A message with an umlaut subject, a text body and two attachments.
inline std::string message_with_attachments(const std::string& encoded_subject) {
    return "From: Anna <anna@example.org>\n"
           "To: alice@example.org\n"
           "Subject: " + encoded_subject + "\n"
           "MIME-Version: 1.0\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\n"
           "\n"
           "--b1\n"
           "Content-Type: text/plain; charset=utf-8\n"
           "\n"
           "Hallo, anbei der Bericht.\n"
           "--b1\n"
           "Content-Type: application/pdf; name=\"report.pdf\"\n"
           "Content-Disposition: attachment; filename=\"report.pdf\"\n"
           "Content-Transfer-Encoding: base64\n"
           "\n"
           "JVBERi0xLjQgcHJldGVuZCByZXBvcnQK\n"
           "--b1\n"
           "Content-Type: application/octet-stream\n"
           "Content-Disposition: attachment; filename=\"noext\"\n"
           "\n"
           + kNoExt + "\n"
           "--b1--\n";
}

inline const std::string kGruesse = "=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=";
inline const std::string kPlainNoSubject = "From: bob@example.org\nTo: alice@example.org\n\nNur Text.\n";

inline std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Only the lines of the given levels' text, without the trace lines.
inline std::vector<std::string> first_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.substr(0, l.find('\n')));
    return out;
}

class GatewayLoop : public ::testing::Test {
protected:
    void SetUp() override {
        gateway_test::use_folders_in(app.path());
        gateway::setup_logging();
        server.use_in_config(Transport::ImplicitTls);
        server.create_folder("Verarbeitet");
        config::set(Key::PROCESSED_FOLDER, std::string("Verarbeitet"));
        config::set(Key::POLL_INTERVAL, std::int64_t{1});
        gateway::running = true;
    }
    fs::path out(const std::string& name = "") const { return app.path() / "output" / name; }
    std::vector<std::string> temp_files() const {
        std::vector<std::string> temps;
        for (const auto& n : files_in(app.path() / "data"))
            if (n.ends_with(".incoming")) temps.push_back(n);
        return temps;
    }

    TempDir app;
    DovecotServer server;
};

}  // namespace gateway_test
