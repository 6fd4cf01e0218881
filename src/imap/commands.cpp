/*
 * Turns each mailbox command into an argument list for Connection::run and reads the untagged
 * responses in its Result into plain values: folder names, SELECT's flag info, UID lists, message
 * bytes and sizes. Every folder name goes through folder_arg, which refuses control characters and
 * encodes modified UTF-7. A body fetch can also be split in two: send_fetch_body sends it early
 * with a claim that keeps that UID's FETCH responses under its ticket, and take_fetch_body
 * collects them later. Both paths share body_of to pick out the bytes. uid_fetch_sizes splits a
 * long UID list into several commands through uid_sets.
 */
#include "imap/commands.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "imap/mutf7.h"
#include "common/text.h"

namespace imap {

using halvorin::ImapError;

// Each LIST response holds flags, delimiter and name, so the name is data[2]. A response with
// fewer items, or a name that is not text, is skipped.
std::vector<std::string> list(Connection& connection) {
    Result res = connection.run("LIST", {Arg::raw("LIST"), Arg::string(""), Arg::string("*")});
    std::vector<std::string> names;
    for (const auto& r : res.untagged) {
        if (r.name != "LIST" || r.data.size() < 3) continue;
        if (auto name = r.data[2].as_text()) names.push_back(mutf7_decode(*name));
    }
    return names;
}

Arg folder_arg(std::string_view label, const std::string& folder) {
    // Servers echo a refused name in their reply text; a line break there
    // would split the reply and put the session out of step.
    if (std::any_of(folder.begin(), folder.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        throw ImapError(std::string(label) + " fehlgeschlagen: Ordnername enthält Steuerzeichen");
    return Arg::string(mutf7_encode(folder));
}

// Flags and keywords are compared ASCII case-insensitively.
bool SelectInfo::keeps_keyword(std::string_view keyword) const {
    auto holds = [&](const std::vector<std::string>& list, std::string_view word) {
        return std::any_of(list.begin(), list.end(), [&](const std::string& f) {
            return halvorin::equals_ascii_nocase(f, word);
        });
    };
    // Without PERMANENTFLAGS every flag of FLAGS is permanent (RFC 3501 7.1).
    if (!permanent_flags_known) return holds(flags, keyword);
    // "\\*" in PERMANENTFLAGS means the folder accepts new keywords permanently, so any keyword
    // passes.
    return holds(permanent_flags, "\\*") || holds(permanent_flags, keyword);
}

SelectInfo select(Connection& connection, const std::string& folder) {
    Result res = connection.run("SELECT", {Arg::raw("SELECT"), folder_arg("SELECT", folder)});
    SelectInfo info;
    for (const auto& r : res.untagged) {
        if (r.name == "FLAGS" && !r.data.empty()) {
            for (const auto& f : r.data[0].items)
                if (auto t = f.as_text()) info.flags.push_back(*t);
        } else if (r.status == "OK" && r.code.size() > 12 &&
                   g_ascii_strncasecmp(r.code.c_str(), "UIDVALIDITY ", 12) == 0) {
            if (const auto n = halvorin::parse_integer(r.code.substr(12)); n && *n > 0 && *n <= 0xFFFFFFFFll)
                info.uid_validity = static_cast<std::uint32_t>(*n);
        } else if (r.status == "OK" && r.code.size() >= 14 &&
                   g_ascii_strncasecmp(r.code.c_str(), "PERMANENTFLAGS", 14) == 0) {
            info.permanent_flags_known = true;
            std::string list = r.code.substr(14);
            // Parentheses become blanks so the list splits on blanks alone. For example, " (\\Seen
            // \\*)" yields "\\Seen" and "\\*".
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

void examine(Connection& connection, const std::string& folder) {
    connection.run("EXAMINE", {Arg::raw("EXAMINE"), folder_arg("EXAMINE", folder)});
}

std::vector<std::uint32_t> uid_search_unseen(Connection& connection) { return uid_search(connection, "UNSEEN"); }

std::vector<std::uint32_t> uid_search(Connection& connection, const std::string& criteria) {
    // The criteria go out raw, so the caller must pass valid IMAP search syntax.
    Result res = connection.run("UID SEARCH", {Arg::raw("UID SEARCH " + criteria)});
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

// Whether r is an untagged FETCH response about the message `uid`.
bool is_fetch_of(const Response& r, std::uint32_t uid) {
    if (r.name != "FETCH" || r.data.empty() || r.data[0].kind != Value::Kind::List) return false;
    const auto& items = r.data[0].items;
    // Items are name/value pairs. The first UID pair decides, and a UID value that is not a number
    // compares unequal.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2)
        if (items[i].is_atom("UID")) return items[i + 1].as_number() == uid;
    return false;
}

// The BODY[] bytes that a FETCH reply holds for `uid`.
std::string body_of(Result& res, std::uint32_t uid) {
    // Only a FETCH carrying both a matching UID and a BODY[] string counts. Its bytes are moved
    // out, leaving that value's text empty in `res`.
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
// server's command line and naming at most kMaxUids messages: every reply
// to a command is held until it completes, and a mailbox may have tens of
// thousands of messages waiting.
std::vector<std::string> uid_sets(std::vector<std::uint32_t> uids) {
    constexpr std::size_t kMaxSet = 4000;
    constexpr std::size_t kMaxUids = 1000;
    std::sort(uids.begin(), uids.end());
    std::vector<std::string> sets;
    std::string set;
    std::size_t in_set = 0;
    // Sorted UIDs are folded into runs. For example, {3,4,5,7,9} gives the single set "3:5,7,9".
    for (std::size_t i = 0; i < uids.size();) {
        // A set already naming kMaxUids UIDs is closed before the next run starts.
        if (in_set == kMaxUids) sets.push_back(std::exchange(set, {})), in_set = 0;
        std::size_t j = i;
        while (j + 1 < uids.size() && uids[j + 1] <= uids[j] + 1 && in_set + (j + 1 - i) < kMaxUids) ++j;
        std::string range = std::to_string(uids[i]);
        if (uids[j] != uids[i]) range += ":" + std::to_string(uids[j]);
        // A run that would bring the set to kMaxSet characters starts a new set instead. A set
        // holding only one run is never split.
        if (!set.empty() && set.size() + range.size() >= kMaxSet) sets.push_back(std::exchange(set, {})), in_set = 0;
        set += (set.empty() ? "" : ",") + range;
        in_set += j + 1 - i;
        i = j + 1;
    }
    if (!set.empty()) sets.push_back(set);
    return sets;
}

}  // namespace

std::string uid_fetch_body(Connection& connection, std::uint32_t uid) {
    // This form waits for the tagged reply; run itself throws on anything but OK.
    Result res = connection.run("UID FETCH", fetch_body_args(uid));
    return body_of(res, uid);
}

std::string send_fetch_body(Connection& connection, std::uint32_t uid) {
    // While other commands run, untagged FETCH responses for this UID are kept with this ticket
    // instead of going into the running command's Result.
    return connection.send_early("UID FETCH", fetch_body_args(uid),
                                 [uid](const Response& r) { return is_fetch_of(r, uid); });
}

std::string take_fetch_body(Connection& connection, const std::string& ticket, std::uint32_t uid) {
    Result res = connection.take_reply(ticket);
    // take_reply hands back the Result whatever the status, so a NO or BAD is turned into the
    // error here.
    if (res.tagged.status != "OK") throw ImapError("UID FETCH fehlgeschlagen: " + res.tagged.text);
    return body_of(res, uid);
}

std::map<std::uint32_t, std::uint64_t> uid_fetch_sizes(Connection& connection, const std::vector<std::uint32_t>& uids) {
    std::map<std::uint32_t, std::uint64_t> sizes;
    // One UID FETCH is sent per set, so each reply stays bounded.
    for (const auto& set : uid_sets(uids)) {
        const Result res = connection.run("UID FETCH", {Arg::raw("UID FETCH " + set + " (RFC822.SIZE)")});
        for (const auto& r : res.untagged) {
            if (r.name != "FETCH" || r.data.empty() || r.data[0].kind != Value::Kind::List) continue;
            const auto& items = r.data[0].items;
            std::optional<std::uint32_t> uid, size;
            for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
                if (items[i].is_atom("UID")) uid = items[i + 1].as_number();
                if (items[i].is_atom("RFC822.SIZE")) size = items[i + 1].as_number();
            }
            // A response lacking either the UID or the size is skipped. A UID reported twice keeps
            // its last size.
            if (uid && size) sizes[*uid] = *size;
        }
    }
    return sizes;
}

void uid_copy(Connection& connection, std::uint32_t uid, const std::string& folder) {
    connection.run("UID COPY", {Arg::raw("UID COPY " + std::to_string(uid)), folder_arg("UID COPY", folder)});
}

void uid_store_add_flags(Connection& connection, std::uint32_t uid, const std::string& flags) {
    // `flags` is placed raw inside the parentheses, so it must already be in IMAP flag syntax.
    connection.run("UID STORE", {Arg::raw("UID STORE " + std::to_string(uid) + " +FLAGS (" + flags + ")")});
}

void expunge(Connection& connection) { connection.run("EXPUNGE", {Arg::raw("EXPUNGE")}); }

void uid_expunge(Connection& connection, std::uint32_t uid) {
    connection.run("UID EXPUNGE", {Arg::raw("UID EXPUNGE " + std::to_string(uid))});
}

}  // namespace imap
