#include "imap/connection.h"

#include <gio/gnetworking.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "common/tls_trust.h"
#include "imap/read_ahead.h"

namespace imap {

using halvorin::GErrorHolder;
using halvorin::GObjPtr;
using halvorin::ImapError;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// What one read under TLS takes from the socket at most.
constexpr std::size_t kReadAhead = 256 * 1024;
constexpr std::size_t kMaxLine = 8 * 1024 * 1024;  // one line outside literals
constexpr std::size_t kMaxReserve = 512 * 1024 * 1024;
// The largest literal taken: the largest message the gateway accepts. A
// larger announcement is refused before anything is allocated for it.
constexpr std::size_t kMaxLiteral = std::size_t{2} << 30;
// Continuation requests no command of ours asked for; a server that keeps
// sending them is out of step, not merely chatty.
constexpr int kMaxUnexpectedContinuations = 8;
// Untagged responses taken while one command runs. A folder list or a
// search is one response per folder or one in all; a server that floods a
// command with "* n EXISTS" would otherwise fill the memory.
constexpr std::size_t kMaxUntagged = 200000;
// A literal adds this much time per byte to its command's deadline: a fetch
// must be allowed to take as long as its message needs on a slow line, but
// a server that trickles below this rate gains nothing by announcing a big
// literal. 100 KB/s is well below any link a mailbox is used over; the
// largest literal taken (2 GiB) then gets about six hours.
constexpr gint64 kSlowestBytesPerSecond = 100 * 1024;

std::string seconds_text(gint64 us) { return std::to_string((us + G_USEC_PER_SEC - 1) / G_USEC_PER_SEC) + " s"; }

// Quoted when every byte is printable ASCII (or a blank) and the text is
// short; otherwise a literal, which carries any byte, CR and LF included.
bool quotable(std::string_view s) {
    if (s.size() > 1000) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7f;
    });
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string certificate_problems(GTlsCertificateFlags flags, const std::string& host) {
    std::vector<std::string> parts;
    if (flags & G_TLS_CERTIFICATE_UNKNOWN_CA)
        parts.push_back("Zertifikat von einer nicht vertrauenswürdigen Stelle ausgestellt");
    if (flags & G_TLS_CERTIFICATE_BAD_IDENTITY)
        parts.push_back("Zertifikat passt nicht zum Servernamen " + host);
    if (flags & G_TLS_CERTIFICATE_NOT_ACTIVATED) parts.push_back("Zertifikat noch nicht gültig");
    if (flags & G_TLS_CERTIFICATE_EXPIRED) parts.push_back("Zertifikat abgelaufen");
    if (flags & G_TLS_CERTIFICATE_REVOKED) parts.push_back("Zertifikat widerrufen");
    if (flags & G_TLS_CERTIFICATE_INSECURE) parts.push_back("Zertifikat mit unsicherem Algorithmus");
    if (flags & G_TLS_CERTIFICATE_GENERIC_ERROR) parts.push_back("Zertifikat ungültig");
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
}

struct Handshake {
    bool done = false;
    bool ok = false;
    GErrorHolder error;
};

void handshake_done(GObject* tls, GAsyncResult* result, gpointer data) {
    auto* h = static_cast<Handshake*>(data);
    h->ok = g_tls_connection_handshake_finish(G_TLS_CONNECTION(tls), result, h->error.out());
    h->done = true;
}

void forward_cancel(GCancellable*, gpointer target) { g_cancellable_cancel(G_CANCELLABLE(target)); }

gboolean cancel_at_deadline(gpointer target) {
    g_cancellable_cancel(G_CANCELLABLE(target));
    return G_SOURCE_REMOVE;
}

constexpr const char* kOAuthHint =
    "Dieses Konto verlangt wahrscheinlich die Anmeldung über OAuth2 (Einstellung Anmeldung).";

// The `status` of a server's base64 JSON error challenge (RFC 7628 3.2.2,
// and Google's XOAUTH2), or "" when it holds none.
std::string challenge_status(const std::string& challenge) {
    gsize len = 0;
    halvorin::GCharPtr raw(reinterpret_cast<char*>(g_base64_decode(challenge.c_str(), &len)));
    const auto doc = nlohmann::json::parse(std::string_view(raw ? raw.get() : "", len), nullptr, false);
    if (!doc.is_object()) return {};
    const auto it = doc.find("status");
    if (it == doc.end()) return {};
    std::string s = it->is_string() ? it->get<std::string>() : it->dump();
    // A server's word in our error text: short and printable.
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }), s.end());
    return s.substr(0, 64);
}

