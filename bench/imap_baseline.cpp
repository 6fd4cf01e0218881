// The floor no gateway can beat: our own IMAP layer alone fetches every
// unseen message of a folder, writes its bytes to a file and moves it into
// the processed folder (UID COPY, UID STORE, expunge), nothing else.
//
//   imap_baseline --server=127.0.0.1 --port=993 --user=alice
//                 [--transport=implicit|starttls|plain] [--folder=INBOX]
//                 [--processed=Verarbeitet] [--out=DIR]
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

#include "imap/commands.h"
#include "common/files.h"

namespace {

std::map<std::string, std::string> options(int argc, char** argv) {
    std::map<std::string, std::string> opt = {
        {"server", "127.0.0.1"}, {"port", "993"}, {"user", ""}, {"password", ""},
        {"transport", "implicit"}, {"folder", "INBOX"}, {"processed", "Verarbeitet"}, {"out", "baseline-out"}};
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
    return opt;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        auto opt = options(argc, argv);
        const auto started = std::chrono::steady_clock::now();
        imap::Endpoint ep;
        ep.host = opt["server"];
        ep.port = std::stoi(opt["port"]);
        ep.implicit_tls = opt["transport"] == "implicit";
        imap::Connection conn(ep);
        if (opt["transport"] == "starttls") conn.starttls();
        conn.login(opt["user"], opt["password"]);
        imap::select(conn, opt["folder"]);
        const std::filesystem::path out = halvorin::utf8_to_path(opt["out"]);
        halvorin::create_directories(out);
        std::size_t count = 0, bytes = 0;
        for (const auto uid : imap::uid_search_unseen(conn)) {
            const std::string raw = imap::uid_fetch_body(conn, uid);
            std::ofstream file(out / (std::to_string(uid) + ".eml"), std::ios::binary | std::ios::trunc);
            file.write(raw.data(), static_cast<std::streamsize>(raw.size()));
            if (!file.flush()) throw std::runtime_error("cannot write " + std::to_string(uid) + ".eml");
            imap::uid_copy(conn, uid, opt["processed"]);
            imap::uid_store_add_flags(conn, uid, "\\Deleted");
            if (conn.has_capability("UIDPLUS"))
                imap::uid_expunge(conn, uid);
            else
                imap::expunge(conn);
            ++count;
            bytes += raw.size();
        }
        conn.logout();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("imap_baseline: %zu messages, %.1f MB, %.3f s, %.1f messages/s\n", count, bytes / 1e6, seconds,
                    seconds > 0 ? count / seconds : 0.0);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "imap_baseline: %s\n", e.what());
        return 1;
    }
}
