// The console program mail-gateway: its arguments, the usage text, the
// --parse and --check-config answers and the gateway run under Ctrl+C.
#include <gmime/gmime.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/errors.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/text.h"
#include "config/config.h"
#include "app/console_login.h"
#include "gateway/gateway.h"
#include "gateway/interrupts.h"
#include "gateway/log.h"
#include "mime/message_parser.h"

namespace {

const char* const kUsage =
    "Halvorin Mail Connector 1.1 - mail-gateway\n"
    "\n"
    "Aufruf / usage:\n"
    "  mail-gateway            Gateway-Schleife starten (Strg+C beendet)\n"
    "                          run the gateway loop until Ctrl+C\n"
    "  mail-gateway --once     einmal abrufen, verarbeiten und beenden\n"
    "                          (Status 1, wenn etwas fehlschlug)\n"
    "                          poll once, handle the messages found, exit\n"
    "                          (status 1 when anything failed)\n"
    "  mail-gateway --requeue-failed\n"
    "                          fehlgeschlagene Mails erneut verarbeiten lassen\n"
    "                          hand failed messages to the next poll again\n"
    "  mail-gateway --parse DATEI\n"
    "                          Nachricht zerlegen und als JSON ausgeben\n"
    "                          parse a message file and print it as JSON\n"
    "  mail-gateway --login    bei Microsoft 365/Outlook.com oder Google anmelden\n"
    "                          (OAuth2; Gerätecode oder Browser) und speichern\n"
    "                          sign in with OAuth2 and keep the sign-in\n"
    "  mail-gateway --check-config\n"
    "                          Einstellungen laden, prüfen und beenden\n"
    "                          load and check the settings, then exit\n"
    "  mail-gateway --save-config\n"
    "                          Einstellungen laden und wie im Fenster speichern\n"
    "                          (Passwörter verschlüsselt, wenn SAVE_PASSWORD an)\n"
    "                          load the settings and save them as the window does\n"
    "  mail-gateway --help     diese Hilfe / this help\n"
    "\n"
    "Einstellungen / settings: config.json neben dem Programm,\n"
    "oder die Datei in KESTROVANE_CONFIG_FILE.\n";

// --parse: the parsed record as JSON on standard output (status 0), or the
// failure's text on standard error (status 1).
int run_parse(const std::filesystem::path& file) {
    // Ctrl+C or SIGTERM must not leave a decryption's plain text behind.
    gateway::InterruptWatcher watcher(gateway::InterruptWatcher::Answer::EndAtOnce);
    // Standard output carries the JSON alone.
    gateway::use_standard_error_log();
    try {
        const auto data = message_parser::parse_email(file, std::nullopt);
        nlohmann::ordered_json out;
        out["subject"] = halvorin::make_valid_utf8(data.subject);
        out["from"] = halvorin::make_valid_utf8(data.from);
        out["body"] = halvorin::make_valid_utf8(data.body);
        out["attachments"] = nlohmann::ordered_json::array();
        for (const auto& a : data.attachments) out["attachments"].push_back(halvorin::make_valid_utf8(a));
        std::cout << out.dump(2, ' ', false) << '\n';
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
}

// The gateway run of the console: Ctrl+C, SIGTERM and SIGHUP end it
// normally; --once ends with 1 when the poll or a message failed.
int run_console_loop(bool once) {
    // Before any thread exists, so that only the watcher receives Ctrl+C.
    gateway::InterruptWatcher watcher;
    try {
        gateway::initialize();
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 2;
    }
    bool ok = true;
    try {
        if (once) ok = gateway::process_loop_once();
        else gateway::process_loop();
    } catch (...) {
        if (!gateway::interrupt_requested()) {
            std::cerr << halvorin::message_of(std::current_exception()) << '\n';
            return 1;
        }
    }
    if (gateway::interrupt_requested()) {
        gateway::stop_processing();
        gateway::process_log()->info("Programm manuell beendet");
        return 0;
    }
    return ok ? 0 : 1;
}

// --requeue-failed: hands the failed messages to the next poll again.
int run_console_requeue() {
    gateway::InterruptWatcher watcher;
    try {
        gateway::initialize();
        gateway::requeue_failed();
        return 0;
    } catch (...) {
        std::cerr << halvorin::message_of(std::current_exception()) << '\n';
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    halvorin::platform::harden_process();
    halvorin::platform::return_large_blocks_to_system();
    bool once = false;
    bool requeue = false;
    bool check_config = false;
    bool save_config = false;
    bool login = false;
    const char* parse_file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::cout << kUsage;
            return 0;
        } else if (!std::strcmp(argv[i], "--once")) {
            once = true;
        } else if (!std::strcmp(argv[i], "--requeue-failed")) {
            requeue = true;
        } else if (!std::strcmp(argv[i], "--check-config")) {
            check_config = true;
        } else if (!std::strcmp(argv[i], "--save-config")) {
            save_config = true;
        } else if (!std::strcmp(argv[i], "--login")) {
            login = true;
        } else if (!std::strcmp(argv[i], "--parse") && i + 1 < argc) {
            parse_file = argv[++i];
        } else {
            std::cerr << "Unbekanntes Argument: " << argv[i] << "\n\n" << kUsage;
            return 2;
        }
    }
    // Start-up makes the program's folder the working directory, so a file
    // named on the command line is resolved against the launch folder first.
    std::filesystem::path parse_path;
    if (parse_file) {
        std::error_code ec;
        parse_path = std::filesystem::absolute(halvorin::utf8_to_path(parse_file), ec);
        if (ec) parse_path = halvorin::utf8_to_path(parse_file);
    }
    // Start-up before anything else: a broken config.json ends the program
    // before any log exists.
    try {
        config::startup();
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 2;
    }
    if (check_config) {
        std::cout << "Konfiguration OK: " << halvorin::path_to_utf8(config::config_file()) << '\n';
        return 0;
    }
    if (save_config) {
        // As the window's "Konfiguration speichern": a password typed into
        // config.json in plain text is stored scrambled from now on.
        try {
            const auto path = config::save_config();
            std::cout << "Konfiguration gespeichert: " << halvorin::path_to_utf8(path) << '\n';
            return 0;
        } catch (const std::exception& e) {
            std::cerr << "Konfiguration konnte nicht gespeichert werden: " << e.what() << '\n';
            return 1;
        }
    }
    if (login) return app::run_console_login();
    g_mime_init();
    if (parse_file) return run_parse(parse_path);
    if (requeue) return run_console_requeue();
    return run_console_loop(once);
}

