// The window program: settings, log set-up, then the main window.
#include <gmime/gmime.h>
#include <spdlog/spdlog.h>

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QSysInfo>

#include <cstdlib>
#include <iostream>

#include "config/config.h"
#include "common/errors.h"
#include "common/platform.h"
#include "gui/application.h"
#include "gui/main_window.h"
#include "gateway/gateway.h"

namespace {

// True when an error box can be shown to somebody: a native windowing
// system, or an X11/Wayland display, and not a headless Qt platform.
bool display_available() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.startsWith("offscreen") || platform.startsWith("minimal") || platform.startsWith("vnc"))
        return false;
    const QString kernel = QSysInfo::kernelType();
    if (kernel == QLatin1String("winnt") || kernel == QLatin1String("darwin")) return true;
    return !qgetenv("DISPLAY").isEmpty() || !qgetenv("WAYLAND_DISPLAY").isEmpty();
}

// A failure before the window exists ends the program: on standard error
// always, in an error box too when there is a display for it.
int fatal_start_error(int argc, char** argv, const std::exception& e) {
    std::cerr << e.what() << '\n' << halvorin::render_trace(e) << std::endl;
    if (display_available()) {
        QApplication app(argc, argv);
        gui::install_german_translations(app);
        QMessageBox::critical(nullptr, QStringLiteral("Halvorin Mail Connector 1.1"),
                              QString::fromStdString(e.what()));
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    halvorin::platform::harden_process();
    halvorin::platform::return_large_blocks_to_system();
    try {
        config::startup();
        gateway::initialize();
    } catch (const std::exception& e) {
        return fatal_start_error(argc, argv, e);
    }
    g_mime_init();

    QApplication app(argc, argv);
    gui::prepare_application(app);
    int status = 0;
    bool worker_left = false;
    {
        QMainWindow root;
        gui::MailGUI window(&root);
        root.show();
        status = QApplication::exec();
        worker_left = window.is_running() || window.is_testing();
    }
    spdlog::default_logger()->flush();
    // A worker or connection test that still runs is not waited for; ending here keeps the
    // process's static objects (log, settings) from being torn down under it.
    if (worker_left) {
        // No exit handler runs on this way out.
        halvorin::platform::end_helper_children();
        std::_Exit(status);
    }
    return status;
}
