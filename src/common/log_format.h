// The one line format of every log sink (file, console, window pane):
// "2026-12-14 07:30:25,123 | INFO | message", level names INFO, WARNING, ERROR.
#pragma once

#include <spdlog/formatter.h>

#include <memory>

namespace halvorin {

std::unique_ptr<spdlog::formatter> make_log_formatter();

}  // namespace halvorin
