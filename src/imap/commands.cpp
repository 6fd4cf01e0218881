// The commands of imap::Connection: STARTTLS, login, and the mailbox
// commands the gateway uses. The transport and the tagged-command engine are
// in imap_connection.cpp.
#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>
#include <nlohmann/json.hpp>

#include "imap/connection.h"
#include "imap/mutf7.h"
#include "common/text.h"

namespace imap {

using halvorin::ImapError;

namespace {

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
            // part of a logged command.
            if (broken_) throw ImapError("Anmeldung fehlgeschlagen: keine Verbindung zum IMAP-Server");
            const std::string tag = "a" + std::to_string(next_tag_++);
            send("Anmeldung", tag + " AUTHENTICATE PLAIN\r\n");
            bool sent = false;
            int extra_rounds = 0;
            for (;;) {
                Response r = read_response("Anmeldung");
                if (r.tag == "+" && !sent) {
                    send("Anmeldung", token + "\r\n");
                    sent = true;
                } else if (r.tag == "+") {
                    if (++extra_rounds > 2) {
                        broken_ = true;
                        throw ImapError("Anmeldung fehlgeschlagen: unerwartete Fortsetzungsanfrage");
                    }
                    send("Anmeldung", "*\r\n");  // cancel an unexpected second round
                } else if (r.tag == "*") {
                    handle_untagged(r, nullptr);
                } else if (r.tag == tag) {
                    learn_capabilities(r);
                    if (r.status != "OK") throw ImapError("Anmeldung fehlgeschlagen: " + r.text);
                    break;
                } else {
                    broken_ = true;
                    throw ImapError("Anmeldung fehlgeschlagen: unerwartete Antwort mit Tag " + r.tag);
                }
            }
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
        sasl_exchange("XOAUTH2", "user=" + user + "\x01" "auth=Bearer " + access_token + "\x01\x01", "");
    } else if (has_capability("AUTH=OAUTHBEARER")) {
        const std::string port = std::to_string(endpoint_.port);
        sasl_exchange("OAUTHBEARER",
                      "n,a=" + saslname(user) + ",\x01host=" + endpoint_.host + "\x01port=" + port +
                          "\x01" "auth=Bearer " + access_token + "\x01\x01",
                      "\x01");
    } else {
        throw ImapError("Anmeldung fehlgeschlagen: der Server bietet keine Anmeldung über OAuth2 an "
                        "(weder AUTH=XOAUTH2 noch AUTH=OAUTHBEARER)");
    }
    if (!caps_learned_) request_capabilities();
}

// One SASL exchange whose single response is `response` (raw bytes, sent in
// base64). A second challenge is the server's error report: it is answered
// with `error_answer` and its status is kept for the error text. The
// response is never part of an error text.
void Connection::sasl_exchange(const std::string& mechanism, const std::string& response,
                               const std::string& error_answer) {
    constexpr std::string_view label = "Anmeldung";
    if (broken_ || !stream_) throw ImapError("Anmeldung fehlgeschlagen: keine Verbindung zum IMAP-Server");
    const std::string tag = "a" + std::to_string(next_tag_++);
    const std::string encoded = halvorin::base64_encode(response);
    bool sent = has_capability("SASL-IR");
    send(label, tag + " AUTHENTICATE " + mechanism + (sent ? " " + encoded : std::string()) + "\r\n");
    std::string status;
    for (;;) {
        Response r = read_response(label);
        if (r.tag == "+" && !sent) {
            send(label, encoded + "\r\n");
            sent = true;
        } else if (r.tag == "+") {
            if (status.empty()) status = challenge_status(r.text);
            send(label, halvorin::base64_encode(error_answer) + "\r\n");
        } else if (r.tag == "*") {
            handle_untagged(r, nullptr);
        } else if (r.tag == tag) {
            learn_capabilities(r);
            if (r.status == "OK") return;
            std::string text = "Anmeldung über OAuth2 (" + mechanism + ") fehlgeschlagen: " + r.text;
            if (!status.empty()) text += " (Status " + status + ")";
            throw ImapError(text);
        } else {
            broken_ = true;
            throw ImapError("Anmeldung fehlgeschlagen: unerwartete Antwort mit Tag " + r.tag);
        }
    }
}

std::vector<std::string> Connection::list() {
    Result res = run("LIST", {Arg::raw("LIST"), Arg::string(""), Arg::string("*")});
    std::vector<std::string> names;
    for (const auto& r : res.untagged) {
        if (r.name != "LIST" || r.data.size() < 3) continue;
        if (auto name = r.data[2].as_text()) names.push_back(mutf7_decode(*name));
    }
    return names;
}

