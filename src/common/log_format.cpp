/*
 * Builds the formatter behind every log line: an spdlog pattern formatter in local time, with the
 * line ending from line_end(), and a custom '*' flag that prints the level name. LevelNameFlag
 * maps each spdlog level to its capitalised name, and make_log_formatter registers that flag
 * before it sets the pattern.
 */
#include "common/log_format.h"

#include <spdlog/pattern_formatter.h>

#include <string_view>

#include "common/text.h"

namespace halvorin {

namespace {

// spdlog's own level names are "info", "warning", "error"; the log wants
// them in capitals, and Debian's compiled spdlog ignores SPDLOG_LEVEL_NAMES.
class LevelNameFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace: name = "TRACE"; break;
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO"; break;
            case spdlog::level::warn: name = "WARNING"; break;
            case spdlog::level::err: name = "ERROR"; break;
            case spdlog::level::critical: name = "CRITICAL"; break;
            // Any other level value, spdlog::level::off for one, prints NOTSET.
            default: name = "NOTSET"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog copies formatters through clone(). The flag holds no state, so a fresh instance is an
    // exact copy.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_log_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(
        spdlog::pattern_time_type::local, std::string(line_end()));
    // add_flag comes before set_pattern because the pattern is compiled when it is set, and '*'
    // must be known by then.
    f->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e | %* | %v");
    return f;
}

}  // namespace halvorin
