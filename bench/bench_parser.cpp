// Speed of parse_email on a typical message, of html_to_text on a large
// newsletter and on hostile markup (where it must stay linear), of base64
// decoding, and the extra peak memory of a message with a 20 MB attachment.
// Run: build/bench/bench_parser  (the memory figure is printed at the end)
#include <benchmark/benchmark.h>
#include <glib.h>
#include <gmime/gmime.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "common/gobj.h"
#include "mime/base64.h"
#include "mime/message_parser.h"
#include "common/files.h"
#include "support_base64.h"

namespace fs = std::filesystem;

namespace {

// Temporary folder made in main; input files are written here and main removes it with everything
// in it at the end.
fs::path g_dir;

// The number keeps every line distinct, and the umlauts put multi-byte UTF-8 into the text.
std::string paragraph(int i) {
    return "Sehr geehrte Damen und Herren, dies ist Absatz " + std::to_string(i) +
           " der Nachricht mit Umlauten äöü und etwas mehr Text, damit die Zeile lang genug wird.";
}

// About 30 KB: multipart/mixed of an alternative (plain, html) and a 2 KB PDF.
std::string typical_message() {
    std::string plain, html = "<html><head><style>p{margin:0}</style></head><body>\r\n";
    // Paragraphs are appended until a part passes its size, so plain ends just after 9000 bytes
    // and html just after 17000, not at them exactly.
    for (int i = 0; plain.size() < 9000; ++i) plain += paragraph(i) + "\r\n";
    for (int i = 0; html.size() < 17000; ++i) html += "<p class=\"x\">" + paragraph(i) + " &amp; &nbsp;</p>\r\n";
    html += "</body></html>\r\n";
    // The encoded-word subject and the quoted display name with a comma make header decoding and
    // address parsing part of the timed work.
    return "From: \"Muster, Max\" <max@example.org>\r\nTo: a@example.org\r\n"
           "Subject: =?utf-8?q?Rechnung_M=C3=A4rz?=\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n"
           "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n"
           "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + plain +
           "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "--alt--\r\n--mix\r\n"
           "Content-Type: application/pdf; name=\"rechnung.pdf\"\r\n"
           "Content-Disposition: attachment; filename=\"rechnung.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           base64_lines(std::string(2048, 'P')) + "--mix--\r\n";
}

// About 200 KB of newsletter markup: tables, links, entities, a style block.
std::string newsletter() {
    std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><style>td{padding:4px}"
                       ".btn{color:#fff}</style></head><body>\n<table width=\"600\" cellpadding=\"0\">\n";
    // Rows are added until the markup passes 200 KiB; each carries its own id, entities, a comment
    // and an image, so one row repeated is not all that is parsed.
    for (int i = 0; html.size() < 200 * 1024; ++i) {
        html += "<tr><td class=\"col\" style=\"font-family:Arial\"><a href=\"https://example.org/item?id=" +
                std::to_string(i) + "&amp;utm=news\">Angebot " + std::to_string(i) +
                "</a></td>\n<td>Nur heute: 20&nbsp;&euro; statt 25&nbsp;&euro; &ndash; jetzt zugreifen!"
                "<!-- tracking --><img src=\"https://example.org/p.gif\" alt=\"\"></td></tr>\n";
    }
    return html + "</table></body></html>\n";
}

void write_file(const fs::path& p, const std::string& data) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // anything reads it.
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

void BM_ParseTypicalMessage(benchmark::State& state) {
    const auto file = g_dir / "typical.eml";
    const std::string message = typical_message();
    // Written once outside the loop, so the timing covers reading and parsing the file, not
    // building the text.
    write_file(file, message);
    for (auto _ : state) {
        auto data = message_parser::parse_email(file, 1);
        // Keeps the parse result from being dropped as unused.
        benchmark::DoNotOptimize(data);
    }
    // The input size goes into the report, so the time per message can be set against its length.
    state.counters["message_bytes"] = static_cast<double>(message.size());
}
BENCHMARK(BM_ParseTypicalMessage)->Unit(benchmark::kMicrosecond);

void BM_HtmlToTextNewsletter(benchmark::State& state) {
    const std::string html = newsletter();
    for (auto _ : state) {
        auto text = message_parser::html_to_text(html);
        benchmark::DoNotOptimize(text);
    }
    // Throughput in input bytes per second: iterations times the markup size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(html.size()));
}
BENCHMARK(BM_HtmlToTextNewsletter)->Unit(benchmark::kMicrosecond);

// Markup built to make a tokenizer backtrack: unclosed elements, broken
// comments, bare "<" and attributes whose quotes never close, repeated n
// times. Each shape runs at n and 8n: a linear extraction takes 8 times as
// long for the larger row, a quadratic one 64 times.
enum HostileShape { kUnclosedTags, kBrokenComments, kBareLessThan, kOpenQuotes };

std::string hostile_html(HostileShape shape, std::int64_t n) {
    // Each shape repeats one fragment n times; for example kUnclosedTags adds 8 bytes a time, so
    // 12500 repeats give 100000 bytes and 8 times that gives 800000.
    std::string html;
    for (std::int64_t i = 0; i < n; ++i) {
        switch (shape) {
        case kUnclosedTags: html += "<div><b>"; break;
        case kBrokenComments: html += "<!-- -- - -"; break;
        case kBareLessThan: html += "<<"; break;
        case kOpenQuotes: html += " x='>' y=\""; break;
        }
    }
    // Only this shape gets a tag name before the repeated attributes and a quote, a > and text
    // after them, so the attributes all sit in one start tag.
    if (shape == kOpenQuotes) html = "<a" + html + "\">z";
    return html;
}

void BM_HtmlToTextHostile(benchmark::State& state, HostileShape shape) {
    const std::string html = hostile_html(shape, state.range(0));
    for (auto _ : state) {
        auto text = message_parser::html_to_text(html);
        benchmark::DoNotOptimize(text);
    }
    // With Complexity() on the registration, the library fits the growth from the n and 8n rows.
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(html.size()));
}
// Small enough that a quadratic case still ends, since its large row costs 64 times the small one.
constexpr std::int64_t kHostileRepeats = 12500;
BENCHMARK_CAPTURE(BM_HtmlToTextHostile, unclosed_tags, kUnclosedTags)
    ->Arg(kHostileRepeats)->Arg(8 * kHostileRepeats)->Complexity()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlToTextHostile, broken_comments, kBrokenComments)
    ->Arg(kHostileRepeats)->Arg(8 * kHostileRepeats)->Complexity()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlToTextHostile, bare_less_than, kBareLessThan)
    ->Arg(kHostileRepeats)->Arg(8 * kHostileRepeats)->Complexity()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlToTextHostile, open_quotes, kOpenQuotes)
    ->Arg(kHostileRepeats)->Arg(8 * kHostileRepeats)->Complexity()->Unit(benchmark::kMillisecond);