// RFC 5801 saslname: ',' and '=' escaped.
std::string saslname(const std::string& user) {
    std::string out;
    for (char c : user) {
        if (c == ',') out += "=2C";
        else if (c == '=') out += "=3D";
        else out += c;
    }
    return out;
}

}  // namespace

Connection::Connection(const Endpoint& endpoint) : endpoint_(endpoint) {
    const std::string where = endpoint.host + ":" + std::to_string(endpoint.port);
    if (endpoint.port <= 0 || endpoint.port > 65535)
        throw ImapError("Verbindung zu " + where + " fehlgeschlagen: ungültiger Port");
    GObjPtr<GSocketClient> client(g_socket_client_new());
    g_socket_client_set_timeout(client.get(), endpoint.timeout_seconds);
    GObjPtr<GSocketConnectable> address(
        g_network_address_new(endpoint.host.c_str(), static_cast<guint16>(endpoint.port)));
    GErrorHolder err;
    socket_.reset(g_socket_client_connect(client.get(), address.get(), endpoint.cancellable, err.out()));
    if (!socket_) {
        if (err.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED))
            throw halvorin::InterruptedError("Verbindungsaufbau abgebrochen");
        throw ImapError("Verbindung zu " + where + " fehlgeschlagen: " + err.message());
    }
    // Commands go out as they are written: pipelined ones must not wait for
    // the acknowledgement of the previous segment.
    g_socket_set_option(g_socket_connection_get_socket(socket_.get()), IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
    stream_ = GObjPtr<GIOStream>::ref(G_IO_STREAM(socket_.get()));
    // The greeting and the capabilities asked for after it are one step.
    Deadline limit(*this);
    if (endpoint.implicit_tls) handshake_tls();
    read_greeting();
}

Connection::~Connection() { close_stream(); }

void Connection::handshake_tls() {
    const std::string where = endpoint_.host + ":" + std::to_string(endpoint_.port);
    GObjPtr<GSocketConnectable> identity(
        g_network_address_new(endpoint_.host.c_str(), static_cast<guint16>(endpoint_.port)));
    // Under TLS, GnuTLS asks for each record's header and body apart: on
    // the socket itself that is two system calls for every few kilobytes.
    GIOStream* socket = G_IO_STREAM(socket_.get());
    GObjPtr<GInputStream> in(read_ahead_new(g_io_stream_get_input_stream(socket), kReadAhead));
    GObjPtr<GIOStream> base(g_simple_io_stream_new(in.get(), g_io_stream_get_output_stream(socket)));
    GErrorHolder err;
    GObjPtr<GIOStream> tls(g_tls_client_connection_new(base.get(), identity.get(), err.out()));
    if (!tls) throw ImapError("TLS nicht verfügbar: " + err.message());
    std::string trust_failure;
    if (const auto db = halvorin::trust_from_env(trust_failure))
        g_tls_connection_set_database(G_TLS_CONNECTION(tls.get()), db.get());
    else if (!trust_failure.empty())
        throw ImapError(trust_failure);
    // The handshake runs on a private main context where a timer can end it
    // at the deadline: its reads, each within the time-out, could go on for
    // as long as a server keeps trickling.
    Handshake h;
    {
        halvorin::PrivateContext context;
        GObjPtr<GCancellable> limit(g_cancellable_new());
        const gulong forward = endpoint_.cancellable ? g_cancellable_connect(endpoint_.cancellable,
                                                                             G_CALLBACK(forward_cancel), limit.get(), nullptr)
                                                     : 0;
        GSource* timer = nullptr;
        if (deadline_) {
            const gint64 left_ms = std::max<gint64>(0, (deadline_ - g_get_monotonic_time()) / 1000);
            timer = g_timeout_source_new(static_cast<guint>(std::min<gint64>(left_ms, G_MAXUINT)));
            g_source_set_callback(timer, cancel_at_deadline, limit.get(), nullptr);
            g_source_attach(timer, context.get());
        }
        g_tls_connection_handshake_async(G_TLS_CONNECTION(tls.get()), G_PRIORITY_DEFAULT, limit.get(), handshake_done,
                                         &h);
        while (!h.done) g_main_context_iteration(context.get(), TRUE);
        if (timer) {
            g_source_destroy(timer);
            g_source_unref(timer);
        }
        if (forward) g_cancellable_disconnect(endpoint_.cancellable, forward);
    }
    if (!h.ok) {
        broken_ = true;
        if (h.error.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            if (endpoint_.cancellable && g_cancellable_is_cancelled(endpoint_.cancellable))
                throw halvorin::InterruptedError("TLS-Handshake abgebrochen");
            throw ImapError("TLS-Handshake mit " + where +
                            " fehlgeschlagen: Zeitlimit überschritten, der Server hat nicht rechtzeitig geantwortet");
        }
        std::string text = "TLS-Handshake mit " + where + " fehlgeschlagen: " + h.error.message();
        const auto problems = certificate_problems(
            g_tls_connection_get_peer_certificate_errors(G_TLS_CONNECTION(tls.get())), endpoint_.host);
        if (!problems.empty()) text += " (" + problems + ")";
        throw ImapError(text);
    }
    stream_ = std::move(tls);
}

