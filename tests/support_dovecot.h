// A throwaway Dovecot IMAP server on loopback for one test (or one suite).
//
//   DovecotServer server;              // starts it; throws std::runtime_error if it cannot
//   server.use_in_config(Transport::Starttls);   // IMAP_* settings + env SSL_CERT_FILE
//   server.create_folder("Verarbeitet/Entwürfe");
//   auto uid = server.append("INBOX", "Subject: Hallo\n\nText\n");   // unseen
//   auto msgs = server.messages("INBOX");   // uid, flags, raw bytes; no state change
//
// Listeners: imaps_port() (implicit TLS, 127.0.0.1), imap_port() (plain,
// offers STARTTLS, 127.0.0.1) and wrong_host_port() (implicit TLS on
// 127.0.0.2 with a certificate for another host name, same CA). The server
// certificate names localhost, 127.0.0.1 and ::1 and is signed by ca_file();
// other_ca_file() is a CA that signed nothing the server shows. Certificates
// are made once per process with the openssl command line.
//
// The mailbox user is user() with password() (it contains a blank); more
// users can be added at any time. Folder names are UTF-8 here. Works as root
// (as CI runs) and as a normal user. The destructor stops the server and
// removes its folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support_process.h"

namespace imap { class Connection; }

enum class Transport { ImplicitTls, Starttls, Plain };

// Bearer-token logins checked by Dovecot's oauth2 passdb against a token
// introspection endpoint (RFC 7662); passwords keep working beside them.
struct OAuth2Login {
    std::string introspection_url;                 // "" = no OAuth2 logins
    std::string mechanisms = "xoauth2 oauthbearer";
};

class DovecotServer {
public:
    // Starts the server with user() and any extra (name, password) users.
    explicit DovecotServer(const std::vector<std::pair<std::string, std::string>>& extra_users = {},
                           OAuth2Login oauth2 = {});
    ~DovecotServer();
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    int imaps_port() const { return imaps_port_; }
    int imap_port() const { return imap_port_; }
    int wrong_host_port() const { return wrong_port_; }
    static std::filesystem::path ca_file();
    static std::filesystem::path other_ca_file();
    // The server certificate (localhost, 127.0.0.1, ::1) and its key, signed
    // by ca_file(), for other test servers on loopback.
    static std::filesystem::path server_cert_file();
    static std::filesystem::path server_key_file();
    std::string user() const { return "alice"; }
    std::string password() const { return "secret pass"; }
    const std::filesystem::path& folder() const { return dir_; }

    // Adds a mailbox user (no ':' or line end in either text). On a running
    // server it waits about a second, until Dovecot has seen the change.
    void add_user(const std::string& name, const std::string& password);
    // Creates a folder (UTF-8 name; "/" separates levels).
    void create_folder(const std::string& utf8_name);
    // Appends a message (line ends normalised to CRLF), unseen unless `seen`.
    // Returns its UID.
    std::uint32_t append(const std::string& folder, std::string raw_message, bool seen = false);

    struct StoredMessage {
        std::uint32_t uid;
        std::vector<std::string> flags;   // e.g. "\\Seen", "\\Deleted"
        std::string body;                 // the raw bytes, CRLF line ends
        bool has_flag(const std::string& f) const;
    };
    // Every message of the folder in UID order, read without changing any
    // flag (EXAMINE + BODY.PEEK[]).
    std::vector<StoredMessage> messages(const std::string& folder);
    // Every folder's UTF-8 name, in the server's LIST order.
    std::vector<std::string> folders();
    // Adds flags to one message as another client would, e.g. "\\Deleted".
    void set_flags(const std::string& folder, std::uint32_t uid, const std::string& flags);

    // Sets IMAP_SERVER ("127.0.0.1"), IMAP_PORT, IMAP_USER, IMAP_PASSWORD,
    // IMAP_USE_SSL and IMAP_STARTTLS for the transport, and env SSL_CERT_FILE
    // to ca_file() until the server goes. Other settings are left alone.
    void use_in_config(Transport t = Transport::ImplicitTls) const;

    // Stops the server by its master process, as an update or a crash would
    // (clients lose their connections), and starts it again with the same
    // ports, certificates and mail. Throws std::runtime_error if it does
    // not come back.
    void stop_server();
    void start_server_again();

    // The server's own log (for a failing test's message).
    std::string log() const;

private:
    void write_config();
    bool start_once();
    bool launch();
    void stop();
    imap::Connection& admin();

    std::filesystem::path dir_;
    std::unique_ptr<RunningProgram> process_;
    // The test CA is trusted (SSL_CERT_FILE) from use_in_config() until the server goes.
    mutable std::optional<ScopedEnv> trust_;
    std::unique_ptr<imap::Connection> admin_;
    int imap_port_ = 0, imaps_port_ = 0, wrong_port_ = 0;
    OAuth2Login oauth2_;
};
