// The message parser: one stored message file becomes a MailData record, and
// its named attachments become files in DOWNLOAD_DIR.
#include "mime/message_parser.h"

#include <gmime/gmime.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <fstream>

#include "config/config.h"
#include "mime/charset.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/gobj.h"
#include "mime/html_text.h"
#include "mime/mime_rules.h"
#include "mime/smime.h"
#include "common/text.h"

namespace message_parser {

namespace fs = std::filesystem;
using halvorin::FileError;
using halvorin::GObjPtr;
using mime_rules::Part;

namespace {

// The largest message taken, as the IMAP reader's largest literal.
constexpr std::uint64_t kMaxMessageBytes = std::uint64_t{2} << 30;
// Attachment files written for one message: each is a file in two folders
// (and perhaps a third), so a message of many tiny named parts would
// otherwise flood the disk with them.
constexpr std::size_t kMaxAttachmentFiles = 1000;

// Reads the whole message file.
std::string read_message_bytes(const fs::path& file) {
    auto fail = [&](int err) {
        return FileError("Nachricht konnte nicht gelesen werden: " + halvorin::path_to_utf8(file) +
                         " (" + halvorin::system_error_text(err ? err : EIO) + ")");
    };
    auto too_large = [&] {
        return FileError("Nachricht zu groß: " + halvorin::path_to_utf8(file) + " (höchstens " +
                         std::to_string(kMaxMessageBytes) + " Bytes)");
    };
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw fail(errno);
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    in.seekg(0);
    in.clear();
    // GMime counts in 32 bits: a size beyond the limit is refused before
    // anything is allocated, so no count can wrap.
    if (size > 0 && static_cast<std::uint64_t>(size) > kMaxMessageBytes) throw too_large();
    // The expected size plus one byte in one go (a short read means the
    // end), then in steps if the file grew.
    std::size_t want = size > 0 ? static_cast<std::size_t>(size) + 1 : std::size_t{1} << 16;
    std::string bytes;
    while (true) {
        const std::size_t have = bytes.size();
        if (have + static_cast<std::uint64_t>(want) > kMaxMessageBytes + 1) throw too_large();
        bytes.resize(have + want);
        in.read(bytes.data() + have, static_cast<std::streamsize>(want));
        bytes.resize(have + static_cast<std::size_t>(in.gcount()));
        if (!in) break;
        want = std::size_t{1} << 16;
    }
    if (in.bad()) throw fail(errno);
    return bytes;
}

std::string join_trimmed(const std::vector<std::string>& pieces) {
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) joined += '\n';
        joined += pieces[i];
    }
    return halvorin::trim_unicode(joined);
}

// The text of the part the body search chose. An unknown charset name is a
// failure here (the walk then decides), unlike in decode_part_payload.
std::string body_search_text(const Part& part) {
    // Without a charset parameter the bytes are read as UTF-8, as the walk
    // reads them: 8-bit text from scripts and old clients is mostly UTF-8,
    // and pure ASCII reads the same either way.
    const std::string name = part.charset().value_or("utf-8");
    auto text = charset::to_utf8_owned(mime_rules::decoded_bytes(part), name);
    if (!text) throw halvorin::ParseError("Unbekannter Zeichensatz: " + name);
    return part.subtype == "html" ? html_to_text(*text) : std::move(*text);
}

void add_entries(InternetAddressList* list, std::vector<std::string>& entries) {
    const int count = list ? internet_address_list_length(list) : 0;
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            add_entries(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), entries);
            continue;
        }
        const char* raw_name = internet_address_get_name(address);
        const char* raw_addr = INTERNET_ADDRESS_IS_MAILBOX(address)
                                   ? internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))
                                   : nullptr;
        const std::string name = halvorin::make_valid_utf8(raw_name ? raw_name : "");
        const std::string addr = halvorin::make_valid_utf8(raw_addr ? raw_addr : "");
        if (!name.empty() && !addr.empty()) entries.push_back(name + " <" + addr + ">");
        else if (!addr.empty()) entries.push_back(addr);
        else if (!name.empty()) entries.push_back(name);
    }
}

// Splits a cleaned file name at its last dot into base and extension.
std::pair<std::string, std::string> split_extension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

