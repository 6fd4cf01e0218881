/*
 * Runs the console OAuth sign-in in a fixed order: read the endpoints from the settings, require
 * SAVE_PASSWORD, then take the device-code flow when a device URL is configured and the browser
 * flow with a loopback redirect otherwise. Both flows get the interrupt watcher's cancellable, so
 * Ctrl+C ends a wait as InterruptedError. A token set without a refresh token is refused;
 * otherwise it is kept and the settings file is written.
 */
#include "app/console_login.h"

#include <iostream>

#include "common/errors.h"
#include "common/files.h"
#include "config/config.h"
#include "gateway/interrupts.h"
#include "gateway/gateway.h"
#include "oauth/access_token.h"
#include "oauth/device_flow.h"
#include "oauth/loopback_redirect.h"

namespace app {

using config::Key;

namespace {

// Shows the verification address, the code and the configured mailbox before waiting;
// wait_for_device_token blocks until tokens arrive or the cancellable fires.
oauth::TokenSet device_sign_in(const oauth::Endpoints& ep, GCancellable* cancel) {
    const auto device = oauth::start_device_authorization(ep, cancel);
    std::cout << "Anmeldung mit Gerätecode:\n"
              << "  1. Öffnen Sie " << device.verification_uri << " in einem Browser (auf einem beliebigen Gerät).\n"
              << "  2. Geben Sie den Code " << device.user_code << " ein und melden Sie sich mit dem Postfach "
              << config::get_string(Key::IMAP_USER) << " an.\n"
              << "Warte auf die Anmeldung (Strg+C bricht ab)..." << std::endl;
    return oauth::wait_for_device_token(ep, device, cancel);
}

oauth::TokenSet browser_sign_in(const oauth::Endpoints& ep, GCancellable* cancel) {
    // The lambda only prints the authorization URL it is handed; opening it is left to the user.
    return oauth::sign_in_with_browser(
        ep,
        [](const std::string& url) {
            std::cout << "Öffnen Sie diese Adresse in einem Browser auf diesem Rechner und melden Sie sich an:\n"
                      << url << "\n"
                      << "Warte auf die Anmeldung, höchstens 5 Minuten (Strg+C bricht ab)..." << std::endl;
        },
        cancel);
}

}  // namespace

int run_console_login() {
    // Before any thread exists, so that only the watcher receives Ctrl+C.
    gateway::InterruptWatcher watcher;
    oauth::Endpoints ep;
    try {
        // A settings failure returns 2, apart from sign-in failures, which return 1.
        ep = oauth::endpoints_from_config();
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 2;
    }
    // The console has no other place to keep the sign-in than the file.
    if (!config::get_bool(Key::SAVE_PASSWORD)) {
        std::cerr << "Die Anmeldung kann nur gespeichert werden, wenn SAVE_PASSWORD in "
                  << halvorin::path_to_utf8(config::config_file()) << " eingeschaltet ist.\n";
        return 2;
    }
    try {
        // An empty device_url is what selects the browser flow.
        const auto tokens = ep.device_url.empty() ? browser_sign_in(ep, gateway::interrupt_cancellable())
                                                  : device_sign_in(ep, gateway::interrupt_cancellable());
        if (tokens.refresh_token.empty())
            throw halvorin::OAuthError("Der Anmeldeserver hat kein Aktualisierungstoken ausgegeben "
                                       "(für Microsoft: Berechtigung offline_access; für Google: access_type=offline)");
        // The tokens are kept in the settings before save_config, so the file written holds them.
        oauth::keep_sign_in(tokens);
        config::save_config();
    } catch (const halvorin::InterruptedError&) {
        std::cerr << "Anmeldung abgebrochen.\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "Anmeldung fehlgeschlagen: " << e.what() << '\n';
        return 1;
    }
    std::cout << "Angemeldet. Die Anmeldung ist in " << halvorin::path_to_utf8(config::config_file())
              << " gespeichert." << std::endl;
    // Only a hint: the sign-in is saved either way and the exit status stays 0.
    if (config::get_string(Key::IMAP_AUTH) != "oauth2")
        std::cout << "Hinweis: Damit sie benutzt wird, setzen Sie IMAP_AUTH auf \"oauth2\"." << std::endl;
    return 0;
}

}  // namespace app
