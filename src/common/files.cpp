/*
 * Writes files so that the target name shows either the old content or the complete new content.
 * NewFile creates an exclusively opened temporary file beside the target, and commit() flushes it
 * and renames it over the target. DurabilityBatch objects nest per thread: commits inside one keep
 * their files open and unflushed until flush(), which syncs the files first and then their
 * folders. The copy and hard-link helpers, write_unique_file and read_file build on the same
 * platform calls. RemoveOnExit deletes any leftover temporary file on failure.
 */
#include "common/files.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "common/errors.h"
#include "common/platform.h"
#include "common/text.h"

namespace halvorin {

namespace fs = std::filesystem;

namespace {

// Each failed exclusive create uses up one attempt, and after all of them fail the caller gets a
// FileError.
constexpr int kNameAttempts = 16;

// Two lowercase hex digits per random byte, high nibble first; for example, byte 0xA3 gives "a3",
// so random_hex(6) is 12 characters.
std::string random_hex(std::size_t bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : platform::secure_random_bytes(bytes)) {
        const auto u = static_cast<unsigned char>(c);
        out += kDigits[u >> 4];
        out += kDigits[u & 15];
    }
    return out;
}

// A bare name like "a.txt" has an empty parent, and "." gives a folder that can still be synced.
fs::path folder_of(const fs::path& file) {
    return file.parent_path().empty() ? fs::path(".") : file.parent_path();
}

// A free temporary name beside `target`, starting with "." and ending in
// ".tmp". Only the start of the final name goes into it, so a final name at
// the file system's limit still leaves room for it.
fs::path temporary_name_for(const fs::path& target) {
    // For a target "report.pdf" this gives ".report.pdf.<12 hex digits>.tmp" in the target's
    // folder.
    const std::string stem = utf8_prefix(make_valid_utf8(path_to_utf8(target.filename())), 40);
    return folder_of(target) / utf8_to_path("." + stem + "." + random_hex(6) + ".tmp");
}

}  // namespace

// The message reads "why: 'path'", and the caller's source location is passed through to the
// error.
FileError file_error(std::string_view why, const fs::path& path, std::source_location where) {
    return FileError(std::string(why) + ": '" + path_to_utf8(path) + "'", where);
}

RemoveOnExit::~RemoveOnExit() {
    if (file_.empty()) return;
    std::error_code ignored;
    fs::remove(file_, ignored);
}

void RemoveOnExit::reset(fs::path file) {
    // The old path moves into a temporary RemoveOnExit that is destroyed at the end of this
    // statement, so the previous file is deleted and the new one is guarded from now on.
    RemoveOnExit previous(std::exchange(file_, std::move(file)));
}

namespace {
// The longest start of valid UTF-8 text that has at most `bytes` bytes.
std::string_view utf8_cut(std::string_view s, std::size_t bytes) {
    if (s.size() <= bytes) return s;
    // Step back while the byte at the cut is a continuation byte, so no character is split. For
    // example, "aé" (61 C3 A9) cut to 2 bytes stops at s[2] = A9, end becomes 1, and the result is
    // "a".
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}
}  // namespace

std::string fit_file_name(std::string_view head, std::size_t keep, std::string_view middle,
                          std::string_view ext) {
    // Middle is always kept whole. Head gets min(keep, its size) bytes, or more if the extension
    // leaves room, and the extension gets whatever is left. With a long head, middle of 10 bytes
    // and ext of 4, head is cut to the limit minus 14 and ext stays whole. When middle nearly
    // fills the limit, head still keeps up to keep bytes and ext is cut or dropped.
    std::size_t room = kMaxFileNameBytes > middle.size() ? kMaxFileNameBytes - middle.size() : 0;
    const std::size_t head_room = std::max(std::min(keep, head.size()), room > ext.size() ? room - ext.size() : 0);
    const std::string_view h = utf8_cut(head, head_room);
    room = room > h.size() ? room - h.size() : 0;
    return std::string(h) + std::string(middle) + std::string(utf8_cut(ext, room));
}

NewFile::NewFile(fs::path target, std::optional<unsigned> mode) : target_(std::move(target)) {
    // An owner-only mode is applied at creation, so the file never exists with wider rights. Any
    // other mode is set afterwards.
    for (int attempt = 0; attempt < kNameAttempts && fd_ < 0; ++attempt) {
        const fs::path temp = temporary_name_for(target_);
        bool taken = false;
        fd_ = platform::create_file_exclusively(temp, mode == kOwnerOnly, &taken);
        if (fd_ >= 0) temp_.reset(temp);
    }
    if (fd_ < 0) throw file_error("Kein freier temporärer Dateiname", target_);
    try {
        if (mode && *mode != kOwnerOnly) platform::set_file_mode(fd_, *mode, target_);
    } catch (...) {
        // temp_ is already a constructed member, so its destruction removes the temporary file
        // after this rethrow.
        platform::close_file(fd_);
        throw;
    }
}

