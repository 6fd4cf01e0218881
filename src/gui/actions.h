// What the window's buttons do lives in MailGUI's members (main_window.h);
// this is the guard every button and chooser runs its action under.
#pragma once

#include <functional>

namespace gui {

// Runs one window action; an error that escapes it is written with its trace
// to standard error and swallowed, so the event loop goes on.
void run_guarded(const char* action, const std::function<void()>& body);

}  // namespace gui
