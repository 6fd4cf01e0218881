// `mail-gateway --login`: the OAuth 2.0 sign-in of a machine without a
// window. Microsoft: the device-code flow (a URL and a code to type in any
// browser); other providers: the authorization URL to open, with the
// redirect received on a loopback port of this machine.
#pragma once

namespace app {

// Runs the sign-in after the settings store has started and keeps the
// refresh token in config.json (scrambled; needs SAVE_PASSWORD). Prints the
// steps on standard output and failures on standard error; Ctrl+C ends it.
// Returns the exit status: 0 signed in, 1 sign-in failed, 2 settings unusable.
int run_console_login();

}  // namespace app