void Connection::read_greeting() {
    Response r = read_response("Begrüßung");
    if (r.tag != "*" || (r.status != "OK" && r.status != "PREAUTH")) {
        broken_ = true;
        throw ImapError("Server verweigert die Verbindung: " + (r.text.empty() ? r.status : r.text));
    }
    learn_capabilities(r);
    if (caps_.empty()) request_capabilities();
}

void Connection::learn_capabilities(const Response& r) {
    std::vector<std::string> words;
    if (r.tag == "*" && r.name == "CAPABILITY") {
        for (const auto& v : r.data)
            if (auto t = v.as_text()) words.push_back(*t);
    } else {
        words = r.capability_code();
    }
    if (words.empty()) return;
    caps_learned_ = true;
    caps_.clear();
    for (const auto& w : words) caps_.insert(halvorin::ascii_upper(w));
}

void Connection::request_capabilities() { run("CAPABILITY", {Arg::raw("CAPABILITY")}); }

bool Connection::has_capability(std::string_view name) const { return caps_.count(halvorin::ascii_upper(name)) > 0; }

[[noreturn]] void Connection::fail_io(std::string_view label, const GErrorHolder& err) {
    broken_ = true;
    if (err.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED))
        throw halvorin::InterruptedError(std::string(label) + " abgebrochen");
    throw ImapError(std::string(label) + " fehlgeschlagen: " + err.message());
}

Connection::Deadline::Deadline(Connection& c) : conn_(c), saved_(c.deadline_) {
    const gint64 limit =
        g_get_monotonic_time() + static_cast<gint64>(c.endpoint_.command_deadline.count()) * 1000;
    if (!saved_ || limit < saved_) conn_.deadline_ = limit;
}

Connection::Deadline::~Deadline() { conn_.deadline_ = saved_; }

// Reads are non-blocking after a poll: a blocking read would wait on its own
// time-out only, and a server sending a byte now and then keeps every single
// read alive; the command's deadline has to end it.
void Connection::wait_input(std::string_view label) {
    const guint per_read = g_socket_get_timeout(g_socket_connection_get_socket(socket_.get()));
    const gint64 start = g_get_monotonic_time();
    const gint64 read_end = per_read ? start + static_cast<gint64>(per_read) * G_USEC_PER_SEC : G_MAXINT64;
    for (;;) {
        if (endpoint_.cancellable && g_cancellable_is_cancelled(endpoint_.cancellable)) {
            broken_ = true;
            throw halvorin::InterruptedError(std::string(label) + " abgebrochen");
        }
        const bool by_deadline = deadline_ && deadline_ < read_end;
        const gint64 end = by_deadline ? deadline_ : read_end;
        const gint64 now = g_get_monotonic_time();
        if (now >= end) {
            broken_ = true;
            if (by_deadline)
                throw ImapError(std::string(label) +
                                " fehlgeschlagen: Zeitlimit überschritten, der Server hat nicht rechtzeitig geantwortet");
            throw ImapError(std::string(label) + " fehlgeschlagen: Zeitüberschreitung, seit " +
                            seconds_text(now - start) + " keine Daten vom Server");
        }
        if (wait_readable(static_cast<int>(std::min<gint64>((end - now + 999) / 1000, 60 * 60 * 1000)))) return;
    }
}

void Connection::fill(std::string_view label) {
    auto* in = G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(stream_.get()));
    // Read first, wait only when nothing is there: TLS may hold the rest of
    // a record it already took from the socket, which a poll cannot see.
    for (;;) {
        const std::size_t old = inbuf_.size();
        inbuf_.resize(old + kChunk);
        GErrorHolder err;
        const gssize n =
            g_pollable_input_stream_read_nonblocking(in, inbuf_.data() + old, kChunk, endpoint_.cancellable, err.out());
        inbuf_.resize(old + static_cast<std::size_t>(std::max<gssize>(n, 0)));
        if (n > 0) return;
        if (n == 0) fail_closed(label);
        if (!err.matches(G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) fail_io(label, err);
        wait_input(label);
    }
}

