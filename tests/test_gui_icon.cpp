// The window icon: where its log lines go, the candidate paths and the
// search for the first icon that loads.
#include <QApplication>
#include <QDialog>
#include <QPlainTextEdit>

#include <spdlog/spdlog.h>

#include <cstring>

#include "gui_fixture.h"
#include "gui/icon.h"

using namespace gui_test;
using config::Key;

namespace {

// --- the log pane and the icon at start ---

TEST_F(GuiTest, IconLinesReachTheFileButNotThePane) {
    // The icon is copied before window() is called, so that the search can find app.ico in the
    // test folder and the load line is already in the log file when it is read below.
    fs::copy_file(good_icon(), dir.path() / "app.ico");
    MailGUI& w = window();
    const std::string line = "Fenster-Icon geladen: " + (dir.path() / "app.ico").string();
    // The load line must reach the log file with its INFO field, while the check below keeps it
    // out of the pane.
    EXPECT_NE(read_file_if_any(log_file()).find("| INFO | " + line), std::string::npos);
    EXPECT_FALSE(pane().contains("Fenster-Icon"));
    // Every window gets the icon, the S/MIME dialog included.
    QDialog* dialog = w.open_smime_settings();
    EXPECT_FALSE(dialog->windowIcon().isNull());
    // Equal cache keys show that the dialog carries the very icon set on the application, not just
    // some icon.
    EXPECT_EQ(dialog->windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());

    // Only one pane sink: a second window does not get the lines twice.
    QMainWindow other_root;
    // A second MailGUI on its own root: the pane of the first window must show a new line exactly
    // once, and this window's pane must stay empty.
    MailGUI other(&other_root);
    spdlog::info("eine Zeile");
    settle();
    EXPECT_EQ(count_in_pane("| INFO | eine Zeile"), 1);
    EXPECT_EQ(other.log_text->toPlainText(), "");
}

TEST(IconCandidates, EachPathOnceInSearchOrder) {
    TempDir base;
    fs::create_directories(base.path() / "real");
    // The link names the same folder as real, so it must produce no candidates of its own.
    fs::create_directory_symlink(base.path() / "real", base.path() / "link");
    auto candidates = gui::icon_candidates({base.path() / "real", base.path() / "link", base.path() / "other"});
    std::vector<fs::path> got;
    // The cap of 30 ends the loop even if next() never runs out; the test expects 14.
    for (int i = 0; i < 30; ++i) {
        auto next = candidates.next();
        if (!next) break;
        got.push_back(*next);
    }
    const char* names[] = {"app.ico", "halvorin.ico", "Halvorin.ico", "kestrovane.ico", "icon.ico",
                           "assets/app.ico", "assets/icon.ico"};
    // Two distinct folders times seven names gives 14; the link adds none.
    ASSERT_EQ(got.size(), 14u);  // the link names the same folder as the first base
    // The first seven candidates are the names in this order under real, and the next seven are
    // the same names under other.
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(got[i], base.path() / "real" / names[i]);
        EXPECT_EQ(got[7 + i], base.path() / "other" / names[i]);
    }
}

TEST(IconLoading, AnImageThatDoesNotReadIsSkippedNotTheRest) {
    // The program's icon holds 16, 32 and 48 pixel bitmaps and a PNG-compressed
    // 256 pixel image, in this order; spoil the 48 pixel one.
    std::string ico = read_file_if_any(good_icon());
    // An ICO file starts with a 6-byte header, followed by one 16-byte directory entry per image;
    // four entries need at least 70 bytes.
    ASSERT_GE(ico.size(), 6u + 4 * 16);
    // entry(i) points at the i-th directory entry.
    const auto entry = [&](int i) { return ico.data() + 6 + 16 * i; };
    std::uint32_t offset = 0;
    // Bytes 12 to 15 of an entry hold the offset of its image data; entry 2 is the 48 pixel image.
    std::memcpy(&offset, entry(2) + 12, 4);
    // Checking offset + 16 keeps the overwrite below inside the file.
    ASSERT_LT(offset + 16, ico.size());
    // Overwriting the first 16 bytes of that image's data leaves it unreadable.
    std::memset(ico.data() + offset, 0x7f, 16);
    TempDir t;
    write_file(t.path() / "app.ico", ico);
    gui::apply_window_icon(nullptr, {t.path()});
    const auto sizes = QApplication::windowIcon().availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(256, 256))) << sizes.size();
    EXPECT_TRUE(sizes.contains(QSize(16, 16))) << sizes.size();
    // Only the spoiled size is missing; the images before and after it still load.
    EXPECT_FALSE(sizes.contains(QSize(48, 48)));
}