Arg Connection::folder_arg(std::string_view label, const std::string& folder) {
    // Servers echo a refused name in their reply text; a line break there
    // would split the reply and put the session out of step.
    if (std::any_of(folder.begin(), folder.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        throw ImapError(std::string(label) + " fehlgeschlagen: Ordnername enthält Steuerzeichen");
    return Arg::string(mutf7_encode(folder));
}

bool SelectInfo::keeps_keyword(std::string_view keyword) const {
    auto holds = [&](const std::vector<std::string>& list, std::string_view word) {
        return std::any_of(list.begin(), list.end(), [&](const std::string& f) {
            return halvorin::equals_ascii_nocase(f, word);
        });
    };
    // Without PERMANENTFLAGS every flag of FLAGS is permanent (RFC 3501 7.1).
    if (!permanent_flags_known) return holds(flags, keyword);
    return holds(permanent_flags, "\\*") || holds(permanent_flags, keyword);
}

SelectInfo Connection::select(const std::string& folder) {
    Result res = run("SELECT", {Arg::raw("SELECT"), folder_arg("SELECT", folder)});
    SelectInfo info;
    for (const auto& r : res.untagged) {
        if (r.name == "FLAGS" && !r.data.empty()) {
            for (const auto& f : r.data[0].items)
                if (auto t = f.as_text()) info.flags.push_back(*t);
        } else if (r.status == "OK" && r.code.size() >= 14 &&
                   g_ascii_strncasecmp(r.code.c_str(), "PERMANENTFLAGS", 14) == 0) {
            info.permanent_flags_known = true;
            std::string list = r.code.substr(14);
            for (char& c : list)
                if (c == '(' || c == ')') c = ' ';
            std::size_t at = 0;
            while ((at = list.find_first_not_of(' ', at)) != std::string::npos) {
                const std::size_t end = std::min(list.find(' ', at), list.size());
                info.permanent_flags.push_back(list.substr(at, end - at));
                at = end;
            }
        }
    }
    return info;
}

void Connection::examine(const std::string& folder) {
    run("EXAMINE", {Arg::raw("EXAMINE"), folder_arg("EXAMINE", folder)});
}

std::vector<std::uint32_t> Connection::uid_search_unseen() { return uid_search("UNSEEN"); }

std::vector<std::uint32_t> Connection::uid_search(const std::string& criteria) {
    Result res = run("UID SEARCH", {Arg::raw("UID SEARCH " + criteria)});
    std::vector<std::uint32_t> uids;
    // A server may name a UID more than once; each message is handled once.
    std::unordered_set<std::uint32_t> seen;
    for (const auto& r : res.untagged) {
        if (r.name != "SEARCH") continue;
        for (const auto& v : r.data)
            if (auto n = v.as_number(); n && seen.insert(*n).second) uids.push_back(*n);
    }
    return uids;
}

namespace {

std::vector<Arg> fetch_body_args(std::uint32_t uid) {
    return {Arg::raw("UID FETCH " + std::to_string(uid) + " BODY.PEEK[]")};
}

// The BODY[] bytes that a FETCH reply holds for `uid`.
std::string body_of(Result& res, std::uint32_t uid) {
    for (auto& r : res.untagged) {
        if (r.name != "FETCH" || r.data.empty() || r.data[0].kind != Value::Kind::List) continue;
        auto& items = r.data[0].items;
        bool this_uid = false;
        Value* body = nullptr;
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
            if (items[i].is_atom("UID")) this_uid = items[i + 1].as_number() == uid;
            if (items[i].is_atom("BODY[]") && items[i + 1].kind == Value::Kind::String) body = &items[i + 1];
        }
        if (this_uid && body) return std::move(body->text);
    }
    throw ImapError("UID FETCH fehlgeschlagen: keine Nachricht mit UID " + std::to_string(uid) +
                    " in der Antwort des Servers");
}

// `uids` as IMAP sequence sets ("3:7,9"), each short enough for any
// server's command line.
std::vector<std::string> uid_sets(std::vector<std::uint32_t> uids) {
    constexpr std::size_t kMaxSet = 4000;
    std::sort(uids.begin(), uids.end());
    std::vector<std::string> sets;
    std::string set;
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t j = i;
        while (j + 1 < uids.size() && uids[j + 1] <= uids[j] + 1) ++j;
        std::string range = std::to_string(uids[i]);
        if (uids[j] != uids[i]) range += ":" + std::to_string(uids[j]);
        if (!set.empty() && set.size() + range.size() >= kMaxSet) sets.push_back(std::exchange(set, {}));
        set += (set.empty() ? "" : ",") + range;
        i = j + 1;
    }
    if (!set.empty()) sets.push_back(set);
    return sets;
}

}  // namespace

std::string Connection::uid_fetch_body(std::uint32_t uid) {
    Result res = run("UID FETCH", fetch_body_args(uid));
    return body_of(res, uid);
}

std::string Connection::send_fetch_body(std::uint32_t uid) { return send_early("UID FETCH", fetch_body_args(uid)); }

std::string Connection::take_fetch_body(const std::string& ticket, std::uint32_t uid) {
    Result res = take_reply(ticket);
    if (res.tagged.status != "OK") throw ImapError("UID FETCH fehlgeschlagen: " + res.tagged.text);
    return body_of(res, uid);
}

std::map<std::uint32_t, std::uint64_t> Connection::uid_fetch_sizes(const std::vector<std::uint32_t>& uids) {
    std::map<std::uint32_t, std::uint64_t> sizes;
    for (const auto& set : uid_sets(uids)) {
        const Result res = run("UID FETCH", {Arg::raw("UID FETCH " + set + " (RFC822.SIZE)")});
        for (const auto& r : res.untagged) {
            if (r.name != "FETCH" || r.data.empty() || r.data[0].kind != Value::Kind::List) continue;
            const auto& items = r.data[0].items;
            std::optional<std::uint32_t> uid, size;
            for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
                if (items[i].is_atom("UID")) uid = items[i + 1].as_number();
                if (items[i].is_atom("RFC822.SIZE")) size = items[i + 1].as_number();
            }
            if (uid && size) sizes[*uid] = *size;
        }
    }
    return sizes;
}

void Connection::uid_copy(std::uint32_t uid, const std::string& folder) {
    run("UID COPY", {Arg::raw("UID COPY " + std::to_string(uid)), folder_arg("UID COPY", folder)});
}

void Connection::uid_store_add_flags(std::uint32_t uid, const std::string& flags) {
    run("UID STORE", {Arg::raw("UID STORE " + std::to_string(uid) + " +FLAGS (" + flags + ")")});
}

void Connection::expunge() { run("EXPUNGE", {Arg::raw("EXPUNGE")}); }

void Connection::uid_expunge(std::uint32_t uid) {
    run("UID EXPUNGE", {Arg::raw("UID EXPUNGE " + std::to_string(uid))});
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