// Base64 attachment decoding, input bytes per second: our decoder and, for
// comparison, GMime's filter, both from memory into memory.
std::string encoded_attachment() {
    std::string data(8 * 1024 * 1024, '\0');
    // Bytes computed from the index with a fixed multiplier, so the data is not one repeated
    // value.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    return base64_lines(data);
}

void BM_Base64Decode(benchmark::State& state) {
    const std::string encoded = encoded_attachment();
    // max_output sizes the buffer for the whole input once, so no allocation happens inside the
    // timed loop.
    std::vector<unsigned char> out(mime_base64::Decoder::max_output(encoded.size()));
    const auto* in = reinterpret_cast<const unsigned char*>(encoded.data());
    for (auto _ : state) {
        // A new decoder each iteration, so no state from the previous pass reaches the next.
        mime_base64::Decoder decoder;
        std::size_t n = 0;
        // The input goes in 4096-byte chunks, the last one shorter through the min; step's return
        // is added to n, so each chunk's output lands after the previous chunk's.
        for (std::size_t at = 0; at < encoded.size(); at += 4096)
            n += decoder.step(in + at, std::min<std::size_t>(4096, encoded.size() - at), out.data() + n);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(encoded.size()));
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);

void BM_Base64DecodeGMimeFilter(benchmark::State& state) {
    const std::string encoded = encoded_attachment();
    for (auto _ : state) {
        // A memory stream over the encoded text, read through a base64 data wrapper into a null
        // stream: the bytes are decoded and dropped, so only decoding is measured; GObjPtr
        // releases all three each iteration.
        halvorin::GObjPtr<GMimeStream> source(g_mime_stream_mem_new_with_buffer(encoded.data(), encoded.size()));
        halvorin::GObjPtr<GMimeDataWrapper> wrapper(
            g_mime_data_wrapper_new_with_stream(source.get(), GMIME_CONTENT_ENCODING_BASE64));
        halvorin::GObjPtr<GMimeStream> sink(g_mime_stream_null_new());
        benchmark::DoNotOptimize(g_mime_data_wrapper_write_to_stream(wrapper.get(), sink.get()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(encoded.size()));
}
BENCHMARK(BM_Base64DecodeGMimeFilter)->Unit(benchmark::kMillisecond);

long max_rss_kb() {
    rusage usage{};
    // ru_maxrss is the peak resident size so far, in kilobytes on Linux, and it never goes down.
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs in a fresh process, so the peak belongs to this one parse alone.
int measure_peak(const char* file) {
    // The earlier peak is subtracted, so the figure is how far the parse pushed the peak above
    // start-up; a parse staying below it reads as 0.
    const long before = max_rss_kb();
    const auto data = message_parser::parse_email(file, 1);
    const long after = max_rss_kb();
    const double size_kb = static_cast<double>(fs::file_size(file)) / 1024.0;
    // Example: a 27648 KiB file is 27.0 MB; an extra peak of 55296 KiB is 54.0 MB, which is 2.00
    // times the message size.
    std::printf("message %.1f MB, extra peak %.1f MB = %.2f x the message size (%zu attachment)\n",
                size_kb / 1024.0, static_cast<double>(after - before) / 1024.0,
                static_cast<double>(after - before) / size_kb, data.attachments.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/halvorin-bench-XXXXXX";
    g_dir = g_mkdtemp(tmpl);
    config::startup(g_dir);
    config::set(config::Key::DOWNLOAD_DIR, halvorin::path_to_utf8(g_dir / "download"));
    halvorin::create_directories(g_dir / "download");
    g_mime_init();

    int rc = 0;
    // Child mode: when started as "self --peak-memory file", only the measurement runs, so no
    // benchmark memory sits in this process's peak.
    if (argc == 3 && std::strcmp(argv[1], "--peak-memory") == 0) {
        rc = measure_peak(argv[2]);
    } else {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        // The memory figure needs a process of its own.
        const auto big = g_dir / "big.eml";
        // The large message is built only after the benchmarks, from index-derived bytes like the
        // base64 input.
        std::string attachment(20 * 1024 * 1024, '\0');
        for (std::size_t i = 0; i < attachment.size(); ++i) attachment[i] = static_cast<char>((i * 2654435761u) >> 13);
        write_file(big, "Subject: gross\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                        "Content-Type: text/plain\r\n\r\nAnbei.\r\n--b\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Disposition: attachment; filename=\"daten.bin\"\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\n" + base64_lines(attachment) + "--b--\r\n");
        // Frees the 20 MiB here before the child starts; the child's figure is its own peak either
        // way.
        attachment.clear();
        attachment.shrink_to_fit();
        // The child is this same executable; the single quotes keep paths with blanks whole for
        // the shell.
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const std::string command = "'" + self + "' --peak-memory '" + big.string() + "'";
        // Any nonzero status from the child gives exit status 1.
        rc = std::system(command.c_str()) == 0 ? 0 : 1;
    }
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing as the program ends.
    fs::remove_all(g_dir, ignored);
    return rc;
}
