// The login choice of the Konfiguration group ("Anmeldung") and the OAuth2
// sign-in in the system browser, for one window.
#pragma once

#include <memory>

class QGridLayout;

namespace gui {

class MailGUI;

// Owned by the window it is made for, and used on the UI thread only. The
// sign-in itself runs on a thread of its own and reaches the window only
// through its PostTarget, so the window never waits for the browser.
class SignInFlow {
public:
    explicit SignInFlow(MailGUI& window);
    ~SignInFlow();

    // Adds the login choice at choice_row and, in the password's place at
    // password_row, the sign-in button and its state line; wires them up.
    void build_login_row(QGridLayout* grid, int choice_row, int password_row);
    // Writes the login choice into Config (IMAP_AUTH, OAUTH_PROVIDER).
    void apply_login_choice();
    // Shows the password field or the sign-in row for the chosen login.
    void show_login_fields();
    // Starts the sign-in; while one runs, cancels it instead.
    void sign_in();
    // Cancels the sign-in under way, if any; it ends by itself soon after.
    void cancel();

private:
    void update_state();

    struct Running;
    MailGUI& window_;
    std::shared_ptr<Running> running_;  // the sign-in under way, if any
};

}  // namespace gui
