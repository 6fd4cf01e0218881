// The window icon: the search over base folders and names, loading an ICO
// with all its sizes, and the Windows application identity.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

class QWidget;

namespace gui {

// Produces the icon paths one at a time, in search order, each at most once;
// nothing is looked at before it is asked for.
class IconCandidates {
public:
    explicit IconCandidates(std::vector<std::filesystem::path> base_folders);
    std::optional<std::filesystem::path> next();

private:
    std::vector<std::filesystem::path> bases_;
    std::size_t base_ = 0, name_ = 0;
    std::vector<std::filesystem::path> seen_;
};

// The candidates over the given base folders, in search order.
IconCandidates icon_candidates(std::vector<std::filesystem::path> base_folders);

// Sets the Windows identity, then makes the first candidate that loads the
// icon of every window. Searches APP_DIR, the executable's folder and the
// folder of shipped files, or the given base folders. Logs what it finds;
// never fails.
void apply_window_icon(QWidget* root);
void apply_window_icon(QWidget* root, std::vector<std::filesystem::path> base_folders);

}  // namespace gui
