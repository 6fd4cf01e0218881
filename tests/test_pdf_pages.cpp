// The summary's pages must keep their look and their text: each case is
// rendered, its pages rasterised with pdftoppm and compared pixel by pixel
// with stored pages, and its text (pdftotext) with the stored text.
//
// The stored pages are grey PNGs at 72 dpi, so one pixel is one point.
// Poppler places glyphs in steps of a quarter pixel, so a glyph moved by the
// slightest rounding may land a quarter pixel away, which changes the pixels
// along its edges by up to a quarter of full black (64). kTolerance allows
// that and a little more, far below any shift a reader could see, while a
// glyph in another place, a missing or an extra glyph differs by up to 255.
//
// To store new pages after a deliberate change of the look, run the test
// with HALVORIN_WRITE_PDF_PAGES=1 and review the images before committing.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/c_ptr.h"
#include "common/files.h"
#include "mime/message_parser.h"
#include "pdf/pdf_builder.h"
#include "support_poppler.h"
#include "support_tmpdir.h"

namespace fs = std::filesystem;
using message_parser::MailData;

namespace {

constexpr int kTolerance = 80;

using SurfacePtr = halvorin::CPtr<cairo_surface_t, cairo_surface_destroy>;

const fs::path& stored_dir() {
    static const fs::path dir = fs::path(HALVORIN_TEST_DATA) / "pdf_pages";
    return dir;
}

bool writing_references() {
    const char* v = std::getenv("HALVORIN_WRITE_PDF_PAGES");
    return v && *v && std::string(v) != "0";
}

struct Case {
    const char* name;
    MailData mail;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string numbered_lines(const char* stem, int count) {
    std::string out;
    for (int i = 1; i <= count; ++i) out += std::string(stem) + " " + std::to_string(i) + " von " + std::to_string(count) + "\n";
    return out;
}

std::vector<Case> cases() {
    std::vector<Case> all;
    // An ordinary letter: labels in bold, attachment bullets, gaps, kerning
    // pairs, typographic punctuation, hyphens and brackets where Unicode
    // allows or forbids a break, a tab, multiple and leading blanks, an
    // empty line, a short line too wide for one line.
    all.push_back({"letter",
                   {"AW: Rechnung 2024-0815 – Zahlungserinnerung & Mahnstufe 1",
                    "Buchhaltung Müller GmbH <buchhaltung@mueller-gmbh.de>",
                    "Sehr geehrte Damen und Herren,\n\n"
                    "anbei erhalten Sie die Unterlagen zur Prüfung. AVATAR, Tafel, Yoga, Wald, "
                    "„Zitat“ und »Gänsefüßchen« – Gedankenstrich — Geviert … 20 € (netto) [Klammer] {x}.\n"
                    "Spalte\tmit Tab und   drei Blanks,  zwei Blanks, Ende.\n"
                    "   eingerückt mit Blanks\n"
                    "Bindestrich-Wörter-in-Folge-ohne-Ende und Schrägstriche/zwischen/Wörtern/überall "
                    "und noch ein paar Wörter, damit die Zeile umbricht; ( Klammer mit Blank ) und \" Zitat \".\n"
                    "WW WW WW WW WW WW WW WW WW WW WW WW WW WW WW WW WW WW WW WW WW WW WW\n"
                    "Zahlen: 1.234,56 EUR, 12:30 Uhr, 50% Rabatt, +49 (0)30 123456-78, §§ 1–3 BGB.\n"
                    "12.03.2024 – 15:30 + 3 × 4 = 12 ± 0,5 €\n-- \n==========================\n"
                    "\nMit freundlichen Grüßen\nMaria Müller\nBuchhaltung",
                    {"/var/mail/download/Rechnung_2024-0815.pdf", "C:\\Mail\\Lieferschein.pdf",
                     "sehr_langer_dateiname_ohne_leerzeichen_der_nicht_in_eine_zeile_passt_"
                     "weil_er_einfach_immer_weiter_und_weiter_geht_bis_zum_ende.pdf"}}});
    // A letter of nothing but Latin text, blanks and typographic punctuation
    // (no tab): bold labels, attachment bullets, kerning pairs, umlauts,
    // runs of blanks, an empty line, lines that wrap at blanks and hyphens,
    // a file name wider than a line.
    all.push_back({"plain",
                   {"AW: Angebot Nr. 17 – „Wartung“ für Türen & Tore",
                    "Vertrieb Ölmühle AG <vertrieb@oelmuehle.example>",
                    "Sehr geehrte Frau Weiß,\n\n"
                    "vielen Dank für Ihre Anfrage. AVATAR, Tafel, Yoga, Wald, VA, To, LT, \"Zitat\", "
                    "'einfach', «Guillemets», ‚unten‘ – Gedankenstrich — Geviert … 1.234,56 € ± 2 %.\n"
                    "Mehrere   Blanks  hintereinander und    am Ende   \n"
                    "    eingerückt mit vier Blanks\n"
                    "Lange-Bindestrich-Ketten-die-irgendwo-umbrechen-müssen, Pfade/mit/Schrägstrichen/überall "
                    "und E-Mail-Adressen wie max.mustermann@beispiel.example im Fließtext der Zeile.\n"
                    "\n"
                    "ÄÖÜ äöü ß ẞ Œœ Ææ Øø Åå Ññ Çç Ğğ Şş Łł Žž Čč Ěě Őő Ţţ ŷ ĳ ŉ ǆ ǅ ǻ\n"
                    "Ziffern 0123456789 § ¶ © ® ° µ ¹²³ ¼½¾ × ÷ ¬ ¦ ‰ ′ ″ † ‡ • ‹ › £ ¥ ₹ ₽\n"
                    "\nMit freundlichen Grüßen\nJörg Weißbäcker",
                    {"/tmp/Angebot_17.pdf", "Preisliste 2025 (Entwurf).xlsx",
                     "eine_datei_mit_einem_namen_der_so_lang_ist_dass_er_nicht_in_eine_einzige_zeile_passt_"
                     "und_deshalb_zwischen_zeichen_umbrochen_wird.txt"}}});
    // Scripts and characters that need more than simple shaping: right to
    // left, Indic, CJK, combining marks, emoji, a no-break and a soft hyphen.
    all.push_back({"scripts",
                   {"Übermaß € Ελληνικά", "Jürgen Ωμέγα",
                    "Grüße aus Köln: Äpfel, Öl, Übermaß, ß, 20 €\n"
                    "Ελληνικά: καλημέρα κόσμε\n"
                    "Кириллица: съешь же ещё этих мягких французских булок, да выпей же чаю\n"
                    "中文：你好，世界。日本語：こんにちは、世界。한국어: 안녕하세요\n"
                    "עברית: שלום עולם, 123 ו-456\n"
                    "العربية: مرحبا بالعالم 2024\n"
                    "हिन्दी: नमस्ते दुनिया\n"
                    "Kombiniert: e\u0301 a\u0308 o\u0302\u0323 Z\u0335a\u0336l\u0337g\u0338o\n"
                    "Emoji: 👍 👩‍💻 🇩🇪 ✓ ★\n"
                    "Geschützte\u00a0Blanks\u00a0halten\u00a0zusammen und Silben\u00adtrennung\u00adweich\n"
                    "Gemischt: Straße Ελλάδα Москва 東京 Ende",
                    {}}});
    // Many pages: a link far wider than a line, one long paragraph across a
    // page break, then numbered lines, base64 without blanks.
    std::string link = "https://example.org/";
    for (int i = 0; i < 30; ++i) link += "segment" + std::to_string(i);
    std::string paragraph;
    for (int i = 0; i < 700; ++i) paragraph += "Wort" + std::to_string(i) + " ";
    std::string base64;
    for (int i = 0; i < 700; ++i) base64 += static_cast<char>("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 37) % 64]);
    all.push_back({"long", {"Lang", "F", link + "\n" + paragraph + "\n" + numbered_lines("Zeile", 60) + base64 + "\nDas Ende.", {}}});
    return all;
}

// The pages of pdf as grey PNGs at 72 dpi, in page order.
std::vector<fs::path> rasterise(const std::string& pdf, const fs::path& dir, const std::string& stem) {
    run_tool({"pdftoppm", "-r", "72", "-gray", "-png", pdf, (dir / stem).string()});
    std::vector<fs::path> pages;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".png" && entry.path().filename().string().rfind(stem + "-", 0) == 0)
            pages.push_back(entry.path());
    std::sort(pages.begin(), pages.end());  // pdftoppm pads the page numbers to one width
    return pages;
}

SurfacePtr load_png(const fs::path& file) {
    SurfacePtr s(cairo_image_surface_create_from_png(file.string().c_str()));
    EXPECT_EQ(cairo_surface_status(s.get()), CAIRO_STATUS_SUCCESS) << file;
    return s;
}

// The grey value of a pixel; a grey PNG loads as RGB with equal channels.
int grey(cairo_surface_t* s, int x, int y) {
    const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    std::uint32_t pixel;
    std::memcpy(&pixel, row + 4 * x, 4);
    return static_cast<int>(pixel & 0xFF);
}

void expect_same_page(const fs::path& stored, const fs::path& now) {
    SurfacePtr a = load_png(stored), b = load_png(now);
    if (cairo_surface_status(a.get()) != CAIRO_STATUS_SUCCESS || cairo_surface_status(b.get()) != CAIRO_STATUS_SUCCESS)
        return;
    const int w = cairo_image_surface_get_width(a.get()), h = cairo_image_surface_get_height(a.get());
    ASSERT_EQ(cairo_image_surface_get_width(b.get()), w);
    ASSERT_EQ(cairo_image_surface_get_height(b.get()), h);
    int worst = 0, worst_x = 0, worst_y = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int d = std::abs(grey(a.get(), x, y) - grey(b.get(), x, y));
            if (d > worst) worst = d, worst_x = x, worst_y = y;
        }
    EXPECT_LE(worst, kTolerance) << stored.filename() << ": pixel (" << worst_x << ", " << worst_y
                                 << ") differs by " << worst << "; this page is in " << now;
}

class PdfPagesTest : public ::testing::TestWithParam<Case> {
protected:
    TempDir dir;
};

TEST_P(PdfPagesTest, LookAndTextStayAsStored) {
    const Case& c = GetParam();
    const std::string pdf = pdf_builder::create_pdf(c.mail, std::string(c.name) + ".pdf",
                                                    halvorin::path_to_utf8(dir.path()));
    const auto pages = rasterise(pdf, dir.path(), c.name);
    const std::string text = run_tool({"pdftotext", "-enc", "UTF-8", pdf, "-"});
    const fs::path stored_text = stored_dir() / (std::string(c.name) + ".txt");
    if (writing_references()) {
        fs::create_directories(stored_dir());
        for (const auto& old : fs::directory_iterator(stored_dir()))
            if (old.path().filename().string().rfind(std::string(c.name) + "-", 0) == 0) fs::remove(old.path());
        for (const auto& page : pages) fs::copy_file(page, stored_dir() / page.filename());
        halvorin::atomic_write_file(stored_text, text);
        GTEST_SKIP() << "stored " << pages.size() << " pages of " << c.name;
    }
    EXPECT_EQ(text, halvorin::read_file(stored_text));
    std::vector<fs::path> stored;
    for (const auto& entry : fs::directory_iterator(stored_dir()))
        if (entry.path().extension() == ".png" && entry.path().filename().string().rfind(std::string(c.name) + "-", 0) == 0)
            stored.push_back(entry.path());
    std::sort(stored.begin(), stored.end());
    ASSERT_EQ(pages.size(), stored.size()) << "page count";
    for (std::size_t i = 0; i < pages.size(); ++i) expect_same_page(stored[i], pages[i]);
}

INSTANTIATE_TEST_SUITE_P(Records, PdfPagesTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
