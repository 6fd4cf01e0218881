// One IMAP4rev1 client connection (RFC 3501) on GIO streams: implicit TLS or
// plain with STARTTLS, login, tagged commands "a1", "a2", ... in order, IDLE
// and LOGOUT; the mailbox commands are in imap/commands.h. Folder names are UTF-8 at this interface and
// modified UTF-7 on the wire. Every string argument goes out quoted or as a
// literal, so no setting can end a command early.
//
// Failures are halvorin::ImapError whose text names the command and ends with
// the server's own words ("UID COPY fehlgeschlagen: [TRYCREATE] ..."); a
// cancelled GCancellable gives halvorin::InterruptedError. User names and
// passwords never appear in an error text. Not thread-safe: one thread owns it.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/gobj.h"
#include "imap/reader.h"

namespace imap {

// One argument of a command: raw protocol text we produce ourselves
// (numbers, keywords, "(\Deleted)"), or a string that is quoted or sent as
// a literal as its bytes need.
struct Arg {
    enum class Kind { Raw, String };
    Kind kind;
    std::string text;
    static Arg raw(std::string s) { return {Kind::Raw, std::move(s)}; }
    static Arg string(std::string s) { return {Kind::String, std::move(s)}; }
};

// A completed command: its tagged OK and the untagged responses that came
// while it ran (solicited or not, in arrival order).
struct Result {
    Response tagged;
    std::vector<Response> untagged;
};

// One command of a pipeline: `label` names it in error texts.
struct Command {
    std::string label;
    std::vector<Arg> args;
};

// How a wait in IDLE ended.
enum class IdleEnd { NewData, TimedOut, Stopped };

struct Endpoint {
    std::string host;
    int port = 0;
    bool implicit_tls = false;
    GCancellable* cancellable = nullptr;  // borrowed; may be null
    unsigned timeout_seconds = 30;        // connect, handshake and every read
    // Each command as a whole (connecting with its greeting, a login, a
    // search), however slowly the server trickles its reply; a literal in
    // the reply adds time for its size (see Connection::read_literal_into).
    std::chrono::milliseconds command_deadline = std::chrono::seconds(60);
};

class Connection {
public:
    // Connects (TLS from the first byte when implicit_tls), verifies the
    // server's certificate (chain and host name; trust from env SSL_CERT_FILE
    // when set, else the system store), reads the greeting and learns the
    // capabilities. Throws ImapError.
    explicit Connection(const Endpoint& endpoint);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // RFC 3501 6.2.1: upgrades the plain connection and asks for the
    // capabilities again. Bytes the server sent before the handshake are
    // refused, never read as if protected. Throws ImapError (not rewrapped).
    void starttls();
    // AUTHENTICATE PLAIN (RFC 4616) when offered, else LOGIN with both
    // arguments quoted or as literals. Throws ImapError without credentials.
    void login(const std::string& user, const std::string& password);
    // OAuth 2.0 bearer token login: AUTHENTICATE XOAUTH2 when offered, else
    // OAUTHBEARER (RFC 7628); the first response goes out as SASL-IR when
    // the server offers it. A refusal throws ImapError with the server's
    // text and the status of its JSON challenge; the token never appears in
    // an error text.
    void authenticate_bearer(const std::string& user, const std::string& access_token);
    // Capability as announced (case-insensitive), e.g. "UIDPLUS".
    bool has_capability(std::string_view name) const;

    // LOGOUT and close; throws ImapError when the server does not confirm.
    void logout();

    // RFC 2177 IDLE: waits for the server to report new data (EXISTS or a
    // flag change), for `seconds` to pass, or for `stop()` to become true
    // (asked at least once a second), then ends IDLE with DONE and reads its
    // completion. A refused IDLE throws ImapError with the connection still
    // usable; a drop throws and leaves it unusable.
    IdleEnd idle(unsigned seconds, const std::function<bool()>& stop);

    // RFC 3501 5.5: sends every command before reading any reply and matches
    // the replies by tag. Returns each command's result in order; a NO or
    // BAD is left in its Result, not thrown. A drop, a time-out or a cancel
    // throws. String arguments that would need a synchronising literal are
    // refused (ImapError) unless the server offers LITERAL+.
    std::vector<Result> run_pipelined(const std::vector<Command>& commands);

    // Runs one tagged command made of `args` joined by blanks. `label` names
    // it in error texts (never arguments). Throws ImapError on NO, BAD, a
    // drop or a time-out; InterruptedError when cancelled.
    Result run(std::string_view label, const std::vector<Arg>& args);

