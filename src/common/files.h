// File helpers every subsystem uses: reading, creating folders, paths as
// UTF-8 text, the text of a failed file operation, and writing the program's
// files so that a file under its final name is always complete and nobody who
// can write into a shared folder can make the program write through a link
// planted there.
#pragma once

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace halvorin {

// The error of a failed file operation, with the text "<why>: '<path>'".
FileError file_error(std::string_view why, const std::filesystem::path& path,
                     std::source_location where = std::source_location::current());

// Removes the file it holds when it goes out of scope, however the scope
// ends, unless release() handed the file on first. An empty path, or a file
// that is already gone, is no failure.
class RemoveOnExit {
public:
    RemoveOnExit() = default;
    explicit RemoveOnExit(std::filesystem::path file) : file_(std::move(file)) {}
    ~RemoveOnExit();
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

    // Holds `file` instead; a file held before is removed.
    void reset(std::filesystem::path file);
    // Gives up the file, which then stays.
    std::filesystem::path release() noexcept { return std::exchange(file_, {}); }
    const std::filesystem::path& path() const noexcept { return file_; }

private:
    std::filesystem::path file_;
};

// Creates the folder with its parents; an existing folder is fine.
// Throws FileError with the system's text.
void create_directories(const std::filesystem::path& dir);

// Writes data to target through a NewFile (below), creating target's folder
// with its parents first. Throws FileError.
void write_file(const std::filesystem::path& target, std::string_view data,
                std::optional<unsigned> mode = std::nullopt);

// Reads a whole file as bytes. Throws FileError with the system's text.
std::string read_file(const std::filesystem::path& file);

// The absolute form of p (against the working folder) with links followed as
// far as the path exists, "." and ".." removed and no trailing separator.
// Never throws: what cannot be resolved stays as written, made tidy.
std::filesystem::path absolute_resolved(const std::filesystem::path& p);

// Paths and UTF-8 text: the program keeps text as UTF-8 std::string.
std::string path_to_utf8(const std::filesystem::path& p);
std::filesystem::path utf8_to_path(std::string_view s);

// The system's description of errno-style error codes, for messages.
std::string system_error_text(int errnum);

// The longest file name, in bytes, that common file systems take.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// A file name made of head + middle + ext that fits kMaxFileNameBytes
// (UTF-8): the head is shortened first, never below its first `keep` bytes,
// then the end of ext; middle stays whole. Cuts fall between characters.
std::string fit_file_name(std::string_view head, std::size_t keep, std::string_view middle,
                          std::string_view ext);

// Permission bits of a file that only its owner may read and write.
inline constexpr unsigned kOwnerOnly = 0600;

// A new file written under a temporary name in the folder of its final
// name; the temporary name starts with "." and ends in ".tmp", so no output
// of the program has it. commit() flushes the data to the disk and renames
// the file into place (within a DurabilityBatch the flush is the batch's);
// a file or link at the final name is replaced, never opened. Without
// commit() the temporary file is removed again.
// `mode` gives the exact permission bits; without it 0666 less the umask.
// The folder must exist. Every failure is a FileError naming the final name.
class NewFile {
public:
    explicit NewFile(std::filesystem::path target, std::optional<unsigned> mode = std::nullopt);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // The open descriptor, for writers that take one; it stays owned here.
    int fd() const noexcept { return fd_; }
    const std::filesystem::path& target() const noexcept { return target_; }
    void write(std::string_view data);
    // Takes over permission bits and access and modification times of the
    // open file `source_fd`.
    void copy_mode_and_times(int source_fd);
    void commit();

private:
    std::filesystem::path target_;
    RemoveOnExit temp_;
    int fd_ = -1;
};

// Puts the flushes of many new files off to one step. While a batch lives,
// NewFile::commit on the same thread renames its file into place at once and
// leaves the flush to the batch; flush() then brings each file committed
// since, and each folder holding one, to the disk. A file under its final
// name is complete either way; one that no flush() reached may be lost in a
// power cut. Batches nest (the innermost one takes the files); other threads
// are not affected. At most kMaxOpenFiles files wait open: a further one
// first flushes those. Destroy in the reverse order of creation.
class DurabilityBatch {
public:
    static constexpr std::size_t kMaxOpenFiles = 64;

    DurabilityBatch();
    ~DurabilityBatch();
    DurabilityBatch(const DurabilityBatch&) = delete;
    DurabilityBatch& operator=(const DurabilityBatch&) = delete;

    // Flushes every file committed in this batch since the last flush, then
    // their folders, each once. Throws FileError naming the file or folder.
    void flush();

    // The batch open on the calling thread, or nullptr.
    static DurabilityBatch* current() noexcept;
    // A new name of a file whose data this batch flushes anyway: flush()
    // flushes its folder too.
    void add_name(const std::filesystem::path& name) { adopt(-1, name); }

private:
    friend class NewFile;
    struct Waiting {
        int fd;
        std::filesystem::path name;
    };
    // Makes room for one more open file. Throws FileError.
    void make_room();
    // Takes over fd, a file just renamed to `name`; make_room() came first.
    void adopt(int fd, std::filesystem::path name);
    void flush_files();

    std::vector<Waiting> waiting_;
    std::vector<std::filesystem::path> folders_;
    DurabilityBatch* outer_;
};

// Writes data to target through a NewFile. Throws FileError.
void atomic_write_file(const std::filesystem::path& target, std::string_view data,
                       std::optional<unsigned> mode = std::nullopt);

// Copies source to target through a NewFile, keeping permission bits and
// access and modification times (owner-only when `owner_only`, whatever the
// source's bits). A file is never copied onto itself: that fails, though the
// rename would hide it. Throws FileError.
void copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target,
                          bool owner_only = false);

// Puts source's content at target as copy_file_atomically() does, but as a
// second name of the same file (a hard link) where the file system allows:
// no bytes are copied. The two names then share one file, so use it only
// for a source that is replaced, never changed in place. Throws FileError.
void link_or_copy_atomically(const std::filesystem::path& source, const std::filesystem::path& target,
                             bool owner_only = false);

// Creates a new owner-only file named prefix + random part + suffix in dir
// (never through a link), writes data and returns its path. Throws FileError.
std::filesystem::path write_unique_file(const std::filesystem::path& dir, std::string_view prefix,
                                        std::string_view suffix, std::string_view data);

}  // namespace halvorin
