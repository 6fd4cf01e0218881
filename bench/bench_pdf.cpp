// Cost of the PDF summary: one typical one-page record, the added cost per
// further page of body, and memory over many renders in one process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pdf/pdf_builder.h"
#include "mime/message_parser.h"

namespace {

namespace fs = std::filesystem;

// A private folder for the benchmark's output, removed at exit. Its name is
// never destroyed: the exit handler is registered before the name's own
// destructor would be, so it would run after it.
const std::string& out_dir() {
    static const std::string& dir = *new std::string([] {
        std::string tmpl = (fs::temp_directory_path() / "halvorin-bench-pdf-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(out_dir(), ec);
        });
        return tmpl;
    }());
    return dir;
}

// About 44 body lines fill one page.
std::string body_lines(int count) {
    std::string body;
    for (int i = 0; i < count; ++i)
        body += "Zeile " + std::to_string(i) +
                ": Sehr geehrte Damen und Herren, anbei erhalten Sie die Unterlagen zur Prüfung.\n";
    return body;
}

message_parser::MailData typical_record() {
    return {"AW: Rechnung 2024-0815 – Zahlungserinnerung & Mahnstufe 1",
            "Buchhaltung Müller GmbH <buchhaltung@mueller-gmbh.de>",
            "Sehr geehrte Damen und Herren,\n\n" + body_lines(20) +
                "\nMit freundlichen Grüßen\nMaria Müller\nBuchhaltung",
            {"/var/mail/download/Rechnung_2024-0815.pdf", "/var/mail/download/Lieferschein.pdf"}};
}

long maxrss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_OnePageSummary(benchmark::State& state) {
    const message_parser::MailData mail = typical_record();
    for (auto _ : state) benchmark::DoNotOptimize(pdf_builder::create_pdf(mail, "typisch.pdf", out_dir()));
}
BENCHMARK(BM_OnePageSummary)->Unit(benchmark::kMillisecond);

// The same with one line that needs Pango (another script, an emoji): the
// whole document then goes the slower way through Cairo.
void BM_OnePageSummaryWithOtherScripts(benchmark::State& state) {
    message_parser::MailData mail = typical_record();
    mail.body += "\nΕλληνικά: καλημέρα 👍";
    for (auto _ : state) benchmark::DoNotOptimize(pdf_builder::create_pdf(mail, "schriften.pdf", out_dir()));
}
BENCHMARK(BM_OnePageSummaryWithOtherScripts)->Unit(benchmark::kMillisecond);

// Body of range(0) full pages; the linear fit's coefficient is the cost of
// one further page.
void BM_BodyPages(benchmark::State& state) {
    message_parser::MailData mail = typical_record();
    mail.body = body_lines(static_cast<int>(state.range(0)) * 44);
    for (auto _ : state) benchmark::DoNotOptimize(pdf_builder::create_pdf(mail, "seiten.pdf", out_dir()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BodyPages)->DenseRange(1, 17, 4)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// One body line without any blank (base64, a long link): the cost must grow
// linearly with its length.
void BM_LongWord(benchmark::State& state) {
    message_parser::MailData mail = typical_record();
    mail.body.assign(static_cast<std::size_t>(state.range(0)), 'x');
    for (std::size_t i = 0; i < mail.body.size(); i += 7) mail.body[i] = static_cast<char>('A' + i % 26);
    for (auto _ : state) benchmark::DoNotOptimize(pdf_builder::create_pdf(mail, "wort.pdf", out_dir()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LongWord)->RangeMultiplier(4)->Range(1 << 12, 1 << 16)->Complexity()->Unit(benchmark::kMillisecond);

// 1000 renders in one process: the peak resident size after 100 and after
// 1000 must be about the same.
void BM_MemoryOver1000Renders(benchmark::State& state) {
    const message_parser::MailData mail = typical_record();
    long after_100 = 0;
    for (auto _ : state) {
        for (int i = 1; i <= 1000; ++i) {
            benchmark::DoNotOptimize(pdf_builder::create_pdf(mail, "speicher.pdf", out_dir()));
            if (i == 100) after_100 = maxrss_kib();
        }
    }
    state.counters["maxrss_after_100_KiB"] = static_cast<double>(after_100);
    state.counters["maxrss_after_1000_KiB"] = static_cast<double>(maxrss_kib());
}
BENCHMARK(BM_MemoryOver1000Renders)->Iterations(1)->Unit(benchmark::kMillisecond);

// As a mailbox: every record brings a few words no earlier one had (order
// and customer numbers), so whatever the writer keeps between documents
// meets new words all the time. The peak after 500 and after 5000 renders
// must be about the same.
void BM_MemoryOverNewWords(benchmark::State& state) {
    const message_parser::MailData typical = typical_record();
    message_parser::MailData mail = typical;
    long after_500 = 0;
    for (auto _ : state) {
        for (int i = 1; i <= 5000; ++i) {
            const std::string n = std::to_string(100000 + i);
            mail.subject = "Bestellung B" + n;
            mail.body = "Kundennummer K" + n + ", Auftrag A" + n + ", Lieferschein L" + n + "\n" + typical.body;
            benchmark::DoNotOptimize(pdf_builder::create_pdf(mail, "woerter.pdf", out_dir()));
            if (i == 500) after_500 = maxrss_kib();
        }
    }
    state.counters["maxrss_after_500_KiB"] = static_cast<double>(after_500);
    state.counters["maxrss_after_5000_KiB"] = static_cast<double>(maxrss_kib());
}
BENCHMARK(BM_MemoryOverNewWords)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
