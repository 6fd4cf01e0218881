/*
 * Runs a throwaway Dovecot IMAP server for the tests, on loopback ports and in a private temporary
 * folder. A test CA, a second unrelated CA and two server certificates are made with openssl once
 * per process; each DovecotServer copies the server keys, writes a users file and a config with
 * fresh ports, then starts Dovecot in the foreground and waits until it greets. Seeding and
 * reading go through one cached admin session logged in as the default user, which stop() drops
 * before it ends the process. use_in_config() points the settings store at the server and sets
 * SSL_CERT_FILE to the test CA.
 */
#include "support_dovecot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "config/config.h"
#include "imap/commands.h"
#include "imap/mutf7.h"
#include "support_files.h"
#include "support_sockets.h"

namespace fs = std::filesystem;

namespace {

// mkdtemp replaces the trailing XXXXXX inside the buffer itself, hence tmpl.data(); a failure
// throws rather than returning an empty path.
fs::path make_world_readable_dir(const char* pattern) {
    std::string tmpl = std::string("/tmp/") + pattern;
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    ::chmod(tmpl.c_str(), 0755);  // Dovecot's unprivileged processes must enter it
    return tmpl;
}

// args is taken by value so "openssl" can be put in front; args[1] is then the subcommand named in
// the error. Running in dir makes the relative key and certificate names land there.
void run_openssl(std::vector<std::string> args, const fs::path& dir) {
    args.insert(args.begin(), "openssl");
    ChildOptions in_dir;
    in_dir.cwd = dir;
    const ProgramRun run = run_program(args, in_dir);
    if (run.exit_code != 0) throw std::runtime_error("openssl failed: " + args[1] + "\n" + run.err);
}

// The test CA, the server certificates and a second, unrelated CA, made once
// per process and removed at exit.
struct Certificates {
    fs::path dir;
    Certificates() {
        dir = make_world_readable_dir("halvorin-certs-XXXXXX");
        // Appends the options for a new unencrypted (-nodes) P-256 EC key, written to name.key, to
        // the given openssl arguments.
        const auto new_key = [](const std::string& name, std::vector<std::string> args) {
            args.insert(args.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                     "-keyout", name + ".key"});
            return args;
        };
        // Both CAs are self-signed with CA:TRUE and keyCertSign. Only "ca" signs the leaves below,
        // so other-ca.crt is a trust anchor that matches no server certificate.
        for (const std::string ca : {"ca", "other-ca"}) {
            run_openssl(new_key(ca, {"req", "-x509", "-out", ca + ".crt", "-days", "3650", "-subj",
                                     "/CN=Halvorin Test " + ca, "-addext", "basicConstraints=critical,CA:TRUE",
                                     "-addext", "keyUsage=critical,keyCertSign,cRLSign"}),
                        dir);
        }
        // "server" names localhost and both loopback addresses; "wrong" names only
        // wrong-host.example, so it matches none of the addresses it is served on.
        const std::pair<const char*, const char*> leaves[] = {
            {"server", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"},
            {"wrong", "subjectAltName=DNS:wrong-host.example"},
        };
        for (const auto& [name, san] : leaves) {
            const std::string n = name;
            write_file(dir / (n + ".ext"), std::string(san) + "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
            run_openssl(new_key(n, {"req", "-out", n + ".csr", "-subj",
                                    n == "server" ? "/CN=localhost" : "/CN=wrong-host.example"}),
                        dir);
            // -CAcreateserial creates the serial file on the first signing, and the second signing
            // reuses it.
            run_openssl({"x509", "-req", "-in", n + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                         "-days", "3650", "-out", n + ".crt", "-extfile", n + ".ext"},
                        dir);
        }
        // Keys too become 0644, so Dovecot's unprivileged processes can read what the servers
        // copy.
        for (const auto& f : fs::directory_iterator(dir)) ::chmod(f.path().c_str(), 0644);
    }
    ~Certificates() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// A function-local static is built on the first call only and destroyed at exit, which removes the
// folder.
const Certificates& certificates() {
    static Certificates certs;
    return certs;
}

// True once the plain listener answers with its greeting.
bool greets(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // The 2 s receive timeout bounds the MSG_WAITALL read; buf has one byte more than the 4
        // read, so it stays zero-terminated for the comparison.
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[5] = {};
        ok = ::recv(fd, buf, 4, MSG_WAITALL) == 4 && std::string(buf) == "* OK";
    }
    ::close(fd);
    return ok;
}

// Puts a CR before each LF that lacks one and leaves existing CRLFs alone: "a\nb\r\n" becomes
// "a\r\nb\r\n". The reserve allows for about one added CR per 40 bytes.
std::string to_crlf(const std::string& in) {
    std::string out;
    out.reserve(in.size() + in.size() / 40);
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r')) out.push_back('\r');
        out.push_back(in[i]);
    }
    return out;
}

}  // namespace

