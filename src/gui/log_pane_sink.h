// The sink that shows the process log in the window's pane.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <mutex>

class QPlainTextEdit;

namespace gui {

// The log pane's sink: formats each record with the shared line format on the
// logging thread and posts the append to the UI thread; never waits for it.
class LogPaneSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit LogPaneSink(QPlainTextEdit* text_widget);
    // Points the sink at another pane, or at none (lines are then dropped).
    void set_text_widget(QPlainTextEdit* text_widget);
    bool has_text_widget();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    QPlainTextEdit* text_widget_;  // guarded by the sink's mutex
};

}  // namespace gui