[[noreturn]] void Connection::fail_closed(std::string_view label) {
    broken_ = true;
    throw ImapError(std::string(label) + " fehlgeschlagen: " +
                    (bye_text_.empty() ? std::string("Verbindung vom Server getrennt")
                                       : "Verbindung vom Server beendet: " + bye_text_));
}

void Connection::read_literal_into(std::string_view label, std::string& raw, std::size_t n) {
    if (n > kMaxLiteral) {
        broken_ = true;
        throw ImapError(std::string(label) + " fehlgeschlagen: Literal von " + std::to_string(n) +
                        " Bytes ist zu groß (höchstens " + std::to_string(kMaxLiteral) + ")");
    }
    if (deadline_) deadline_ += static_cast<gint64>(n) * G_USEC_PER_SEC / kSlowestBytesPerSecond;
    const std::size_t buffered = std::min(n, inbuf_.size());
    raw.append(inbuf_, 0, buffered);
    inbuf_.erase(0, buffered);
    std::size_t left = n - buffered;
    // Straight into the response, so a large message is held once here;
    // the room is reserved up front only for sizes a mail can sensibly have.
    if (left <= kMaxReserve) raw.reserve(raw.size() + left + 256);
    auto* in = G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(stream_.get()));
    // While much of the literal is still to come, a wait ends only once a
    // good part of it is there, not for every small piece (a thread switch
    // each, and then a read that finds little). Less than the rest by more
    // than a TLS record, which may already be half read: the wait always
    // ends. Only a hint: where the system has no such option, every piece
    // wakes it.
    struct WakeForMore {
        GSocket* sock;
        int bytes = 1;
        void want(int n) {
            if (n != bytes && g_socket_set_option(sock, SOL_SOCKET, SO_RCVLOWAT, n, nullptr)) bytes = n;
        }
        ~WakeForMore() { want(1); }
    } wake{g_socket_connection_get_socket(socket_.get())};
    constexpr std::size_t kWakeBytes = kReadAhead, kRecordMargin = 20 * 1024, kLeastWake = 16 * 1024;
    std::size_t end = raw.size();  // raw[end..] is room not yet filled
    while (left > 0) {
        if (raw.size() == end) raw.resize(end + std::min(left, kChunk * 16));
        GErrorHolder err;
        const gssize got = g_pollable_input_stream_read_nonblocking(in, raw.data() + end, raw.size() - end,
                                                                    endpoint_.cancellable, err.out());
        if (got > 0) {
            end += static_cast<std::size_t>(got);
            left -= static_cast<std::size_t>(got);
        } else if (got < 0 && err.matches(G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
            wake.want(left > kRecordMargin + kLeastWake ? static_cast<int>(std::min(kWakeBytes, left - kRecordMargin))
                                                        : 1);
            wait_input(label);
        } else if (got < 0) {
            fail_io(label, err);
        } else {
            fail_closed(label);
        }
    }
    raw.resize(end);
}

std::string Connection::read_line(std::string_view label) {
    std::size_t searched = 0;
    for (;;) {
        const auto at = inbuf_.find("\r\n", searched);
        if (at != std::string::npos) {
            std::string line = inbuf_.substr(0, at + 2);
            inbuf_.erase(0, at + 2);
            return line;
        }
        if (inbuf_.size() > kMaxLine) {
            broken_ = true;
            throw ImapError(std::string(label) + " fehlgeschlagen: Antwortzeile zu lang");
        }
        searched = inbuf_.empty() ? 0 : inbuf_.size() - 1;
        fill(label);
    }
}

Response Connection::read_response(std::string_view label) {
    std::string raw = read_line(label);
    // Literals (a message's bytes) are read into strings of their own that
    // the response takes over: never copied out of the response's text.
    std::vector<std::string> literals;
    while (auto n = trailing_literal_size(std::string_view(raw).substr(0, raw.size() - 2))) {
        read_literal_into(label, literals.emplace_back(), *n);
        raw += read_line(label);
    }
    try {
        return parse_response(raw, &literals);
    } catch (const ParseError& e) {
        // An untagged response we cannot read is skipped like any unsolicited
        // data; a broken tagged reply leaves the command's state unknown.
        if (raw.rfind("* ", 0) == 0) {
            Response skipped;
            skipped.tag = "*";
            return skipped;
        }
        broken_ = true;
        throw ImapError(std::string(label) + " fehlgeschlagen: " + e.what(), std::current_exception());
    }
}