fs::path DovecotServer::ca_file() { return certificates().dir / "ca.crt"; }
fs::path DovecotServer::other_ca_file() { return certificates().dir / "other-ca.crt"; }
fs::path DovecotServer::server_cert_file() { return certificates().dir / "server.crt"; }
fs::path DovecotServer::server_key_file() { return certificates().dir / "server.key"; }

bool DovecotServer::StoredMessage::has_flag(const std::string& f) const {
    return std::find(flags.begin(), flags.end(), f) != flags.end();
}

// Order matters: the certificates and folders must exist and the users be written before
// write_config() and launch() run inside start_once().
DovecotServer::DovecotServer(const std::vector<std::pair<std::string, std::string>>& extra_users,
                             OAuth2Login oauth2)
    : oauth2_(std::move(oauth2)) {
    const auto& certs = certificates();
    dir_ = make_world_readable_dir("halvorin-dovecot-XXXXXX");
    for (const char* f : {"server.crt", "server.key", "wrong.crt", "wrong.key"})
        fs::copy_file(certs.dir / f, dir_ / f);
    fs::create_directories(dir_ / "log");
    fs::create_directories(dir_ / "state");
    fs::create_directories(dir_ / "mail");
    // As root the mail folder goes to uid and gid 65534, the same ids write_config() gives the
    // static userdb in that case.
    if (::geteuid() == 0) {
        if (::chown((dir_ / "mail").c_str(), 65534, 65534) != 0) throw std::runtime_error("chown failed");
    }
    write_file(dir_ / "users", "");
    add_user(user(), password());
    for (const auto& [name, pw] : extra_users) add_user(name, pw);
    // A rare clash with another process's port shows as a failed start.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (start_once()) return;
    }
    // The log is read before stop() and the removal, which delete the files it comes from.
    const std::string log_text = log();
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw std::runtime_error("Dovecot did not start:\n" + log_text);
}

