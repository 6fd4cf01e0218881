#include "gui_fixture.h"

#include <gmime/gmime.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>

#include <stdexcept>
#include <thread>

#include "gateway/gateway.h"
#include "support_process.h"
#include "support_sockets.h"

namespace gui_test {

namespace {

// The one QApplication and the one process log (with its file) of this binary.
class GuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        log_home_ = std::make_unique<TempDir>();
        // A desk-sized first screen, so the window opens at its designed
        // size, and beside it the small screens the window must fit on.
        const fs::path screens = log_home_->path() / "screens.json";
        write_file(screens, R"({"screens": [
            {"name": "desk", "x": 0, "y": 0, "width": 1920, "height": 1200, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
            {"name": "1280x800", "x": 1920, "y": 0, "width": 1280, "height": 800, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
            {"name": "1024x600", "x": 3200, "y": 0, "width": 1024, "height": 600, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}
        ]})");
        platform_.emplace("QT_QPA_PLATFORM", "offscreen:configfile=" + screens.string());
        config::startup(log_home_->path());
        gateway::initialize();
        g_mime_init();
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override {
        app_.reset();
        platform_.reset();
    }
    static inline std::unique_ptr<TempDir> log_home_;

private:
    std::optional<ScopedEnv> platform_;
    std::unique_ptr<QApplication> app_;
    int argc_ = 1;
    char arg0_[9] = "test_gui";
    char* argv_[2] = {arg0_, nullptr};
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

}  // namespace

fs::path log_file() { return GuiEnvironment::log_home_->path() / "data" / "mail_gateway.log"; }

// Processes the UI thread's events until `done` holds; false after `limit`.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

bool answer_message_box(const std::function<void()>& open, const std::function<void(QMessageBox&)>& handle) {
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    QTimer poller;
    QObject::connect(&poller, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        seen = true;
        if (std::chrono::steady_clock::now() > deadline) box->done(QMessageBox::Cancel);
        else handle(*box);
    });
    poller.start(0);
    open();
    poller.stop();
    return seen;
}

// A loopback port on which nothing listens.
int closed_port() { return test_sockets::free_port(); }

SilentServer::SilentServer() { fd_ = test_sockets::listen_on_loopback("silent server", 8, port_); }

void SilentServer::close() {
    // Closing a listener resets the connections it never accepted.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

fs::path good_icon() { return fs::path(HALVORIN_SOURCE_DIR) / "assets" / "app.ico"; }

}  // namespace gui_test