void Connection::send(std::string_view label, std::string_view bytes) {
    GErrorHolder err;
    if (!g_output_stream_write_all(g_io_stream_get_output_stream(stream_.get()), bytes.data(), bytes.size(),
                                   nullptr, endpoint_.cancellable, err.out()))
        fail_io(label, err);
}

void Connection::handle_untagged(Response& r, std::vector<Response>* collect) {
    learn_capabilities(r);
    if (r.status == "BYE") bye_text_ = r.text;
    if (collect) collect->push_back(std::move(r));
}

Result Connection::run(std::string_view label, const std::vector<Arg>& args) {
    if (broken_ || !stream_)
        throw ImapError(std::string(label) + " fehlgeschlagen: keine Verbindung zum IMAP-Server");
    // A synchronising literal waits for a "+" that comes after every reply
    // still owed.
    settle_early(label);
    const std::string tag = "a" + std::to_string(next_tag_++);
    Deadline limit(*this);
    Result result;
    auto check = [&] {
        if (result.tagged.status != "OK")
            throw ImapError(std::string(label) + " fehlgeschlagen: " + result.tagged.text);
    };

    std::string pending = tag;
    for (const auto& a : args) {
        pending += ' ';
        if (a.kind == Arg::Kind::Raw || quotable(a.text)) {
            pending += a.kind == Arg::Kind::Raw ? a.text : quote(a.text);
            continue;
        }
        const bool nonsync = has_capability("LITERAL+");
        pending += "{" + std::to_string(a.text.size()) + (nonsync ? "+}\r\n" : "}\r\n");
        if (!nonsync) {
            send(label, pending);
            pending.clear();
            if (!await_reply(label, tag, result, true)) {
                check();
                throw ImapError(std::string(label) + " fehlgeschlagen: Literal nicht angenommen");
            }
        }
        pending += a.text;
    }
    pending += "\r\n";
    send(label, pending);
    if (await_reply(label, tag, result, false))
        throw ImapError(std::string(label) + " fehlgeschlagen: unerwartete Fortsetzungsanfrage");
    check();
    return result;
}

bool Connection::await_reply(std::string_view label, const std::string& tag, Result& result,
                             bool want_continuation, std::string* continuation_text) {
    int unexpected_continuations = 0;
    for (;;) {
        Response r = read_response(label);
        if (r.tag == "+") {
            if (want_continuation) {
                if (continuation_text) *continuation_text = std::move(r.text);
                return true;
            }
            if (++unexpected_continuations >= kMaxUnexpectedContinuations) {
                broken_ = true;
                throw ImapError(std::string(label) + " fehlgeschlagen: unerwartete Fortsetzungsanfrage");
            }
            continue;
        }
        if (!early_.empty() && route_to_early(r, tag)) continue;
        if (r.tag == "*") {
            if (result.untagged.size() >= kMaxUntagged) {
                broken_ = true;
                throw ImapError(std::string(label) + " fehlgeschlagen: zu viele Antworten des Servers");
            }
            handle_untagged(r, &result.untagged);
            continue;
        }
        if (r.tag != tag) {
            broken_ = true;
            throw ImapError(std::string(label) + " fehlgeschlagen: unerwartete Antwort mit Tag " + r.tag);
        }
        learn_capabilities(r);
        result.tagged = std::move(r);
        return false;
    }
}

std::string Connection::encode_command(const std::string& tag, const Command& command) {
    std::string out = tag;
    for (const auto& a : command.args) {
        out += ' ';
        if (a.kind == Arg::Kind::Raw || quotable(a.text)) {
            out += a.kind == Arg::Kind::Raw ? a.text : quote(a.text);
        } else if (has_capability("LITERAL+")) {
            out += "{" + std::to_string(a.text.size()) + "+}\r\n" + a.text;
        } else {
            // Nothing was sent yet, so the session is still in step.
            throw ImapError(command.label + " fehlgeschlagen: Argument kann nicht vorab gesendet werden");
        }
    }
    return out + "\r\n";
}

