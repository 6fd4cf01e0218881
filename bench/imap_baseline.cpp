// The floor no gateway can beat: our own IMAP layer alone fetches every
// unseen message of a folder, writes its bytes to a file and moves it into
// the processed folder, nothing else. By default with the gateway's own
// client and commands: the next message fetched ahead while one is written,
// the move's commands sent together (UID MOVE where offered). With
// --mode=sequential one command at a time: UID FETCH, UID COPY, UID STORE,
// expunge, each awaited, as a simple client does it.
//
//   imap_baseline --server=127.0.0.1 --port=993 --user=alice
//                 [--transport=implicit|starttls|plain] [--folder=INBOX]
//                 [--processed=Verarbeitet] [--out=DIR] [--mode=pipelined|sequential]
//
// The password comes from env IMAP_BASELINE_PASSWORD (or --password=...);
// every option can also be given as env IMAP_BASELINE_<NAME>. Trust for TLS
// as in the program: env SSL_CERT_FILE or the system store. Prints the count,
// the seconds and messages per second on one line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "common/files.h"
#include "config/config.h"
#include "imap/commands.h"
#include "imap/mail_client.h"

namespace {

using Options = std::map<std::string, std::string>;

Options options(int argc, char** argv) {
    Options opt = {{"server", "127.0.0.1"}, {"port", "993"}, {"user", ""}, {"password", ""},
                   {"transport", "implicit"}, {"folder", "INBOX"}, {"processed", "Verarbeitet"},
                   {"out", "baseline-out"}, {"mode", "pipelined"}};
    for (auto& [name, value] : opt) {
        std::string env = "IMAP_BASELINE_" + name;
        for (char& c : env) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (const char* v = std::getenv(env.c_str())) value = v;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        if (arg.rfind("--", 0) != 0 || eq == std::string::npos || !opt.count(arg.substr(2, eq - 2)))
            throw std::runtime_error("unknown argument: " + arg);
        opt[arg.substr(2, eq - 2)] = arg.substr(eq + 1);
    }
    if (opt["mode"] != "pipelined" && opt["mode"] != "sequential")
        throw std::runtime_error("unknown mode: " + opt["mode"]);
    return opt;
}

void write_message(const std::filesystem::path& out, std::uint32_t uid, const std::string& raw) {
    std::ofstream file(out / (std::to_string(uid) + ".eml"), std::ios::binary | std::ios::trunc);
    file.write(raw.data(), static_cast<std::streamsize>(raw.size()));
    if (!file.flush()) throw std::runtime_error("cannot write " + std::to_string(uid) + ".eml");
}

struct Totals {
    std::size_t count = 0, bytes = 0;
};

// The gateway's client: the same connection rules, commands and pipelining.
Totals run_pipelined(Options& opt, const std::filesystem::path& out) {
    using config::Key;
    config::set(Key::IMAP_SERVER, opt["server"]);
    config::set(Key::IMAP_PORT, std::int64_t{std::stoi(opt["port"])});
    config::set(Key::IMAP_USE_SSL, opt["transport"] == "implicit");
    config::set(Key::IMAP_STARTTLS, opt["transport"] == "starttls");
    config::set(Key::IMAP_AUTH, std::string("password"));
    config::set(Key::IMAP_USER, opt["user"]);
    config::set(Key::IMAP_PASSWORD, opt["password"]);
    config::set(Key::IMAP_FOLDER, opt["folder"]);
    config::set(Key::PROCESSED_FOLDER, opt["processed"]);
    mail_client::MailClient client;
    Totals t;
    const auto uids = client.fetch_unseen();
    client.plan_batch(uids);
    for (std::size_t i = 0; i < uids.size(); ++i) {
        const std::uint32_t uid = uids[i];
        std::size_t size = 0;
        {
            const std::string raw = client.fetch_message(uid);
            // The server sends the next message while this one is written.
            if (i + 1 < uids.size()) client.fetch_ahead(uids[i + 1], raw.size());
            write_message(out, uid, raw);
            size = raw.size();
        }
        client.move_processed(uid);
        ++t.count;
        t.bytes += size;
    }
    client.close();
    return t;
}

Totals run_sequential(Options& opt, const std::filesystem::path& out) {
    imap::Endpoint ep;
    ep.host = opt["server"];
    ep.port = std::stoi(opt["port"]);
    ep.implicit_tls = opt["transport"] == "implicit";
    imap::Connection conn(ep);
    if (opt["transport"] == "starttls") conn.starttls();
    conn.login(opt["user"], opt["password"]);
    imap::select(conn, opt["folder"]);
    Totals t;
    for (const auto uid : imap::uid_search_unseen(conn)) {
        const std::string raw = imap::uid_fetch_body(conn, uid);
        write_message(out, uid, raw);
        imap::uid_copy(conn, uid, opt["processed"]);
        imap::uid_store_add_flags(conn, uid, "\\Deleted");
        if (conn.has_capability("UIDPLUS"))
            imap::uid_expunge(conn, uid);
        else
            imap::expunge(conn);
        ++t.count;
        t.bytes += raw.size();
    }
    conn.logout();
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        auto opt = options(argc, argv);
        const auto started = std::chrono::steady_clock::now();
        const std::filesystem::path out = std::filesystem::absolute(halvorin::utf8_to_path(opt["out"]));
        halvorin::create_directories(out);
        const Totals t = opt["mode"] == "sequential" ? run_sequential(opt, out) : run_pipelined(opt, out);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("imap_baseline (%s): %zu messages, %.1f MB, %.3f s, %.1f messages/s\n", opt["mode"].c_str(),
                    t.count, t.bytes / 1e6, seconds, seconds > 0 ? t.count / seconds : 0.0);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "imap_baseline: %s\n", e.what());
        return 1;
    }
}