DovecotServer::~DovecotServer() {
    // logout() may throw; it is swallowed so that stop() and the folder removal still run.
    try {
        if (admin_ && admin_->usable()) admin_->logout();
    } catch (...) {
    }
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void DovecotServer::add_user(const std::string& name, const std::string& pw) {
    {
        std::ofstream out(dir_ / "users", std::ios::binary | std::ios::app);
        // A passwd-file line: the name, the password with its {PLAIN} scheme prefix, then six
        // empty fields.
        out << name << ":{PLAIN}" << pw << "::::::\n";
    }
    // Dovecot looks at the file again at most once a second.
    if (process_) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

void DovecotServer::write_config() {
    const std::string d = dir_.string();
    std::string internal_user = "dovecot", login_user = "dovenull", group_name = "dovecot";
    std::string uid = "65534", gid = "65534";
    // Without root Dovecot cannot switch users, so every internal and login user, and the mail uid
    // and gid, become the current user and group; a failed lookup falls back to "nobody" and
    // "nogroup".
    if (::geteuid() != 0) {
        const passwd* pw = ::getpwuid(::geteuid());
        const struct group* gr = ::getgrgid(::getegid());
        internal_user = login_user = pw ? pw->pw_name : "nobody";
        group_name = gr ? gr->gr_name : "nogroup";
        uid = std::to_string(::geteuid());
        gid = std::to_string(::getegid());
    }
    std::ostringstream c;
    // The instance name comes from the mkdtemp folder name, so it differs for each server.
    // auth_failure_delay = 0 makes failed logins answer at once.
    c << "instance_name = " << dir_.filename().string() << "\n"
      << "base_dir = " << d << "/run\n"
      << "state_dir = " << d << "/state\n"
      << "log_path = " << d << "/log/dovecot.log\n"
      << "info_log_path = " << d << "/log/dovecot.log\n"
      << "protocols = imap\n"
      << "listen = 127.0.0.1\n"
      << "default_internal_user = " << internal_user << "\n"
      << "default_internal_group = " << group_name << "\n"
      << "default_login_user = " << login_user << "\n"
      << "first_valid_uid = 1\n"
      << "auth_mechanisms = plain login" << (oauth2_.introspection_url.empty() ? "" : " " + oauth2_.mechanisms) << "\n"
      << "disable_plaintext_auth = no\n"
      << "auth_failure_delay = 0\n"
      << "auth_username_chars =\n"
      << "auth_verbose = yes\n"
      << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << d << "/users\n"
      << (oauth2_.introspection_url.empty() ? "" : "  mechanisms = plain login\n") << "}\n";
    // With an introspection URL the extra mechanisms go to a second, oauth2 passdb, while the
    // password passdb is limited to plain and login.
    if (!oauth2_.introspection_url.empty()) {
        c << "passdb {\n  driver = oauth2\n  mechanisms = " << oauth2_.mechanisms << "\n  args = " << d
          << "/oauth2.conf.ext\n}\n";
        write_file(dir_ / "oauth2.conf.ext", "introspection_mode = post\nintrospection_url = " +
                                                 oauth2_.introspection_url +
                                                 "\nforce_introspection = yes\nusername_attribute = username\n"
                                                 "active_attribute = active\nactive_value = true\n"
                                                 "timeout_msecs = 10000\n");
    }
    c
      << "userdb {\n  driver = static\n  args = uid=" << uid << " gid=" << gid << " home=" << d << "/mail/%u\n}\n"
      << "mail_location = maildir:~/Maildir\n"
      << "namespace inbox {\n  inbox = yes\n  separator = /\n  prefix =\n}\n"
      << "ssl = yes\n"
      << "ssl_cert = <" << d << "/server.crt\n"
      << "ssl_key = <" << d << "/server.key\n"
      << "local 127.0.0.2 {\n  ssl_cert = <" << d << "/wrong.crt\n  ssl_key = <" << d << "/wrong.key\n}\n"
      << "service imap-login {\n  chroot =\n"
      << "  inet_listener imap {\n    address = 127.0.0.1\n    port = " << imap_port_ << "\n  }\n"
      << "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " << imaps_port_ << "\n    ssl = yes\n  }\n"
      << "  inet_listener imaps_wrong {\n    address = 127.0.0.2\n    port = " << wrong_port_
      << "\n    ssl = yes\n  }\n}\n"
      << "service anvil {\n  chroot =\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n"
      << "protocol imap {\n  mail_max_userip_connections = 100\n}\n";
    write_file(dir_ / "dovecot.conf", c.str());
}

// stop() first so that a retry leaves no earlier process behind; each attempt takes new ports,
// since a port clash is the failure expected here.
bool DovecotServer::start_once() {
    stop();
    imap_port_ = test_sockets::free_port("127.0.0.1");
    imaps_port_ = test_sockets::free_port("127.0.0.1");
    wrong_port_ = test_sockets::free_port("127.0.0.2");
    write_config();
    return launch();
}

void DovecotServer::stop_server() { stop(); }

// Reuses the existing config and ports, unlike start_once(), so settings that already point at the
// server stay valid; up to 20 tries 250 ms apart.
void DovecotServer::start_server_again() {
    if (process_) return;
    // The old listeners may linger for a moment after the stop.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (launch()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    throw std::runtime_error("Dovecot did not start again:\n" + log());
}

// False when Dovecot exits early, or when it has not greeted after 200 checks of 50 ms; in the
// latter case process_ stays set until the next stop(). -F keeps Dovecot in the foreground as the
// child that RunningProgram holds.
bool DovecotServer::launch() {
    std::error_code ec;
    fs::remove_all(dir_ / "run", ec);  // a stale socket there delays the first login
    process_ = std::make_unique<RunningProgram>(
        std::vector<std::string>{"dovecot", "-F", "-c", (dir_ / "dovecot.conf").string()}, dir_ / "log" / "stdout.log");
    for (int i = 0; i < 200; ++i) {  // at most about 10 s
        if (process_->wait(std::chrono::milliseconds(0))) {
            process_.reset();
            return false;
        }
        if (greets(imap_port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void DovecotServer::stop() {
    // The admin session is dropped first, as it belongs to the server being ended.
    admin_.reset();
    if (!process_) return;
    process_->signal(SIGTERM);
    process_->wait(std::chrono::milliseconds(200));
    // A throwaway instance need not shut down gracefully: end the whole group.
    process_.reset();
}

std::string DovecotServer::log() const {
    return read_file_if_any(dir_ / "log" / "dovecot.log") + read_file_if_any(dir_ / "log" / "stdout.log");
}

// Reconnects when there is no session or it is no longer usable, as after stop_server().
imap::Connection& DovecotServer::admin() {
    // One session for all seeding and reading: a login per call costs the
    // server a new process each time.
    if (!admin_ || !admin_->usable()) {
        admin_.reset();
        imap::Endpoint ep;
        ep.host = "127.0.0.1";
        ep.port = imap_port_;
        auto conn = std::make_unique<imap::Connection>(ep);
        conn->login(user(), password());
        admin_ = std::move(conn);
    }
    return *admin_;
}

void DovecotServer::create_folder(const std::string& utf8_name) {
    auto& conn = admin();
    // Folder names go out in modified UTF-7; a plain ASCII name such as "Verarbeitet" is
    // unchanged.
    conn.run("CREATE", {imap::Arg::raw("CREATE"), imap::Arg::string(imap::mutf7_encode(utf8_name))});
}

std::uint32_t DovecotServer::append(const std::string& folder, std::string raw_message, bool seen) {
    auto& conn = admin();
    std::vector<imap::Arg> args{imap::Arg::raw("APPEND"), imap::Arg::string(imap::mutf7_encode(folder))};
    if (seen) args.push_back(imap::Arg::raw("(\\Seen)"));
    // A message always holds a CRLF, so it goes out as a literal.
    args.push_back(imap::Arg::string(to_crlf(raw_message)));
    auto res = conn.run("APPEND", args);
    // The tagged response code reads "APPENDUID <uidvalidity> <uid>"; for "APPENDUID 17 3" the
    // method returns 3.
    std::istringstream code(res.tagged.code);
    std::string word;
    std::uint32_t validity = 0, uid = 0;
    code >> word >> validity >> uid;
    if (word != "APPENDUID" || uid == 0) throw std::runtime_error("APPEND without APPENDUID");
    return uid;
}

std::vector<DovecotServer::StoredMessage> DovecotServer::messages(const std::string& folder) {
    auto& conn = admin();
    imap::examine(conn, folder);
    // BODY.PEEK reads the message without setting \Seen, so reading leaves the flags the tests
    // check unchanged.
    auto res = conn.run("UID FETCH", {imap::Arg::raw("UID FETCH 1:* (UID FLAGS BODY.PEEK[])")});
    std::vector<StoredMessage> out;
    for (auto& r : res.untagged) {
        if (r.name != "FETCH" || r.data.empty()) continue;
        StoredMessage m{0, {}, {}};
        const auto& items = r.data[0].items;
        // The items alternate name and value; the i + 1 bound skips a trailing name without a
        // value.
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
            if (items[i].is_atom("UID")) m.uid = items[i + 1].as_number().value_or(0);
            if (items[i].is_atom("BODY[]")) m.body = items[i + 1].text;
            if (items[i].is_atom("FLAGS"))
                for (const auto& f : items[i + 1].items) m.flags.push_back(f.text);
        }
        out.push_back(std::move(m));
    }
    // Sorted by uid so callers get a fixed order whatever order the FETCH responses came in.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.uid < b.uid; });
    return out;
}

std::vector<std::string> DovecotServer::folders() {
    auto& conn = admin();
    auto names = imap::list(conn);
    return names;
}

void DovecotServer::set_flags(const std::string& folder, std::uint32_t uid, const std::string& flags) {
    auto& conn = admin();
    imap::select(conn, folder);
    imap::uid_store_add_flags(conn, uid, flags);
}

void DovecotServer::use_in_config(Transport t) const {
    using config::Key;
    config::set(Key::IMAP_SERVER, std::string("127.0.0.1"));
    // Implicit TLS uses the imaps port; plain and STARTTLS both use the plain imap port.
    config::set(Key::IMAP_PORT, static_cast<std::int64_t>(t == Transport::ImplicitTls ? imaps_port_ : imap_port_));
    config::set(Key::IMAP_USER, user());
    config::set(Key::IMAP_PASSWORD, password());
    config::set(Key::IMAP_USE_SSL, t == Transport::ImplicitTls);
    config::set(Key::IMAP_STARTTLS, t == Transport::Starttls);
    trust_.emplace("SSL_CERT_FILE", ca_file().string());
}
