// The window icon: the search over base folders and names, loading an ICO
// with all its sizes, and the Windows application identity.
#include <QApplication>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>
#include <QWidget>

#include <spdlog/spdlog.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "config/config.h"
#include "common/errors.h"
#include "gui/icon.h"
#include "common/platform.h"
#include "common/files.h"

namespace fs = std::filesystem;

namespace gui {

namespace {

// Searched in this order within each base folder.
constexpr std::array<std::string_view, 7> kIconNames = {
    "app.ico", "halvorin.ico", "Halvorin.ico", "kestrovane.ico", "icon.ico",
    "assets/app.ico", "assets/icon.ico",
};

// Reads every image of the file into one icon; a file that yields no image
// (damaged, another format, a folder) is a failure with the reader's text.
QIcon load_icon(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) throw halvorin::FileError(halvorin::system_error_text(EISDIR));
    QImageReader reader(QString::fromStdString(halvorin::path_to_utf8(path)));
    QIcon icon;
    int loaded = 0;
    QString failure;
    // Bounded by the reader's own image count; an unknown count means one.
    // An image that does not read is skipped, not the end: the large ones
    // come last, and scaling a small one up looks blurred.
    const int count = std::max(reader.imageCount(), 1);
    for (int i = 0; i < count; ++i) {
        if (i > 0 && !reader.jumpToImage(i)) continue;
        const QImage image = reader.read();
        if (image.isNull()) {
            if (failure.isEmpty()) failure = reader.errorString();
            continue;
        }
        const QPixmap pixmap = QPixmap::fromImage(image);
        if (pixmap.isNull()) continue;
        icon.addPixmap(pixmap);
        ++loaded;
    }
    if (loaded == 0) {
        if (failure.isEmpty()) failure = reader.errorString();
        throw halvorin::FileError(failure.toStdString());
    }
    return icon;
}

// The folder that holds the program's own files (its app.ico).
fs::path shipped_files_folder() {
    const fs::path exe_dir = halvorin::platform::executable_path().parent_path();
    // Installed: <prefix>/bin/mail-connector beside <prefix>/share/halvorin-mail-connector.
    // Build tree: the icon is copied to <build>/assets.
    const fs::path installed = exe_dir.parent_path() / "share" / "halvorin-mail-connector";
    std::error_code ec;
    if (fs::is_directory(installed, ec)) return installed;
    return exe_dir / "assets";
}

// The three folders searched for the icon: APP_DIR, the executable's folder,
// the folder of shipped files.
std::vector<fs::path> icon_base_folders() {
    std::vector<fs::path> bases{config::app_dir()};
    try {
        bases.push_back(halvorin::platform::executable_path().parent_path());
        bases.push_back(shipped_files_folder());
    } catch (const std::exception&) {
        // Without the executable's place only APP_DIR can be searched.
    }
    return bases;
}

}  // namespace

IconCandidates::IconCandidates(std::vector<fs::path> base_folders) : bases_(std::move(base_folders)) {}

std::optional<fs::path> IconCandidates::next() {
    while (base_ < bases_.size()) {
        const fs::path candidate = halvorin::absolute_resolved(bases_[base_] / halvorin::utf8_to_path(kIconNames[name_]));
        if (++name_ == kIconNames.size()) {
            name_ = 0;
            ++base_;
        }
        bool seen = false;
        for (const auto& s : seen_) {
            if (halvorin::platform::same_path_name(s, candidate)) {
                seen = true;
                break;
            }
        }
        if (seen) continue;
        seen_.push_back(candidate);
        return candidate;
    }
    return std::nullopt;
}

IconCandidates icon_candidates(std::vector<fs::path> base_folders) {
    return IconCandidates(std::move(base_folders));
}

void apply_window_icon(QWidget* root) {
    std::vector<fs::path> bases;
    try {
        bases = icon_base_folders();
    } catch (const std::exception&) {
        // Nothing to search; the final warning below still tells the user.
    }
    apply_window_icon(root, std::move(bases));
}

void apply_window_icon(QWidget* root, std::vector<fs::path> base_folders) {
    halvorin::platform::set_app_user_model_id(L"Halvorin.MailConnector");
    try {
        IconCandidates candidates(std::move(base_folders));
        while (const auto path = candidates.next()) {
            std::error_code ec;
            if (!fs::exists(*path, ec)) continue;
            const std::string shown = halvorin::path_to_utf8(*path);
            try {
                const QIcon icon = load_icon(*path);
                QApplication::setWindowIcon(icon);
                if (root) root->setWindowIcon(icon);
                spdlog::info("Fenster-Icon geladen: {}", shown);
                return;
            } catch (const std::exception& e) {
                spdlog::warn("Icon konnte nicht geladen werden ({}): {}", shown, e.what());
            }
        }
    } catch (...) {
        // The search itself must never stop the window from opening; the
        // final warning below still tells the user.
    }
    spdlog::warn("Kein Fenster-Icon gefunden. Lege app.ico neben die EXE oder in den Programmordner.");
}

}  // namespace gui