class IconSearchTest : public GuiTest {};

TEST_F(IconSearchTest, FirstLoadableCandidateWins) {
    const std::string none_found =
        "WARNING | Kein Fenster-Icon gefunden. Lege app.ico neben die EXE oder in den Programmordner.";
    struct Row {
        const char* name;
        std::function<void(const fs::path& b1, const fs::path& b2, const fs::path& b3)> place;
        // The expected log lines appear in order, and only these lines appear.
        std::vector<std::string> lines;  // "{1}" etc. stand for the base folders
    };
    auto good = [](const fs::path& to) {
        fs::create_directories(to.parent_path());
        fs::copy_file(good_icon(), to);
    };
    const Row rows[] = {
        {"nothing anywhere", [](auto&, auto&, auto&) {}, {none_found}},
        {"damaged app.ico before a good icon.ico",
         [&](auto& b1, auto&, auto&) {
             write_file(b1 / "app.ico", "kein Bild");
             good(b1 / "icon.ico");
         },
         {"WARNING | Icon konnte nicht geladen werden ({1}/app.ico): ", "INFO | Fenster-Icon geladen: {1}/icon.ico"}},
        {"a folder named app.ico",
         [&](auto& b1, auto&, auto&) {
             fs::create_directories(b1 / "app.ico");
             good(b1 / "assets" / "app.ico");
         },
         {"WARNING | Icon konnte nicht geladen werden ({1}/app.ico): ",
          "INFO | Fenster-Icon geladen: {1}/assets/app.ico"}},
        {"app.ico wins over halvorin.ico",
         [&](auto& b1, auto&, auto&) {
             good(b1 / "halvorin.ico");
             good(b1 / "app.ico");
         },
         {"INFO | Fenster-Icon geladen: {1}/app.ico"}},
        {"the assets folder of the first base before the second base",
         [&](auto& b1, auto& b2, auto&) {
             good(b2 / "app.ico");
             good(b1 / "assets" / "icon.ico");
         },
         {"INFO | Fenster-Icon geladen: {1}/assets/icon.ico"}},
        {"app.ico beside the program wins over the shipped one",
         [&](auto&, auto& b2, auto& b3) {
             good(b3 / "app.ico");
             good(b2 / "app.ico");
         },
         {"INFO | Fenster-Icon geladen: {2}/app.ico"}},
        {"the shipped icon when nothing else is there",
         [&](auto&, auto&, auto& b3) { good(b3 / "app.ico"); },
         {"INFO | Fenster-Icon geladen: {3}/app.ico"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir t;
        // There are three base folders in search order, and each row places its files in them.
        const fs::path b[] = {t.path() / "app", t.path() / "exe", t.path() / "share"};
        for (const auto& p : b) fs::create_directories(p);
        r.place(b[0], b[1], b[2]);
        // The count taken before the call limits the comparison to the lines that this call wrote.
        const auto before = capture->lines().size();
        gui::apply_window_icon(nullptr, {b[0], b[1], b[2]});
        const auto all = capture->lines();
        const std::vector<std::string> got(all.begin() + static_cast<long>(before), all.end());
        ASSERT_EQ(got.size(), r.lines.size()) << ::testing::PrintToString(got);
        for (std::size_t i = 0; i < got.size(); ++i) {
            std::string want = r.lines[i];
            for (int k = 0; k < 3; ++k) {
                const std::string mark = "{" + std::to_string(k + 1) + "}";
                // Each mark is three characters long, so "{1}/icon.ico" becomes the first base's
                // path followed by "/icon.ico".
                if (auto at = want.find(mark); at != std::string::npos) want.replace(at, 3, b[k].string());
            }
            EXPECT_EQ(got[i].substr(0, want.size()), want);
            // An expected line that ends in a space is a prefix: the reason for the failure
            // follows it and varies, so the line only has to be longer.
            if (want.back() == ' ') {
                EXPECT_GT(got[i].size(), want.size()) << "no reason given: " << got[i];
            } else {
                EXPECT_EQ(got[i], want);
            }
        }
        // When the last expected line is an INFO load line, the application icon must hold all
        // four images of the good icon.
        if (r.lines.back().rfind("INFO", 0) == 0) {
            EXPECT_EQ(QApplication::windowIcon().availableSizes().size(), 4);
        }
    }
}

}  // namespace