std::vector<Result> Connection::run_pipelined(const std::vector<Command>& commands) {
    const std::string_view first = commands.empty() ? std::string_view("IMAP") : commands[0].label;
    if (broken_ || !stream_)
        throw ImapError(std::string(first) + " fehlgeschlagen: keine Verbindung zum IMAP-Server");
    std::vector<std::string> tags;
    std::string pending;
    for (const auto& c : commands) {
        tags.push_back("a" + std::to_string(next_tag_++));
        pending += encode_command(tags.back(), c);
    }
    settle_early(first);
    send(first, pending);
    std::vector<Result> results(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        // Each reply in its own time: a long pipeline is not one command.
        Deadline limit(*this);
        if (await_reply(commands[i].label, tags[i], results[i], false))
            throw ImapError(commands[i].label + " fehlgeschlagen: unerwartete Fortsetzungsanfrage");
    }
    return results;
}

std::string Connection::send_early(std::string_view label, const std::vector<Arg>& args,
                                   std::function<bool(const Response&)> claims) {
    std::string ticket = send_early(std::vector<Command>{{std::string(label), args}}).front();
    early_.back().claims = std::move(claims);
    return ticket;
}

bool Connection::route_to_early(Response& r, const std::string& awaited) {
    for (auto& e : early_) {
        if (e.settled || e.tag == awaited) continue;
        if (r.tag == e.tag) {
            learn_capabilities(r);
            e.result.tagged = std::move(r);
            e.settled = true;
            return true;
        }
        if (r.tag == "*" && e.claims && e.claims(r)) {
            if (e.result.untagged.size() >= kMaxUntagged) {
                broken_ = true;
                throw ImapError(e.label + " fehlgeschlagen: zu viele Antworten des Servers");
            }
            handle_untagged(r, &e.result.untagged);
            return true;
        }
    }
    return false;
}

std::vector<std::string> Connection::send_early(const std::vector<Command>& commands) {
    const std::string_view first = commands.empty() ? std::string_view("IMAP") : commands[0].label;
    if (broken_ || !stream_)
        throw ImapError(std::string(first) + " fehlgeschlagen: keine Verbindung zum IMAP-Server");
    std::vector<std::string> tags;
    std::string bytes;
    for (const auto& c : commands) {
        tags.push_back("a" + std::to_string(next_tag_ + tags.size()));
        bytes += encode_command(tags.back(), c);
    }
    next_tag_ += static_cast<unsigned>(tags.size());
    send(first, bytes);
    for (std::size_t i = 0; i < commands.size(); ++i) early_.push_back({tags[i], commands[i].label, false, {}, {}});
    return tags;
}

void Connection::settle_early(std::string_view label) {
    for (auto& e : early_) {
        if (e.settled) continue;
        // Its time runs from now: the reply may have waited while we worked.
        Deadline limit(*this);
        if (await_reply(label, e.tag, e.result, false))
            throw ImapError(std::string(label) + " fehlgeschlagen: unerwartete Fortsetzungsanfrage");
        e.settled = true;
    }
}

Result Connection::take_reply(const std::string& ticket) {
    const auto it = std::find_if(early_.begin(), early_.end(), [&](const Early& e) { return e.tag == ticket; });
    if (it == early_.end()) throw ImapError("IMAP fehlgeschlagen: keine ausstehende Antwort " + ticket);
    for (auto e = early_.begin(); !it->settled; ++e) {
        if (e->settled) continue;
        if (broken_ || !stream_)
            throw ImapError(it->label + " fehlgeschlagen: keine Verbindung zum IMAP-Server");
        Deadline limit(*this);
        if (await_reply(it->label, e->tag, e->result, false))
            throw ImapError(it->label + " fehlgeschlagen: unerwartete Fortsetzungsanfrage");
        e->settled = true;
    }
    Result result = std::move(it->result);
    early_.erase(it);
    return result;
}

bool Connection::wait_readable(int timeout_ms) {
    auto* in = G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(stream_.get()));
    if (g_pollable_input_stream_is_readable(in)) return true;
    // GSocket's own wait, not a poll on the descriptor: a socket is no file
    // descriptor to g_poll on Windows. A cancelled or expired wait is false.
    GSocket* sock = g_socket_connection_get_socket(socket_.get());
    return g_socket_condition_timed_wait(sock, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                         static_cast<gint64>(timeout_ms) * 1000, endpoint_.cancellable, nullptr);
}