// Without a commit the descriptor is closed here, and temp_ deletes the unfinished file.
NewFile::~NewFile() {
    if (fd_ >= 0) platform::close_file(fd_);
}

void NewFile::write(std::string_view data) { platform::write_all(fd_, data, target_); }

void NewFile::copy_mode_and_times(int source_fd) { platform::copy_mode_and_times(source_fd, fd_, target_); }

void NewFile::commit() {
    DurabilityBatch* const batch = DurabilityBatch::current();
    // Deferral needs a batch and a platform that can rename an open file. Otherwise the data is
    // synced and closed before the rename, so the target never names unflushed data.
    const bool later = batch && platform::kRenameWhileOpen;
    if (later) {
        // Room is made before the rename, so adopt() cannot fail for lack of space once the file
        // is in place.
        batch->make_room();
        platform::start_write_back(fd_);
    } else {
        platform::sync_file(fd_, target_);
        platform::close_file(std::exchange(fd_, -1));
    }
    std::error_code ec;
    fs::rename(temp_.path(), target_, ec);
    if (ec) throw file_error(ec.message(), target_);
    // Release after a successful rename so the guard does not delete the file now under the target
    // name.
    temp_.release();
    if (later) batch->adopt(std::exchange(fd_, -1), target_);
    else if (batch) batch->adopt(-1, target_);
}

namespace {
// The innermost open batch on this thread; each batch links to the one it replaced.
thread_local DurabilityBatch* t_innermost_batch = nullptr;
}  // namespace

DurabilityBatch::DurabilityBatch() : outer_(t_innermost_batch) {
    // With room reserved for kMaxOpenFiles, adopt() never needs to allocate.
    waiting_.reserve(kMaxOpenFiles);
    t_innermost_batch = this;
}

// Closes still-waiting files without syncing them; only flush() makes them durable.
DurabilityBatch::~DurabilityBatch() {
    t_innermost_batch = outer_;
    for (const auto& file : waiting_) platform::close_file(file.fd);
}

DurabilityBatch* DurabilityBatch::current() noexcept { return t_innermost_batch; }

void DurabilityBatch::make_room() {
    // When full, the waiting files are synced and closed early, which caps the descriptors held
    // open.
    if (waiting_.size() >= kMaxOpenFiles) flush_files();
}

void DurabilityBatch::adopt(int fd, fs::path name) {
    try {
        // Each folder is recorded once. If recording it throws, the descriptor is closed so it
        // does not leak.
        fs::path folder = folder_of(name);
        if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end())
            folders_.push_back(std::move(folder));
    } catch (...) {
        platform::close_file(fd);
        throw;
    }
    // Room was made: this push never allocates, so the descriptor is never lost.
    if (fd >= 0) waiting_.push_back({fd, std::move(name)});
}

void DurabilityBatch::flush_files() {
    // One after the other: the first flush usually takes the others' data
    // along in the same journal commit, leaving them little to do.
    std::size_t done = 0;
    try {
        for (; done < waiting_.size(); ++done) {
            platform::sync_file(waiting_[done].fd, waiting_[done].name);
            platform::close_file(waiting_[done].fd);
        }
    } catch (...) {
        // Only the files already synced and closed leave the list. The failed one and the rest
        // stay for the destructor to close.
        waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(done));
        throw;
    }
    waiting_.clear();
}

void DurabilityBatch::flush() {
    flush_files();
    // After the files: a name on the disk must not lead to missing data.
    while (!folders_.empty()) {
        platform::sync_folder(folders_.back());
        folders_.pop_back();
    }
}

void write_file(const fs::path& target, std::string_view data, std::optional<unsigned> mode) {
    // Missing parent folders are created first, and a failure there throws FileError.
    if (target.has_parent_path()) halvorin::create_directories(target.parent_path());
    atomic_write_file(target, data, mode);
}

void atomic_write_file(const fs::path& target, std::string_view data, std::optional<unsigned> mode) {
    NewFile file(target, mode);
    file.write(data);
    file.commit();
}

