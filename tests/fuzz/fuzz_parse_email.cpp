// Any message file gives a record of valid UTF-8 text and files in a private
// download folder, without crashing, leaking or stalling.
#include <glib.h>
#include <gmime/gmime.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "fuzz_checks.h"
#include "mime/message_parser.h"
#include "common/files.h"

namespace {

// Kept for the whole run and never destroyed, so the clean-up at exit can
// still use it after static destructors have run.
const std::filesystem::path& work_dir() {
    static const std::filesystem::path* const dir = [] {
        char tmpl[] = "/tmp/halvorin-fuzz-XXXXXX";
        const char* made = g_mkdtemp(tmpl);
        if (!made) std::abort();
        auto* d_owned = new std::filesystem::path(made);
        const std::filesystem::path& d = *d_owned;
        config::startup(d);
        config::set(config::Key::DOWNLOAD_DIR, halvorin::path_to_utf8(d / "download"));
        g_mime_init();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(work_dir(), ignored);
        });
        return d_owned;
    }();
    return *dir;
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto dir = work_dir();
    const auto message = dir / "message.eml";
    std::ofstream(message, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    try {
        const auto record = message_parser::parse_email(message, 7);
        if (record.subject.empty() || !valid_utf8_with_nuls(record.subject) ||
            !valid_utf8_with_nuls(record.from) || !valid_utf8_with_nuls(record.body)) {
            std::abort();
        }
    } catch (const std::exception&) {
        // a clear error is an acceptable end for hostile input
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir / "download", ignored);
    return 0;
}
