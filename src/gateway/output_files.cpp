// Folders, names and the files written for one message.
#include "gateway/output_files.h"

#include <gio/gio.h>

#include <cerrno>

#include "config/config.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/gobj.h"
#include "common/files.h"
#include "common/text.h"

namespace gateway {

namespace fs = std::filesystem;

void ensure_directories() {
    using config::Key;
    for (const Key key : {Key::DATA_DIR, Key::DOWNLOAD_DIR, Key::OUTPUT_DIR, Key::INPUT_DIR}) {
        const fs::path dir = config::get_path(key);
        if (dir.empty())
            throw halvorin::FileError("Ordner konnte nicht angelegt werden: " +
                                      std::string(config::key_name(key)) + " ist leer");
        halvorin::create_directories(dir);
    }
}

std::string subject_file_stem(std::string_view subject) {
    static constexpr std::size_t kMaxLength = 80;
    std::string out;
    const char* p = subject.data();
    const char* const end = subject.data() + subject.size();
    while (p < end && out.size() < kMaxLength) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
            out += keep ? static_cast<char>(c) : '_';
            ++p;
            continue;
        }
        // One "_" per code point, however many bytes it takes; a byte that
        // starts no valid sequence counts as one character of its own.
        const gunichar u = g_utf8_get_char_validated(p, end - p);
        out += '_';
        p = (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2)) ? p + 1
                                                                                : g_utf8_next_char(p);
    }
    return out.empty() ? std::string("ohne_betreff") : out;
}

std::string attachment_extension(std::string_view stored_path) {
    const std::string name = halvorin::path_to_utf8(halvorin::utf8_to_path(stored_path).filename());
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    if (name.find_first_not_of('.') >= dot) return {};
    return name.substr(dot);
}

void remove_leftovers(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = halvorin::path_to_utf8(entry.path().filename());
        if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        std::error_code ignored;
        fs::remove(entry.path(), ignored);  // a link is removed, never followed
    }
}

MessageFiles::MessageFiles(std::vector<fs::path> needed) {
    for (const auto& p : needed) claim(p);
}

namespace {
// The name a path has once links in its folders are followed, so two
// settings that reach one folder by different routes still compare equal.
// A link at the name itself is not followed: the file replaces it.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(p, ec).lexically_normal();
    const fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
    return ec ? absolute : folder / absolute.filename();
}
}  // namespace

void MessageFiles::claim(const fs::path& path) {
    const fs::path name = resolved(path);
    for (const auto& taken : claimed_) {
        if (halvorin::platform::same_path_name(taken, name))
            throw halvorin::file_error("Datei würde eine andere Datei derselben Mail ersetzen", path);
    }
    claimed_.push_back(name);
}

std::vector<fs::path> copy_to_input_if_enabled(const std::vector<fs::path>& paths, MessageFiles* files,
                                               bool owner_only) {
    std::vector<fs::path> copies;
    if (!config::get_bool(config::Key::COPY_OUTPUT_TO_INPUT_DIR)) return copies;
    const fs::path input_dir = config::get_path(config::Key::INPUT_DIR);
    halvorin::create_directories(input_dir);
    for (const auto& path : paths) {
        std::error_code ec;
        if (path.empty() || !fs::exists(path, ec)) continue;
        const fs::path target = input_dir / path.filename();
        // A copy onto itself is refused as such, before the name is claimed.
        if (fs::equivalent(path, target, ec))
            throw halvorin::file_error("Quelle und Ziel sind dieselbe Datei", path);
        if (files) files->claim(target);
        halvorin::copy_file_atomically(path, target, owner_only);
        copies.push_back(target);
    }
    return copies;
}

nlohmann::ordered_json build_meta(std::uint32_t uid, const std::string& subject,
                                  const std::optional<std::string>& pdf_name,
                                  const std::optional<std::string>& eml_name,
                                  const std::vector<std::string>& attachment_names) {
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    meta["id"] = std::to_string(uid);
    meta["subject"] = subject;
    meta["pdf"] = pdf_name ? nlohmann::ordered_json(*pdf_name) : nlohmann::ordered_json(nullptr);
    meta["eml"] = eml_name ? nlohmann::ordered_json(*eml_name) : nlohmann::ordered_json(nullptr);
    meta["attachments"] = nlohmann::ordered_json::array();
    for (const auto& name : attachment_names) meta["attachments"].push_back(name);
    return meta;
}

std::string render_meta(const nlohmann::ordered_json& meta) {
    // Two-space members, four-space array items, "[]" for an empty array,
    // lower-case \u00xx escapes and UTF-8 kept as it is.
    return halvorin::with_line_ends(
        meta.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace gateway