void store_attachment(const Part& part, const fs::path& path, bool owner_only) {
    const std::string name = halvorin::path_to_utf8(path);
    auto fail = [&](const std::string& why) {
        return FileError("Anhang konnte nicht gespeichert werden: " + name + " (" + why + ")");
    };
    try {
        halvorin::NewFile file(path, owner_only ? std::optional<unsigned>(halvorin::kOwnerOnly) : std::nullopt);
        {
            GObjPtr<GMimeStream> out(g_mime_stream_fs_new(file.fd()));
            g_mime_stream_fs_set_owner(GMIME_STREAM_FS(out.get()), FALSE);
            // Decoded straight into the file through GMime's filters, so a
            // large attachment is never held in memory as a whole. A
            // container without content gives an empty file.
            if (!mime_rules::write_decoded(part, out.get())) {
                mime_rules::write_container_content(part, out.get());
            }
            errno = 0;
            if (g_mime_stream_flush(out.get()) < 0)
                throw FileError(halvorin::system_error_text(errno ? errno : EIO));
        }
        file.commit();
    } catch (const FileError& e) {
        throw fail(e.what());
    }
}

// The text of a leaf part: its decoded bytes converted from its charset
// (UTF-8 when it has none or an unknown one), U+FFFD for what does not convert.
std::string decode_part_payload(const Part& part) {
    const std::string bytes = mime_rules::decoded_bytes(part);
    if (const auto name = part.charset()) {
        if (auto converted = charset::to_utf8(bytes, *name)) return std::move(*converted);
    }
    return halvorin::make_valid_utf8(bytes);
}

// The body of a parsed message: the body search's part as it is, else the
// plain (else html) leaves of the walk, joined and trimmed.
std::string extract_body(const mime_rules::Message& message) {
    try {
        if (const Part* part = mime_rules::find_body(message.root())) return body_search_text(*part);
    } catch (const halvorin::Error&) {
        // An unknown charset: the walk below decides.
    }
    std::vector<std::string> plain, html;
    for (const Part* part : mime_rules::walk(message.root())) {
        if (part->is_container() || part->is_attachment()) continue;
        if (part->is("text", "plain")) plain.push_back(decode_part_payload(*part));
        else if (part->is("text", "html")) html.push_back(html_to_text(decode_part_payload(*part)));
    }
    return join_trimmed(plain.empty() ? html : plain);
}

// The sender line: "Name <address>" entries joined by ", ", or the From text
// itself when it holds no mailbox.
std::string extract_from_header(const mime_rules::Message& message) {
    const std::string from = message.header("From");
    if (from.empty()) return from;
    GObjPtr<InternetAddressList> list(internet_address_list_parse(nullptr, from.c_str()));
    std::vector<std::string> entries;
    add_entries(list.get(), entries);
    if (entries.empty()) return from;
    std::string line;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) line += ", ";
        line += entries[i];
    }
    return line;
}

}  // namespace

std::string html_to_text(std::string_view html) { return html_text::extract(html); }

std::string attachment_file_name(std::string_view raw) {
    if (raw.empty()) return "anhang";
    std::string name = halvorin::make_valid_utf8(raw);
    if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
    if (name.size() >= 2 && g_ascii_isalpha(name[0]) && name[1] == ':') name.erase(0, 2);

    std::string cleaned;
    const char* const end = name.data() + name.size();
    for (const char* p = name.data(); p < end; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        const bool allowed = (c < 0x80 && (g_ascii_isalnum(static_cast<char>(c)) || c == '.' ||
                                           c == '_' || c == '-' || c == ' ')) ||
                             c == 0xE4 || c == 0xF6 || c == 0xFC || c == 0xC4 || c == 0xD6 ||
                             c == 0xDC || c == 0xDF;
        if (!allowed) {
            if (cleaned.empty() || cleaned.back() != '_') cleaned += '_';
        } else if (c == '_') {
            if (cleaned.empty() || cleaned.back() != '_') cleaned += '_';
        } else {
            cleaned.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
        }
    }
    const auto first = cleaned.find_first_not_of(" ._");
    if (first == std::string::npos) return "anhang";
    cleaned = cleaned.substr(first, cleaned.find_last_not_of(" ._") - first + 1);
    cleaned = halvorin::utf8_prefix(cleaned, 120);
    return cleaned.empty() ? "anhang" : cleaned;
}

