// The S/MIME settings dialog: non-modal, fixed size, any number open at
// once, every one showing and editing the window's four S/MIME values.
#pragma once

class QDialog;

namespace gui {

class MailGUI;

// Opens one more dialog over the window, bound to its S/MIME values, and
// returns it; it deletes itself on close. The window must outlive it.
QDialog* open_smime_dialog(MailGUI& window);

}  // namespace gui
