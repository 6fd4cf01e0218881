// The file steps of the gateway for one message: naming, raw writes, copies
// that keep times and permission bits, and the meta file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// Creates DATA_DIR, DOWNLOAD_DIR, OUTPUT_DIR and INPUT_DIR. Throws
// halvorin::FileError, also when one of them is empty.
void ensure_directories();

// The file-name stem of a message's outputs made from its subject: ASCII
// letters, digits, "_", "-" and "." kept, every other character (one per code
// point, one per invalid byte) becomes "_"; at most 80 characters; never
// empty ("ohne_betreff").
std::string subject_file_stem(std::string_view subject);

class MessageFiles;

// Copies each existing file into INPUT_DIR when that is switched on, keeping
// times and mode (owner-only when asked); each target name is claimed in
// `files` when given. A file is never copied onto itself. Throws FileError.
std::vector<std::filesystem::path> copy_to_input_if_enabled(
    const std::vector<std::filesystem::path>& paths, MessageFiles* files = nullptr,
    bool owner_only = false);

// The meta record of one message: id, subject, pdf, eml (null when not
// written) and the attachment names, in that order.
nlohmann::ordered_json build_meta(std::uint32_t uid, const std::string& subject,
                                  const std::optional<std::string>& pdf_name,
                                  const std::optional<std::string>& eml_name,
                                  const std::vector<std::string>& attachment_names);

// The meta file's exact text (two-space layout, platform line ends).
std::string render_meta(const nlohmann::ordered_json& meta);

// The extension of a stored attachment's file name: from the last full stop
// to the end, when some character other than a full stop precedes it; else "".
std::string attachment_extension(std::string_view stored_path);

// Removes the files in dir whose names start with prefix and end with
// suffix: what a run that was killed left of a message. Never fails.
void remove_leftovers(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix);

// The files one message has written or still needs (its temporary message
// file, the parser's stored attachments, the outputs so far). Within one
// message no file may replace another: when two settings share a folder,
// names can meet, and the message then fails instead of losing a file.
class MessageFiles {
public:
    explicit MessageFiles(std::vector<std::filesystem::path> needed = {});
    // Takes the name for a file about to be written. Throws
    // halvorin::FileError when the message already has a file of that name.
    void claim(const std::filesystem::path& path);

private:
    std::vector<std::filesystem::path> claimed_;
};

}  // namespace gateway