    // RFC 3501 5.5: sends one command now and leaves its reply for
    // take_reply(ticket). Any command sent after it reads the replies of the
    // ones sent earlier first, in order, and keeps them for take_reply, so
    // the session stays in step. Literals as in run_pipelined.
    // A server may run pipelined commands side by side (Dovecot does): an
    // untagged response that `claims` accepts is this command's, whichever
    // command's reply was being read when it came, and tagged replies of
    // commands sent early may come in any order.
    std::string send_early(std::string_view label, const std::vector<Arg>& args,
                           std::function<bool(const Response&)> claims = {});
    // The same for several commands at once, in one write; their tickets in order.
    std::vector<std::string> send_early(const std::vector<Command>& commands);
    // The result of a command sent with send_early, reading up to its reply
    // when that has not come yet. A NO or BAD is left in the Result; a drop,
    // a time-out or a cancel throws.
    Result take_reply(const std::string& ticket);

    // False once the connection broke, was cancelled or logged out.
    bool usable() const noexcept { return !broken_; }

private:
    void login_with_password(const std::string& user, const std::string& password);
    void bearer_exchange(const std::string& mechanism, const std::string& response,
                         const std::string& error_answer);
    // One AUTHENTICATE exchange (RFC 3501 6.2.2) whose client response is
    // `response` (base64 text): with the command when `initial` (SASL-IR),
    // else in answer to the first "+". Each later challenge goes to `answer`
    // with its text; the line it returns goes back. Returns the tagged reply,
    // a NO or BAD included. The response never appears in an error text.
    Response authenticate(const std::string& mechanism, const std::string& response, bool initial,
                          const std::function<std::string(const std::string&)>& answer);
    void handshake_tls();
    void read_greeting();
    void learn_capabilities(const Response& r);
    void request_capabilities();
    Response read_response(std::string_view label);
    std::string read_line(std::string_view label);
    void fill(std::string_view label);
    void read_literal_into(std::string_view label, std::string& raw, std::size_t n);
    [[noreturn]] void fail_closed(std::string_view label);
    void send(std::string_view label, std::string_view bytes);
    [[noreturn]] void fail_io(std::string_view label, const halvorin::GErrorHolder& err);
    void handle_untagged(Response& r, std::vector<Response>* collect);
    // While it lives, reads and writes ignore the cancellable and time out
    // after a few seconds: for the last words of a session after a stop.
    class Uncancellable {
    public:
        explicit Uncancellable(Connection& c);
        ~Uncancellable();
        Uncancellable(const Uncancellable&) = delete;
        Uncancellable& operator=(const Uncancellable&) = delete;

    private:
        Connection& conn_;
        GCancellable* saved_;
    };
    static constexpr unsigned kCalmTimeout = 5;

    // While it lives, reading a reply must end within the endpoint's command
    // deadline from now (or by an earlier deadline already running).
    class Deadline {
    public:
        explicit Deadline(Connection& c);
        ~Deadline();
        Deadline(const Deadline&) = delete;
        Deadline& operator=(const Deadline&) = delete;

    private:
        Connection& conn_;
        gint64 saved_;
    };
    void wait_input(std::string_view label);

    // Reads responses until the tagged reply of `tag` (into result.tagged,
    // untagged ones into result.untagged) and returns false; or, when
    // `want_continuation`, until a "+" and returns true, its text in
    // `continuation_text` when given.
    bool await_reply(std::string_view label, const std::string& tag, Result& result,
                     bool want_continuation, std::string* continuation_text = nullptr);
    // Reads the replies of every command sent early that have not come yet;
    // `label` names the command that waits for them in error texts.
    void settle_early(std::string_view label);
    std::string encode_command(const std::string& tag, const Command& command);
    bool wait_readable(int timeout_ms);
    void close_stream() noexcept;

    Endpoint endpoint_;
    halvorin::GObjPtr<GSocketConnection> socket_;
    halvorin::GObjPtr<GIOStream> stream_;  // the socket, or the TLS connection over it
    std::string inbuf_;
    // Commands sent early, oldest first, with their replies once read.
    struct Early {
        std::string tag, label;
        bool settled = false;
        Result result;
        std::function<bool(const Response&)> claims;
    };
    // Hands a response read while waiting for `awaited` to the command sent
    // early that it belongs to; false when it is the awaited command's.
    bool route_to_early(Response& r, const std::string& awaited);
    std::deque<Early> early_;
    std::set<std::string> caps_;  // upper case
    std::string bye_text_;
    unsigned next_tag_ = 1;
    bool broken_ = false;
    bool caps_learned_ = false;
    gint64 deadline_ = 0;  // monotonic µs by which the running command must end; 0: none
};

}  // namespace imap
