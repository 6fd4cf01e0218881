#include "gui/log_pane_sink.h"

#include <QMetaObject>
#include <QPlainTextEdit>
#include <QString>

#include "common/log_format.h"
#include "gui/widgets.h"

namespace gui {

LogPaneSink::LogPaneSink(QPlainTextEdit* text_widget) : text_widget_(text_widget) {
    set_formatter(halvorin::make_log_formatter());
}

void LogPaneSink::set_text_widget(QPlainTextEdit* text_widget) {
    std::lock_guard lock(mutex_);
    text_widget_ = text_widget;
}

bool LogPaneSink::has_text_widget() {
    std::lock_guard lock(mutex_);
    return text_widget_ != nullptr;
}

void LogPaneSink::sink_it_(const spdlog::details::log_msg& msg) {
    if (!text_widget_) return;
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    QString line = QString::fromUtf8(buf.data(), static_cast<qsizetype>(buf.size()));
    // The pane shows the line itself; a failure's trace (kind, source place)
    // that follows it is for the log file.
    const qsizetype end = line.indexOf(QLatin1Char('\n'));
    if (end >= 0) line.truncate(end);
    while (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    QPlainTextEdit* pane = text_widget_;
    const auto level = msg.level;
    // Runs on the UI thread; the pane is the context, so a pane that is gone
    // by then drops the line.
    QMetaObject::invokeMethod(
        pane, [pane, line, level]() { append_log_line(pane, line, level); }, Qt::QueuedConnection);
}

}  // namespace gui
