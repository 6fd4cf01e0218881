// A throwaway Dovecot for `make demo` and `make bench`, built on the test
// fixture. It starts the server, seeds the inbox, writes a gateway config
// for it into DIR and then waits until it gets SIGTERM or SIGINT.
//
//   demo-server DIR                 a handful of sample messages
//   demo-server DIR --bench N       N typical messages (newsletters, mail
//                                   with attachments, long bodies)
//   demo-server DIR --big MB        one message with an MB-megabyte attachment
//   demo-server DIR --hostile SHAPE one message built to exhaust the memory:
//                                   empty-parts, long-subject, long-line,
//                                   named-parts
//
// Files in DIR: config.json (folders below DIR), env (SSL_CERT_FILE and the
// baseline's settings, for `source`), ready (written last).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>

#include "support_dovecot.h"
#include "support_files.h"

namespace fs = std::filesystem;

namespace {

// Encodes three input bytes per step into four characters from the table, and a newline follows
// every 19 groups (76 characters). Example: the single byte "M" (0x4D) gives n = 0x4D0000, so
// index 19 gives 'T', index 16 gives 'Q', and both missing bytes become '=', giving "TQ==". Empty
// input gives an empty string.
std::string base64(const std::string& bytes) {
    static const char* const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Room for four characters per three bytes plus more newlines than the 76-character lines
    // need, so the loop seldom reallocates.
    out.reserve(bytes.size() * 4 / 3 + bytes.size() / 38 + 8);
    std::size_t line = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Bytes past the end count as zero, so the shifts below read defined bits; the '=' choices
        // that follow hide the groups those zeros fill.
        const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0) |
                                (i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0);
        out += abc[(n >> 18) & 63];
        out += abc[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? abc[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? abc[n & 63] : '=';
        if (++line == 19) {
            out += '\n';
            line = 0;
        }
    }
    // Ends a partial last line, so each attachment body ends with a newline before the next
    // boundary.
    if (line) out += '\n';
    return out;
}

// The umlauts and ß make generated text contain multi-byte UTF-8.
const char* const kWords[] = {"Angebot", "Rechnung", "Lieferung", "Termin", "Bericht", "Woche",
                              "Kunde",   "Projekt",  "Änderung",  "Größe", "Prüfung", "Zahlung"};

// Appends random words until the text holds at least bytes bytes, so it may overrun by one word
// and separator. The line count is in bytes, not characters, and a newline replaces the space once
// a line passes 70, so the text ends with a space or a newline.
std::string words(std::mt19937& rng, std::size_t bytes) {
    std::string text;
    std::size_t line = 0;
    while (text.size() < bytes) {
        const std::string w = kWords[rng() % std::size(kWords)];
        text += w;
        line += w.size() + 1;
        if (line > 70) {
            text += '\n';
            line = 0;
        } else {
            text += ' ';
        }
    }
    return text;
}

// Lines end in "\n" and no blank line follows, so callers may add headers such as
// Content-Transfer-Encoding before the blank line that starts the body.
std::string header(const std::string& subject, const std::string& content_type) {
    return "From: Absender <absender@example.org>\nTo: alice@example.org\nSubject: " + subject +
           "\nDate: Mon, 14 Dec 2026 08:00:00 +0100\nMIME-Version: 1.0\nContent-Type: " + content_type + "\n";
}

// One text part, then one base64 part per file, all under the boundary "grenze"; name goes into
// both the name and the filename parameter as given.
std::string with_attachments(const std::string& subject, const std::string& body,
                             const std::vector<std::pair<std::string, std::string>>& files) {
    std::string m = header(subject, "multipart/mixed; boundary=\"grenze\"") +
                    "\n--grenze\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n" +
                    body + "\n";
    for (const auto& [name, bytes] : files)
        m += "--grenze\nContent-Type: application/octet-stream; name=\"" + name +
             "\"\nContent-Disposition: attachment; filename=\"" + name +
             "\"\nContent-Transfer-Encoding: base64\n\n" + base64(bytes);
    return m + "--grenze--\n";
}

// Each byte keeps the low eight bits of one draw, so the same seed gives the same bytes.
std::string random_bytes(std::mt19937& rng, std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// The fixed seed makes the random "daten" attachment identical on every run.
void seed_demo(DovecotServer& server) {
    std::mt19937 rng(7);
    server.append("INBOX", header("Willkommen beim Mail Connector", "text/plain; charset=utf-8") +
                               "\nHallo,\n\ndies ist eine einfache Textnachricht.\n\nGrüße\n");
    // The subject is an encoded word and the body raw 8-bit UTF-8, so header decoding and 8bit
    // transfer are both exercised.
    server.append("INBOX", header("=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=", "text/plain; charset=utf-8") +
                               "Content-Transfer-Encoding: 8bit\n\nÄpfel, Öl und Übermut.\n");
    server.append("INBOX", header("Newsletter Dezember", "text/html; charset=utf-8") +
                               "\n<html><body><h1>Neuigkeiten</h1><p>Unser <b>Angebot</b> &amp; mehr.</p>"
                               "<ul><li>Eins</li><li>Zwei</li></ul></body></html>\n");
    server.append("INBOX", with_attachments("Rechnung Nr. 17/B (März)", "Anbei Rechnung und Lieferschein.",
                                            {{"rechnung.pdf", "%PDF-1.4\n% demo\n"},
                                             {"lieferschein.txt", "Position 1: 3 Stück\n"},
                                             {"daten", random_bytes(rng, 2048)}}));
    // A message without Subject, Date or any MIME header.
    server.append("INBOX", "From: ohne@example.org\nTo: alice@example.org\n\nEine Nachricht ohne Betreff.\n");
}

// The kind repeats every 20 messages: 0 to 13 are newsletters (odd kinds HTML, even kinds plain
// text), 14 to 18 carry attachments, 19 is long. For example i = 15 gives an attachment message
// with subject "Nachricht 15" and the word at index 3.
void seed_bench(DovecotServer& server, int count) {
    std::mt19937 rng(1234);
    for (int i = 0; i < count; ++i) {
        const int kind = i % 20;  // 14 of 20 newsletters, 5 with attachments, 1 long
        const std::string subject = "Nachricht " + std::to_string(i) + " " + kWords[i % std::size(kWords)];
        if (kind < 14) {
            // From 5 KB up to just under 40 KB.
            const std::size_t size = 5 * 1024 + rng() % (35 * 1024);
            if (kind % 2) {
                std::string html = "<html><body><h1>" + subject + "</h1>";
                while (html.size() < size) html += "<p>" + words(rng, 400) + " <b>fett</b></p>\n";
                server.append("INBOX", header(subject, "text/html; charset=utf-8") +
                                           "Content-Transfer-Encoding: 8bit\n\n" + html + "</body></html>\n");
            } else {
                server.append("INBOX", header(subject, "text/plain; charset=utf-8") +
                                           "Content-Transfer-Encoding: 8bit\n\n" + words(rng, size));
            }
        } else if (kind < 19) {
            std::vector<std::pair<std::string, std::string>> files;
            const int n = 1 + static_cast<int>(rng() % 3);
            for (int f = 0; f < n; ++f) {
                // 50 KB to 2 MB, most of them small, as real mail is.
                const double u = std::uniform_real_distribution<double>(0, 1)(rng);
                // Cubing u crowds sizes toward 50 KB: u = 0.5 gives 51 200 + 0.125 × 1998 × 1024 =
                // 306 944 bytes, and u < 1 keeps every file under 2 MB.
                const auto size = static_cast<std::size_t>(50 * 1024 + u * u * u * (2048 - 50) * 1024);
                files.emplace_back("anlage" + std::to_string(f + 1) + ".bin", random_bytes(rng, size));
            }
            server.append("INBOX", with_attachments(subject, words(rng, 2000), files));
        } else {
            // 5 to 20 pages of text.
            const std::size_t pages = 5 + rng() % 16;
            server.append("INBOX", header(subject, "text/plain; charset=utf-8") +
                                       "Content-Transfer-Encoding: 8bit\n\n" + words(rng, pages * 3500));
        }
    }
}

// The size is megabytes times 2^20 bytes; a count of 0 gives an empty attachment.
void seed_big(DovecotServer& server, int megabytes) {
    std::mt19937 rng(99);
    server.append("INBOX", with_attachments("Große Anlage", "Eine sehr große Anlage.",
                                            {{"gross.bin", random_bytes(rng, std::size_t(megabytes) << 20)}}));
}

// Shapes of mail that cost a naive parser or renderer far more memory than
// their size.
std::string hostile_message(const std::string& shape) {
    // Shared by the two multipart shapes; the boundary is "b".
    const std::string multipart = "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n";
    std::string m;
    if (shape == "empty-parts") {
        // 17.5 MB of parts without headers or content.
        m = "Subject: Leere Teile\n" + multipart;
        // Reserved up front so that about 3.5 million appends of five bytes each do not reallocate
        // on the way to 17.5 MB.
        m.reserve(17'500'000 + 64);
        while (m.size() < 17'500'000) m += "--b\n\n";
        m += "--b--\n";
    } else if (shape == "long-subject") {
        // A 20 MB Subject header, folded as a mail program would.
        m.reserve(21'000'000);
        // Each appended piece starts with a space, so it continues the Subject header as a folded
        // line.
        m = "Subject:";
        while (m.size() < 20'000'000) m += " Betreff Betreff Betreff Betreff Betreff Betreff Betreff\n";
        // The blank line ends the headers.
        m += "\nText\n";
    } else if (shape == "long-line") {
        // A 10 MB body line without a single break opportunity.
        m = "Subject: Lange Zeile\nContent-Type: text/plain; charset=utf-8\n\n" + std::string(10'000'000, 'x') + "\n";
    } else if (shape == "named-parts") {
        // 100 000 one-byte parts, each with a file name.
        m = "Subject: Viele Dateien\n" + multipart;
        for (int i = 0; i < 100'000; ++i)
            m += "--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"a.bin\"\n\nx\n";
        m += "--b--\n";
    } else {
        // Thrown before anything is appended; main reports it and exits with 1.
        throw std::runtime_error("unbekannte Form: " + shape);
    }
    return m;
}

// The config points the gateway at this server's TLS port, with every folder below dir. The env
// file quotes the user and password in single quotes so that a shell can source it.
void write_files(const DovecotServer& server, const fs::path& dir) {
    // ordered_json keeps the keys in the order written here in the dump.
    const nlohmann::ordered_json config = {
        {"IMAP_SERVER", "127.0.0.1"}, {"IMAP_PORT", server.imaps_port()}, {"IMAP_USER", server.user()},
        {"IMAP_PASSWORD", server.password()}, {"IMAP_USE_SSL", true}, {"IMAP_STARTTLS", false},
        {"IMAP_FOLDER", "INBOX"}, {"PROCESSED_FOLDER", "Verarbeitet"}, {"POLL_INTERVAL", 60},
        {"DATA_DIR", (dir / "data").string()}, {"DOWNLOAD_DIR", (dir / "download").string()},
        {"OUTPUT_DIR", (dir / "output").string()}, {"INPUT_DIR", (dir / "input").string()},
        {"SAVE_EML", true}, {"SAVE_PDF", true}, {"SAVE_META", true}, {"SAVE_ATTACHMENTS", true},
        {"COPY_OUTPUT_TO_INPUT_DIR", false}};
    write_file(dir / "config.json", config.dump(2) + '\n');
    write_file(dir / "env", "export SSL_CERT_FILE='" + DovecotServer::ca_file().string() + "'\n" +
                                "export IMAP_BASELINE_PORT=" + std::to_string(server.imaps_port()) + "\n" +
                                "export IMAP_BASELINE_USER='" + server.user() + "'\n" +
                                "export IMAP_BASELINE_PASSWORD='" + server.password() + "'\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Three arguments are refused as well: a mode always needs its value.
    if (argc != 2 && argc != 4) {
        std::cerr << "usage: demo-server DIR [--bench N | --big MB | --hostile SHAPE]\n";
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    try {
        const fs::path dir = fs::absolute(argv[1]);
        // The server lives until the end of the try block, so its destructor stops it after the
        // wait ends and also when seeding throws.
        DovecotServer server;
        server.create_folder("Verarbeitet");
        // A fourth argument with an unknown mode falls through to the demo messages.
        const std::string mode = argc == 4 ? argv[2] : "";
        // atoi gives 0 for text that is not a number, so "--bench x" seeds nothing.
        if (mode == "--bench") seed_bench(server, std::atoi(argv[3]));
        else if (mode == "--big") seed_big(server, std::atoi(argv[3]));
        else if (mode == "--hostile") {
            const std::string message = hostile_message(argv[3]);
            server.append("INBOX", message);
            // Records the hostile message's exact byte count beside the config.
            write_file(dir / "size", std::to_string(message.size()) + '\n');
        }
        else seed_demo(server);
        // Written before "ready", so a script that waits for "ready" finds the config complete.
        write_files(server, dir);
        // Blocked only now: the server's own processes must keep SIGTERM.
        // From here on the stop request ends the wait below, and the server
        // is stopped by its destructor.
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        // Written last and after blocking, so once it exists a stop signal is already held for
        // sigwait.
        write_file(dir / "ready", std::to_string(server.imaps_port()) + '\n');
        std::cout << "Dovecot auf 127.0.0.1:" << server.imaps_port() << " (TLS) bereit" << std::endl;
        int sig = 0;
        // Returns on SIGTERM or SIGINT; leaving the block then stops the server and main returns
        // 0.
        sigwait(&stop, &sig);
    } catch (const std::exception& e) {
        // Failures give exit code 1, distinct from the usage error's 2.
        std::cerr << "demo-server: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
