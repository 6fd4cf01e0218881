// Shared set-up of the parser tests: a private application folder whose
// DOWNLOAD_DIR lies in a folder that does not exist yet.
#pragma once

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "mime/message_parser.h"
#include "support_files.h"
#include "support_process.h"
#include "support_tmpdir.h"
#include "common/files.h"

// GMime's charset tables must exist before any test runs, also one that
// only converts text without parsing a message.
class GMimeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { g_mime_init(); }
};
inline ::testing::Environment* const gmime_environment =
    ::testing::AddGlobalTestEnvironment(new GMimeEnvironment);

class ParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::startup(app_.path());
        config::set(config::Key::DOWNLOAD_DIR, halvorin::path_to_utf8(download_dir()));
    }

    std::filesystem::path download_dir() const { return app_.path() / "dl" / "sub"; }
    static std::filesystem::path fixture(std::string_view name) {
        return std::filesystem::path(HALVORIN_TEST_DATA) / "mail" / std::string(name);
    }

    std::filesystem::path write_message(std::string_view bytes, std::string_view name = "msg.eml") {
        const auto path = app_.path() / std::string(name);
        write_file(path, bytes);
        return path;
    }

    message_parser::MailData parse_text(std::string_view bytes, std::optional<std::uint32_t> uid = std::nullopt) {
        return message_parser::parse_email(write_message(bytes), uid);
    }

    static std::string file_bytes(const std::filesystem::path& p) { return halvorin::read_file(p); }

    TempDir app_;
};
