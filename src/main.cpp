// PROVISIONAL: the console entry's start-up and commands; the loop follows.
#include "main.h"

#include <gmime/gmime.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "config.h"
#include "errors.h"
#include "processor.h"
#include "util.h"

namespace gateway {

// Cleared by stop_processing and set again by initialize; atomic so another thread may clear it
// while the loop reads it.
std::atomic<bool> running{true};

void stop_processing() { running = false; }

// Created on the first call through thread-safe static initialisation; every caller gets the same
// object.
GCancellable* interrupt_cancellable() {
    static GCancellable* c = g_cancellable_new();
    return c;
}

void initialize() {
    // Reset first, so a stop from an earlier run does not carry over.
    running = true;
    setup_logging();
}
void setup_logging() {}
void process_loop() { throw halvorin::Error("nicht implementiert"); }

namespace {

const char* const kUsage =
    "Halvorin Mail Connector 1.1 - mail-gateway\n"
    "\n"
    "Aufruf / usage:\n"
    "  mail-gateway            Gateway-Schleife starten (Strg+C beendet)\n"
    "                          run the gateway loop until Ctrl+C\n"
    "  mail-gateway --once     einmal abrufen, verarbeiten und beenden\n"
    "                          poll once, handle the messages found, exit\n"
    "  mail-gateway --parse DATEI\n"
    "                          Nachricht zerlegen und als JSON ausgeben\n"
    "                          parse a message file and print it as JSON\n"
    "  mail-gateway --help     diese Hilfe / this help\n"
    "\n"
    "Einstellungen / settings: config.json neben dem Programm,\n"
    "oder die Datei in KESTROVANE_CONFIG_FILE.\n";

// Every string goes through make_valid_utf8 because the JSON dump throws on invalid UTF-8 by
// default; dump(2, ' ', false) indents by two and keeps non-ASCII characters as UTF-8 rather than
// escapes. Any exception prints its message and gives exit code 1.
int run_parse(const char* file) {
    try {
        const auto data = processor::parse_email(halvorin::utf8_to_path(file), std::nullopt);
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

}  // namespace

// Exit codes: 0 for help, 2 for an unknown argument or a failed start-up, otherwise run_parse's
// result or 0. "--parse" without a following file name counts as an unknown argument.
int console_main(int argc, char** argv) {
    bool once = false;
    const char* parse_file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::cout << kUsage;
            return 0;
        } else if (!std::strcmp(argv[i], "--once")) {
            once = true;
        } else if (!std::strcmp(argv[i], "--parse") && i + 1 < argc) {
            parse_file = argv[++i];
        } else {
            std::cerr << "Unbekanntes Argument: " << argv[i] << "\n\n" << kUsage;
            return 2;
        }
    }
    (void)once;
    // Start-up before anything else: a broken config.json ends the program
    // before any log exists.
    try {
        config::startup();
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 2;
    }
    // GMime is set up after start-up succeeds and before run_parse reads the file.
    g_mime_init();
    if (parse_file) return run_parse(parse_file);
    return 0;
}

}  // namespace gateway