namespace {

// A decrypted copy of the message file, read and removed again.
std::string read_decrypted(const fs::path& eml_path) {
    // The decrypted copy goes once it is read, whatever happened.
    halvorin::RemoveOnExit cleanup(smime::decrypt_smime_message(eml_path));
    return read_message_bytes(cleanup.path());
}

MailData parse_loaded(std::string_view bytes, bool decrypted, std::optional<std::uint32_t> uid);

}  // namespace

MailData parse_email(const fs::path& eml_path, std::optional<std::uint32_t> uid) {
    const bool decrypt = config::get_bool(config::Key::DECRYPT_SMIME) && smime::is_smime_encrypted(eml_path);
    const std::string bytes = decrypt ? read_decrypted(eml_path) : read_message_bytes(eml_path);
    return parse_loaded(bytes, decrypt, uid);
}

MailData parse_email_bytes(std::string_view raw, std::optional<std::uint32_t> uid,
                           const std::function<fs::path()>& as_file) {
    if (config::get_bool(config::Key::DECRYPT_SMIME) && smime::is_smime_encrypted_message(raw)) {
        const std::string decrypted = read_decrypted(as_file());
        return parse_loaded(decrypted, true, uid);
    }
    if (raw.size() > kMaxMessageBytes)
        throw FileError("Nachricht zu groß (höchstens " + std::to_string(kMaxMessageBytes) + " Bytes)");
    return parse_loaded(raw, false, uid);
}

namespace {

// The record of a message whose bytes are in memory.
MailData parse_loaded(std::string_view bytes, bool decrypted, std::optional<std::uint32_t> uid) {
    MailData data;
    data.decrypted = decrypted;
    const mime_rules::Message message = mime_rules::Message::parse(bytes);

    data.subject = message.header("Subject");
    if (halvorin::trim_unicode(data.subject).empty()) data.subject = "ohne_betreff";
    data.from = extract_from_header(message);
    data.body = extract_body(message);

    const fs::path download_dir = config::get_path(config::Key::DOWNLOAD_DIR);
    try {
        halvorin::create_directories(download_dir);
    } catch (const halvorin::Error& e) {
        throw FileError("Download-Ordner konnte nicht angelegt werden: " +
                        halvorin::path_to_utf8(download_dir) + " (" + e.what() + ")");
    }

    std::vector<const Part*> list;
    try {
        list = mime_rules::attachment_search(message.root());
    } catch (const halvorin::ParseError&) {
        for (const Part* part : mime_rules::walk(message.root())) {
            if (!part->is_container() && part->is_attachment()) list.push_back(part);
        }
    }
    // Files the search cannot see (inside an alternative, nested deeper, the
    // message's only part, inside an enclosed message) follow with the next
    // numbers, so every file of the message reaches the output.
    for (const Part* part : mime_rules::files_beyond(message.root(), list)) list.push_back(part);
    std::size_t left_out = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto name = list[i]->filename();
        if (!name || name->empty()) continue;  // its number stays used
        if (data.attachments.size() >= kMaxAttachmentFiles) {
            ++left_out;
            continue;
        }
        const auto [base, ext] = split_extension(attachment_file_name(*name));
        const std::string prefix = uid ? std::to_string(*uid) + "_" : std::string();
        const std::string stored =
            halvorin::fit_file_name(prefix + base, prefix.size(), "_" + std::to_string(i + 1), ext);
        const fs::path path = download_dir / halvorin::utf8_to_path(stored);
        store_attachment(*list[i], path, data.decrypted);
        data.attachments.push_back(halvorin::path_to_utf8(path));
    }
    if (left_out > 0)
        spdlog::warn("Nicht alle Anhänge gespeichert: {} von {} ausgelassen (höchstens {} Dateien pro Nachricht)",
                     left_out, left_out + data.attachments.size(), kMaxAttachmentFiles);
    return data;
}

}  // namespace

}  // namespace message_parser