IdleEnd Connection::idle(unsigned seconds, const std::function<bool()>& stop) {
    constexpr std::string_view label = "IDLE";
    if (broken_ || !stream_) throw ImapError("IDLE fehlgeschlagen: keine Verbindung zum IMAP-Server");
    settle_early(label);
    const std::string tag = "a" + std::to_string(next_tag_++);
    // Only the server's answers to IDLE and to DONE have a deadline; the
    // wait between them has its own length.
    {
        Deadline limit(*this);
        send(label, tag + " IDLE\r\n");
        Result result;
        if (!await_reply(label, tag, result, true))
            throw ImapError("IDLE fehlgeschlagen: " + result.tagged.text);
    }

    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds) * G_USEC_PER_SEC;
    IdleEnd end = IdleEnd::TimedOut;
    auto* in = G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(stream_.get()));
    while (end == IdleEnd::TimedOut) {
        // Whole responses that already arrived come first.
        if (inbuf_.find("\r\n") != std::string::npos) {
            Response r = read_response(label);
            handle_untagged(r, nullptr);
            if (r.tag == "*" && (r.name == "EXISTS" || r.name == "FETCH" || r.status == "BYE"))
                end = IdleEnd::NewData;
            else if (r.tag == tag) {
                // The server ended IDLE by itself (a NO or OK); nothing is pending.
                return IdleEnd::TimedOut;
            }
            continue;
        }
        if (endpoint_.cancellable && g_cancellable_is_cancelled(endpoint_.cancellable)) {
            // Ended in step, so the session can still log out.
            {
                Uncancellable calm(*this);
                Deadline limit(*this);
                send(label, "DONE\r\n");
                Result done;
                await_reply(label, tag, done, false);
            }
            throw halvorin::InterruptedError("IDLE abgebrochen");
        }
        if (stop()) {
            end = IdleEnd::Stopped;
            break;
        }
        const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
        if (left_ms <= 0) break;
        if (!wait_readable(static_cast<int>(std::min<gint64>(left_ms, 1000)))) continue;
        const std::size_t old = inbuf_.size();
        inbuf_.resize(old + kChunk);
        GErrorHolder err;
        const gssize n = g_pollable_input_stream_read_nonblocking(in, inbuf_.data() + old, kChunk,
                                                                  endpoint_.cancellable, err.out());
        inbuf_.resize(old + static_cast<std::size_t>(std::max<gssize>(n, 0)));
        if (n < 0 && err.matches(G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) continue;
        if (n < 0) fail_io(label, err);
        if (n == 0) fail_closed(label);
    }
    Deadline limit(*this);
    send(label, "DONE\r\n");
    Result done;
    await_reply(label, tag, done, false);
    return end;
}

Connection::Uncancellable::Uncancellable(Connection& c) : conn_(c), saved_(c.endpoint_.cancellable) {
    conn_.endpoint_.cancellable = nullptr;
    if (conn_.socket_) g_socket_set_timeout(g_socket_connection_get_socket(conn_.socket_.get()), kCalmTimeout);
}

Connection::Uncancellable::~Uncancellable() {
    conn_.endpoint_.cancellable = saved_;
    if (conn_.socket_)
        g_socket_set_timeout(g_socket_connection_get_socket(conn_.socket_.get()), conn_.endpoint_.timeout_seconds);
}

void Connection::close_stream() noexcept {
    if (stream_) g_io_stream_close(stream_.get(), nullptr, nullptr);
    // Under TLS the stream closed above does not reach the socket: it reads
    // through a stream of its own.
    if (socket_) g_io_stream_close(G_IO_STREAM(socket_.get()), nullptr, nullptr);
}

void Connection::starttls() {
    if (!has_capability("STARTTLS")) throw ImapError("Der Server bietet kein STARTTLS an");
    Deadline limit(*this);  // the capabilities asked for afterwards included
    run("STARTTLS", {Arg::raw("STARTTLS")});
    if (!inbuf_.empty()) {
        broken_ = true;
        throw ImapError("Der Server hat vor dem TLS-Handshake weitere Daten gesendet");
    }
    handshake_tls();
    caps_.clear();
    request_capabilities();
}

void Connection::login(const std::string& user, const std::string& password) {
    const bool offers_oauth = has_capability("AUTH=XOAUTH2") || has_capability("AUTH=OAUTHBEARER");
    Deadline limit(*this);  // the capabilities asked for afterwards included
    try {
        login_with_password(user, password);
    } catch (const ImapError& e) {
        if (!offers_oauth || broken_) throw;
        throw ImapError(std::string(e.what()) + " " + kOAuthHint, std::current_exception());
    }
}

