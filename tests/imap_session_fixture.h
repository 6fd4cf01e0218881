// Shared set-up of the IMAP session tests: a fresh settings store in a
// temporary application folder and the log lines the code under test wrote.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "support_log_capture.h"
#include "support_process.h"
#include "support_tmpdir.h"

class ImapSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::startup(app_.path());
        log_ = std::make_shared<LogLines>();
        auto logger = std::make_shared<spdlog::logger>("imap-test", log_);
        logger->set_level(spdlog::level::info);
        spdlog::set_default_logger(logger);
    }

    std::vector<std::string> log_lines() { return log_->lines(); }
    bool logged(const std::string& line) {
        for (const auto& l : log_->lines())
            if (l == line) return true;
        return false;
    }

    // No test CA is trusted until a server's use_in_config() says so.
    const ScopedEnv no_test_ca_{"SSL_CERT_FILE", std::nullopt};
    TempDir app_;
    std::shared_ptr<LogLines> log_;
};
