// What the window program sets up on its QApplication before any window:
// Qt's own German texts, the program's name and its desktop entry.
#pragma once

class QCoreApplication;

namespace gui {

// Installs Qt's German translations (standard buttons, file and folder
// choosers, context menus) from Qt's translations folder, whatever the
// user's locale: the program speaks German only. Returns false, with a
// WARNING in the log, when they are not installed; Qt's texts then stay English.
bool install_german_translations(QCoreApplication& app);

// Sets the program's name and the desktop entry that Wayland desktops match
// the window with, then installs the translations.
void prepare_application(QCoreApplication& app);

}  // namespace gui