void Connection::login_with_password(const std::string& user, const std::string& password) {
    caps_learned_ = false;
    if (has_capability("AUTH=PLAIN")) {
        const std::string token = halvorin::base64_encode(std::string(1, '\0') + user + std::string(1, '\0') + password);
        if (has_capability("SASL-IR")) {
            run("Anmeldung", {Arg::raw("AUTHENTICATE PLAIN"), Arg::raw(token)});
        } else {
            // The token goes out in answer to the server's "+" and is never
            // part of a logged command; a further round is cancelled.
            int extra_rounds = 0;
            const Response reply = authenticate("PLAIN", token, false, [&](const std::string&) {
                if (++extra_rounds > 2) {
                    broken_ = true;
                    throw ImapError("Anmeldung fehlgeschlagen: unerwartete Fortsetzungsanfrage");
                }
                return std::string("*");
            });
            if (reply.status != "OK") throw ImapError("Anmeldung fehlgeschlagen: " + reply.text);
        }
    } else {
        if (has_capability("LOGINDISABLED"))
            throw ImapError("Anmeldung fehlgeschlagen: der Server erlaubt keine Anmeldung ohne TLS");
        run("Anmeldung", {Arg::raw("LOGIN"), Arg::string(user), Arg::string(password)});
    }
    // Servers announce more capabilities (UIDPLUS) after login; ask when the
    // reply did not carry them.
    if (!caps_learned_) request_capabilities();
}

void Connection::authenticate_bearer(const std::string& user, const std::string& access_token) {
    Deadline limit(*this);  // the capabilities asked for afterwards included
    caps_learned_ = false;
    if (has_capability("AUTH=XOAUTH2")) {
        bearer_exchange("XOAUTH2", "user=" + user + "\x01" "auth=Bearer " + access_token + "\x01\x01", "");
    } else if (has_capability("AUTH=OAUTHBEARER")) {
        const std::string port = std::to_string(endpoint_.port);
        bearer_exchange("OAUTHBEARER",
                      "n,a=" + saslname(user) + ",\x01host=" + endpoint_.host + "\x01port=" + port +
                          "\x01" "auth=Bearer " + access_token + "\x01\x01",
                      "\x01");
    } else {
        throw ImapError("Anmeldung fehlgeschlagen: der Server bietet keine Anmeldung über OAuth2 an "
                        "(weder AUTH=XOAUTH2 noch AUTH=OAUTHBEARER)");
    }
    if (!caps_learned_) request_capabilities();
}

// One OAuth 2.0 exchange whose single response is `response` (raw bytes,
// sent in base64). A second challenge is the server's error report: it is
// answered with `error_answer` and its status is kept for the error text.
void Connection::bearer_exchange(const std::string& mechanism, const std::string& response,
                                 const std::string& error_answer) {
    std::string status;
    const Response reply = authenticate(mechanism, halvorin::base64_encode(response), has_capability("SASL-IR"),
                                        [&](const std::string& challenge) {
                                            if (status.empty()) status = challenge_status(challenge);
                                            return halvorin::base64_encode(error_answer);
                                        });
    if (reply.status == "OK") return;
    std::string text = "Anmeldung über OAuth2 (" + mechanism + ") fehlgeschlagen: " + reply.text;
    if (!status.empty()) text += " (Status " + status + ")";
    throw ImapError(text);
}

Response Connection::authenticate(const std::string& mechanism, const std::string& response, bool initial,
                                  const std::function<std::string(const std::string&)>& answer) {
    constexpr std::string_view label = "Anmeldung";
    if (broken_ || !stream_) throw ImapError("Anmeldung fehlgeschlagen: keine Verbindung zum IMAP-Server");
    const std::string tag = "a" + std::to_string(next_tag_++);
    send(label, tag + " AUTHENTICATE " + mechanism + (initial ? " " + response : std::string()) + "\r\n");
    bool sent = initial;
    Result result;
    std::string challenge;
    while (await_reply(label, tag, result, true, &challenge)) {
        send(label, (sent ? answer(challenge) : response) + "\r\n");
        sent = true;
    }
    return std::move(result.tagged);
}

void Connection::logout() {
    if (broken_ || !stream_) {
        close_stream();
        throw ImapError("LOGOUT fehlgeschlagen: keine Verbindung zum IMAP-Server");
    }
    // Also after a stop request: the goodbye must not be cut short by it.
    Uncancellable calm(*this);
    try {
        run("LOGOUT", {Arg::raw("LOGOUT")});
    } catch (const ImapError&) {
        // A server that says BYE and closes before its tagged OK has still
        // ended the session as asked.
        if (bye_text_.empty()) {
            broken_ = true;
            throw;
        }
    }
    broken_ = true;
    close_stream();
}

}  // namespace imap