namespace {

// The source of a copy, open for reading; never the target itself, which
// the rename into place would hide.
struct CopySource {
    int fd;
    CopySource(const fs::path& source, const fs::path& target) {
        std::error_code ec;
        // Errors from equivalent(), such as a missing target, are ignored, so the copy goes on.
        if (fs::equivalent(source, target, ec)) throw file_error("Quelle und Ziel sind dieselbe Datei", source);
        fd = platform::open_for_reading(source);
    }
    ~CopySource() { platform::close_file(fd); }
    CopySource(const CopySource&) = delete;
    CopySource& operator=(const CopySource&) = delete;
};

void copy_open_file(const CopySource& in, const fs::path& source, const fs::path& target, bool owner_only) {
    NewFile out(target, owner_only ? std::optional<unsigned>(kOwnerOnly) : std::nullopt);
    platform::copy_file_data(in.fd, out.fd(), source, target);
    out.copy_mode_and_times(in.fd);
    // Copying the source's mode may widen the rights, so owner-only is applied again after it.
    if (owner_only) platform::set_file_mode(out.fd(), kOwnerOnly, target);
    out.commit();
}

}  // namespace

void copy_file_atomically(const fs::path& source, const fs::path& target, bool owner_only) {
    const CopySource in(source, target);
    copy_open_file(in, source, target, owner_only);
}

void link_or_copy_atomically(const fs::path& source, const fs::path& target, bool owner_only) {
    const CopySource in(source, target);
    const fs::path temp = temporary_name_for(target);
    // Tries a hard link of the open source under a temporary name. If linking is not possible, it
    // falls back to a full copy.
    if (!platform::link_open_file(in.fd, temp, owner_only ? std::optional<unsigned>(kOwnerOnly) : std::nullopt))
        return copy_open_file(in, source, target, owner_only);
    RemoveOnExit unfinished(temp);
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) throw file_error(ec.message(), target);
    unfinished.release();
    // The file's data is the source's, flushed with it; the new name is
    // flushed with its folder, by the open batch or now.
    if (DurabilityBatch* const batch = DurabilityBatch::current()) {
        batch->add_name(target);
    } else {
        platform::sync_file(in.fd, source);
        platform::sync_folder(folder_of(target));
    }
}

fs::path write_unique_file(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                           std::string_view data) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        // Prefix, 16 hex digits and suffix, created exclusively with owner-only rights. This path
        // neither syncs nor renames.
        const fs::path path =
            dir / utf8_to_path(std::string(prefix) + random_hex(8) + std::string(suffix));
        bool taken = false;
        const int fd = platform::create_file_exclusively(path, true, &taken);
        if (fd < 0) continue;
        RemoveOnExit unfinished(path);
        try {
            platform::write_all(fd, data, path);
        } catch (...) {
            platform::close_file(fd);
            throw;
        }
        platform::close_file(fd);
        // release() hands back the path and keeps the finished file.
        return unfinished.release();
    }
    throw file_error("Kein freier temporärer Dateiname", dir);
}

void create_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        // create_directories reports an existing non-folder as an error too.
        throw file_error(ec.message(), dir);
    }
}

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // errno is read at once, before other calls can change it.
        const int err = errno;
        throw file_error(system_error_text(err), file);
    }
    std::string data;
    // A seekable file is read in one block, and gcount trims the result if the file shrank
    // meanwhile. When tellg gives -1 or 0, the data is read as a stream instead.
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    if (size > 0) {
        data.resize(static_cast<std::size_t>(size));
        in.seekg(0);
        in.read(data.data(), size);
        data.resize(static_cast<std::size_t>(in.gcount()));
    } else {
        // Not seekable or empty: read as a stream.
        in.clear();
        in.seekg(0);
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (in.bad()) {
        const int err = errno;
        // A bad stream with errno 0 is reported as EIO.
        throw file_error(system_error_text(err ? err : EIO), file);
    }
    return data;
}

fs::path absolute_resolved(const fs::path& p) {
    std::error_code ec;
    // Each step falls back instead of throwing. weakly_canonical resolves the existing part of the
    // path, and lexical normalizing is the fallback.
    fs::path absolute = fs::absolute(p, ec);
    if (ec) absolute = p;
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) resolved = absolute.lexically_normal();
    // Drops a trailing separator: "/a/b/" becomes "/a/b", while a root like "/" is kept.
    if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
    return resolved;
}

std::string path_to_utf8(const std::filesystem::path& p) {
#ifdef _WIN32
    // On Windows the path's wide form is converted to UTF-8; elsewhere the native bytes are
    // returned unchanged.
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
#else
    return p.string();
#endif
}

std::filesystem::path utf8_to_path(std::string_view s) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
#else
    return std::filesystem::path(std::string(s));
#endif
}

std::string system_error_text(int errnum) {
    // The system's text for an errno value, as used in FileError messages.
    return std::system_category().message(errnum);
}

}  // namespace halvorin
