// Shared set-up of the parser tests: a private application folder whose
// DOWNLOAD_DIR lies in a folder that does not exist yet.
#pragma once

#include <gio/gio.h>
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/gobj.h"
#include "config/config.h"
#include "mime/message_parser.h"
#include "support_tmpdir.h"
#include "common/util.h"

// GMime's charset tables must exist before any test runs, also one that
// only converts text without parsing a message.
class GMimeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { g_mime_init(); }
};
inline ::testing::Environment* const gmime_environment =
    ::testing::AddGlobalTestEnvironment(new GMimeEnvironment);

// A run of the console program with the configuration file named by the
// environment, from the folder cwd when one is given.
struct GatewayRun {
    int status = -1;
    std::string out, err;
};

inline GatewayRun run_gateway(const std::vector<std::string>& args, const std::filesystem::path& config_file,
                       const std::filesystem::path& cwd = {}) {
    halvorin::GObjPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE)));
    g_subprocess_launcher_setenv(launcher.get(), "KESTROVANE_CONFIG_FILE",
                                 halvorin::path_to_utf8(config_file).c_str(), TRUE);
    if (!cwd.empty()) g_subprocess_launcher_set_cwd(launcher.get(), cwd.c_str());
    std::vector<const char*> argv{HALVORIN_BINARY_DIR "/mail-gateway"};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    halvorin::GErrorHolder err;
    halvorin::GObjPtr<GSubprocess> child(
        g_subprocess_launcher_spawnv(launcher.get(), argv.data(), err.out()));
    if (!child) throw std::runtime_error(err.message());
    char* out = nullptr;
    char* errtext = nullptr;
    if (!g_subprocess_communicate_utf8(child.get(), nullptr, nullptr, &out, &errtext, err.out())) {
        throw std::runtime_error(err.message());
    }
    GatewayRun run;
    run.out = out ? out : "";
    run.err = errtext ? errtext : "";
    g_free(out);
    g_free(errtext);
    run.status = g_subprocess_get_exit_status(child.get());
    return run;
}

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
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    processor::MailData parse_text(std::string_view bytes, std::optional<std::uint32_t> uid = std::nullopt) {
        return processor::parse_email(write_message(bytes), uid);
    }

    static std::string file_bytes(const std::filesystem::path& p) { return halvorin::read_file(p); }

    TempDir app_;
};
