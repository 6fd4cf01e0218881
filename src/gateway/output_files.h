// The file steps of the gateway for one message: naming, raw writes, copies
// that keep times and permission bits, and the meta file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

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
