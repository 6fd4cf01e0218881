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

// Writes the bytes to path, creating its folder, replacing an existing file.
// Returns path. Throws halvorin::FileError with the system's text.
std::filesystem::path write_bytes(const std::filesystem::path& path, std::string_view data);

// With COPY_OUTPUT_TO_INPUT_DIR on, copies every existing file of paths into
// INPUT_DIR (keeping times and permission bits) and returns the copies;
// otherwise returns nothing. Throws halvorin::FileError.
std::vector<std::filesystem::path> copy_to_input_if_enabled(
    const std::vector<std::filesystem::path>& paths);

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

// Copies source to target, replacing target, keeping access and modification
// times and permission bits. A file is never copied onto itself: that fails.
// Throws halvorin::FileError with the system's text.
void copy_keeping_metadata(const std::filesystem::path& source,
                           const std::filesystem::path& target);

// Writes the meta file's text atomically, creating the folder first.
void write_text_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace gateway
