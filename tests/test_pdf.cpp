// The PDF summary, read back with poppler's pdftotext and pdfinfo.
#include <gtest/gtest.h>

#include <glib.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "common/errors.h"
#include "common/gobj.h"
#include "pdf/pdf_builder.h"
#include "mime/message_parser.h"
#include "support_poppler.h"
#include "support_tmpdir.h"
#include "common/files.h"
#include "common/files.h"

namespace fs = std::filesystem;
using message_parser::MailData;

namespace {

std::string text_of(const std::string& pdf) { return run_tool({"pdftotext", "-enc", "UTF-8", pdf, "-"}); }

std::string info_field(const std::string& pdf, const std::string& field) {
    const std::string info = run_tool({"pdfinfo", "-enc", "UTF-8", pdf});
    std::smatch m;
    const std::regex line("(^|\n)" + field + ":[ \t]*([^\n]*)");
    return std::regex_search(info, m, line) ? m[2].str() : std::string("<missing>");
}

int page_count(const std::string& pdf) { return std::stoi(info_field(pdf, "Pages")); }

// The text lines of the document, empty lines and page breaks dropped.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n' || c == '\f') {
            if (!cur.empty()) lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

// The top edge of each text line on page 1, first word of the line first.
struct Word {
    std::string text;
    double y_min;
};
std::vector<Word> first_words_of_lines(const std::string& pdf, const fs::path& dir) {
    const std::string html = (dir / "bbox.html").string();
    run_tool({"pdftotext", "-bbox", "-f", "1", "-l", "1", pdf, html});
    const std::string doc = halvorin::read_file(html);
    const std::regex word("<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\"[^>]*>([^<]*)</word>");
    std::vector<Word> words;
    double last_y = -1;
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), word); it != std::sregex_iterator(); ++it) {
        const double y = std::stod((*it)[2].str());
        if (std::fabs(y - last_y) > 1.0) words.push_back({(*it)[3].str(), y});
        last_y = y;
    }
    return words;
}

class PdfTest : public ::testing::Test {
protected:
    std::string render(const MailData& mail, const std::string& name = "summary.pdf") {
        return pdf_builder::create_pdf(mail, name, halvorin::path_to_utf8(dir.path() / "out"));
    }
    TempDir dir;
};

// The position of each needle in text, in order; fails when one is missing
// or out of order.
void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
    std::size_t from = 0;
    for (const auto& n : needles) {
        const auto at = text.find(n, from);
        ASSERT_NE(at, std::string::npos) << "'" << n << "' missing after offset " << from << " in:\n" << text;
        from = at + n.size();
    }
}

}  // namespace

TEST_F(PdfTest, BlocksFollowInOrderAndAttachmentsShowTheirFileNames) {
    MailData mail{"Quartalsbericht", "Anna <anna@example.org>", "Hallo,\nanbei der Bericht.\nGruß",
                  {"/data/download/bericht.pdf", "C:\\Mail\\Anlagen\\tabelle.xlsx", "ohne_pfad.txt"}};
    const std::string pdf = render(mail);
    EXPECT_EQ(pdf, halvorin::path_to_utf8(dir.path() / "out" / "summary.pdf"));
    const auto lines = lines_of(text_of(pdf));
    const std::vector<std::string> expected = {
        "Betreff: Quartalsbericht", "Von: Anna <anna@example.org>", "Anhänge:",
        "• bericht.pdf", "• tabelle.xlsx", "• ohne_pfad.txt",
        "Hallo,", "anbei der Bericht.", "Gruß"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(page_count(pdf), 1);
}

// A word with no chance to break that is wider than its line (48 wide
// letters: too few to get break chances of their own, too wide for the
// indented list) is broken between characters: it fills its line and goes
// on in the next, nothing lost, the text after it on a line of its own.
TEST_F(PdfTest, WordWiderThanItsLineIsBrokenBetweenCharacters) {
    const std::string wide(48, 'W');
    const auto lines = lines_of(text_of(render({"S", "F", wide + " danach", {"/x/" + wide}})));
    const auto item = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("• "); });
    ASSERT_NE(item, lines.end());
    ASSERT_NE(item + 1, lines.end());
    const std::string first = item->substr(std::string("• ").size());
    EXPECT_LT(first.size(), wide.size());
    EXPECT_GT(first.size(), wide.size() / 2);
    EXPECT_EQ(first + *(item + 1), wide);
    // The body's line is wide enough for the word, so only the next word wraps.
    EXPECT_NE(std::find(lines.begin(), lines.end(), wide), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "danach"), lines.end());
}

// Vertical distances between the first lines of consecutive blocks, in
// points, compared with the plain line pitch inside a paragraph.
TEST_F(PdfTest, GapsSeparateTheBlocks) {
    struct Step {
        int lines;     // line pitches from one first word to the next
        double extra;  // gap in points beyond them
    };
    struct Case {
        const char* name;
        MailData mail;
        std::vector<std::string> first_words;
        std::vector<Step> steps;
    };
    std::vector<Case> cases = {
        {"without attachments", {"S", "F", "eins\nzwei\ndrei", {}},
         {"Betreff:", "Von:", "eins", "zwei", "drei"}, {{1, 10}, {1, 20}, {1, 5}, {1, 5}}},
        {"CRLF body", {"S", "F", "eins\r\nzwei\r\ndrei", {}},
         {"Betreff:", "Von:", "eins", "zwei", "drei"}, {{1, 10}, {1, 20}, {1, 5}, {1, 5}}},
        {"with attachments", {"S", "F", "eins\nzwei", {"/a/x.pdf", "y.txt"}},
         {"Betreff:", "Von:", "Anhänge:", "•", "•", "eins", "zwei"},
         {{1, 10}, {1, 20}, {1, 10}, {1, 0}, {1, 20}, {1, 5}}},
        {"empty body line", {"S", "F", "eins\n\nzwei", {}},
         {"Betreff:", "Von:", "eins", "zwei"}, {{1, 10}, {1, 20}, {2, 10}}},
        {"empty body", {"S", "F", "", {}}, {"Betreff:", "Von:"}, {{1, 10}}},
        // Few bytes, yet too wide for one line: it wraps, the gap follows it.
        {"short but wide line", {"S", "F", "WW WW WW WW WW WW WW WW WW WW WW WW WW WW WW WW WW WW WW WW WW WW WW\nzwei", {}},
         {"Betreff:", "Von:", "WW", "WW", "zwei"}, {{1, 10}, {1, 20}, {1, 0}, {1, 5}}},
    };
    {
        // A page of body lines, many bytes each: every line keeps its gap,
        // however the lines are grouped for layout.
        Case many{"a full page of wide body lines", {"S", "F", "", {}}, {"Betreff:", "Von:"}, {{1, 10}}};
        std::string euros;
        for (int i = 0; i < 60; ++i) euros += "\u20ac";
        for (int i = 0; i < 36; ++i) {
            many.mail.body += (i ? "\nz" : "z") + std::to_string(i) + " " + euros;
            many.first_words.push_back("z" + std::to_string(i));
            many.steps.push_back({1, i ? 5.0 : 20.0});
        }
        cases.push_back(std::move(many));
    }
    // The pitch of lines inside one wrapped paragraph is the plain line height.
    const auto wrapped = first_words_of_lines(render({"S", "F", std::string(400, 'w'), {}}), dir.path());
    ASSERT_GE(wrapped.size(), 4u);
    const double pitch = wrapped[3].y_min - wrapped[2].y_min;
    EXPECT_NEAR(pitch, 11.6, 1.0);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto words = first_words_of_lines(render(c.mail), dir.path());
        ASSERT_EQ(words.size(), c.first_words.size());
        for (std::size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].text, c.first_words[i]);
            if (i == 0) continue;
            const Step& step = c.steps[i - 1];
            EXPECT_NEAR(words[i].y_min - words[i - 1].y_min, step.lines * pitch + step.extra, 0.3)
                << "between '" << words[i - 1].text << "' and '" << words[i].text << "'";
        }
    }
}

TEST_F(PdfTest, RecordTextIsShownLiterally) {
    MailData mail{"A & B <c> d&amp;e", "\"X & Y\" <x@y.de>", "1 < 2 && 3 > 2\n<b>fett</b> &lt;",
                  {"/tmp/a&b<c>.txt"}};
    const std::string text = text_of(render(mail));
    expect_in_order(text, {"Betreff: A & B <c> d&amp;e", "Von: \"X & Y\" <x@y.de>", "a&b<c>.txt",
                           "1 < 2 && 3 > 2", "<b>fett</b> &lt;"});
}

TEST_F(PdfTest, ScriptsBeyondLatinRenderAsText) {
    const std::vector<std::string> lines = {
        "Grüße aus Köln: Äpfel, Öl, Übermaß, ß, 20 €",
        "Ελληνικά: καλημέρα κόσμε",
        "Кириллица: съешь же ещё этих булок",
        "中文：你好，世界。日本語：こんにちは",
    };
    std::string body;
    for (const auto& l : lines) body += l + "\n";
    const std::string text = text_of(render({"Übermaß €", "Jürgen", body, {}}));
    std::vector<std::string> expected = {"Betreff: Übermaß €", "Von: Jürgen"};
    expected.insert(expected.end(), lines.begin(), lines.end());
    expect_in_order(text, expected);
}

// Broken bytes, control characters and carriage returns must neither blank
// the text that follows nor show up as boxes.
TEST_F(PdfTest, BrokenAndControlCharactersDoNotSpoilTheText) {
    MailData mail{"Betr\x01" "eff\x1b mit\tTab", "Ab\x07sender\r\nzweite",
                  "vor \xff\xfe nach\n\x7f" "Klingel\x07 \xc2\x9e" "ende\nmitten\rim Satz\r\r\nletzte Zeile",
                  {"/x/na\x0bme.txt"}};
    const std::string text = text_of(render(mail));
    expect_in_order(text, {"Betreff: Betreff mit", "Tab", "Von: Absender zweite", "na me.txt",
                           "vor \xEF\xBF\xBD\xEF\xBF\xBD nach", "Klingel ende", "mitten im Satz",
                           "letzte Zeile"});
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        EXPECT_TRUE(u >= 0x20 || c == '\n' || c == '\f' || c == '\t') << "control byte " << int(u);
    }
}

TEST_F(PdfTest, EndlessClustersAreBoundedAndTheTextAroundThemStays) {
    // Each would take Pango minutes to lay out whole (its cost grows with
    // the square of one cluster's length).
    auto repeated = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const std::string shapes[] = {
        "a" + repeated("\u0301", 100000),                   // combining acute accents
        "x" + repeated("\u200D", 100000),                   // zero-width joiners
        repeated("\U0001F468\u200D", 20000),               // one endless emoji sequence
        repeated("\u1100", 50000),                          // conjoining jamo
    };
    for (const auto& shape : shapes) {
        MailData mail{"Cluster", "a@b.de", "davor " + shape + " danach", {}};
        expect_in_order(text_of(render(mail)), {"davor", "danach"});
    }
}

TEST_F(PdfTest, LongBodyContinuesOnFurtherPagesWithNothingLost) {
    // A link far wider than the text area must wrap without inserted hyphens.
    std::string link = "https://example.org/";
    for (int i = 0; i < 60; ++i) link += "segment" + std::to_string(i);
    std::string body = link + "\n";
    std::vector<std::string> expected = {"Betreff: Lang"};
    // One long paragraph that must itself split across a page break.
    std::string paragraph;
    for (int i = 0; i < 900; ++i) paragraph += "Wort" + std::to_string(i) + " ";
    body += paragraph + "\n";
    for (int i = 1; i <= 250; ++i) {
        const std::string line = "Zeile " + std::to_string(i) + " von 250";
        body += line + "\n";
        expected.push_back(line);
    }
    body += "Das Ende.";
    expected.push_back("Das Ende.");
    const std::string pdf = render({"Lang", "F", body, {}});
    const std::string text = text_of(pdf);
    expect_in_order(text, expected);

    std::string joined;  // the text with line and page breaks taken out
    for (char c : text)
        if (c != '\n' && c != '\f') joined += c;
    EXPECT_NE(joined.find(link), std::string::npos) << "link broken or hyphenated";
    std::string spaced;  // lines joined by the blank that a wrap consumes
    for (const auto& line : lines_of(text)) spaced += line + " ";
    EXPECT_NE(spaced.find(paragraph), std::string::npos) << "words of the long paragraph lost";

    // 250 spaced lines need at least six pages; every page carries text, the
    // long paragraph goes on from page 1 to page 2, the last page ends it all.
    const int pages = page_count(pdf);
    ASSERT_GE(pages, 6);
    ASSERT_LE(pages, 12);
    for (int page = 1; page <= pages; ++page) {
        const auto page_lines = lines_of(run_tool({"pdftotext", "-enc", "UTF-8", "-f", std::to_string(page),
                                                   "-l", std::to_string(page), pdf, "-"}));
        ASSERT_FALSE(page_lines.empty()) << "page " << page << " is blank";
        if (page == 1) {
            EXPECT_EQ(page_lines.back().rfind("Wort", 0), 0u) << page_lines.back();
        }
        if (page == 2) {
            EXPECT_EQ(page_lines.front().rfind("Wort", 0), 0u) << page_lines.front();
        }
        if (page == pages) {
            EXPECT_EQ(page_lines.back(), "Das Ende.");
        }
    }
}

TEST_F(PdfTest, BodyBeyondTheLastPageIsCutWithAClosingLine) {
    std::string lines;
    for (int i = 0; i < 30000; ++i) lines += "Zeile " + std::to_string(i) + "\n";
    std::string other_script;  // set by Pango, not by the Latin setter
    while (other_script.size() < 5'000'000) other_script += "\u041f\u0440\u0438\u0432\u0435\u0442 ";
    const struct {
        const char* name;
        std::string body;
    } rows[] = {{"many lines", lines}, {"one endless line", std::string(3'000'000, 'x')},
                {"one endless line of another script", other_script}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string pdf = render({"Lang", "F", r.body, {}});
        EXPECT_EQ(page_count(pdf), 500);
        const auto last_page = lines_of(run_tool({"pdftotext", "-enc", "UTF-8", "-f", "500", "-l", "500", pdf, "-"}));
        ASSERT_GE(last_page.size(), 2u);
        EXPECT_EQ(last_page.back(), "\u2026 (gek\u00fcrzt)");
        // The text runs on up to the cut: the last page is full of it.
        EXPECT_GE(last_page.size(), 20u);
    }
}

TEST_F(PdfTest, MetadataNamesSubjectAndCreator) {
    const std::string pdf = render({"Rechnung Nr. 4711 für März & <Co>", "F", "x", {}});
    EXPECT_EQ(info_field(pdf, "Title"), "Rechnung Nr. 4711 für März & <Co>");
    EXPECT_EQ(info_field(pdf, "Creator"), "Halvorin Mail Connector");
}

TEST_F(PdfTest, EmptyOutputDirWritesIntoTheOutputSetting) {
    config::startup(dir.path());
    const fs::path configured = dir.path() / "neu" / "tief" / "ausgabe";
    config::set(config::Key::OUTPUT_DIR, halvorin::path_to_utf8(configured));
    const std::string pdf = pdf_builder::create_pdf({"S", "F", "Text", {}}, "42_S.pdf", "");
    EXPECT_EQ(pdf, halvorin::path_to_utf8(configured / "42_S.pdf"));
    expect_in_order(text_of(pdf), {"Betreff: S", "Text"});
}

TEST_F(PdfTest, ExistingFileIsReplacedWhole) {
    const fs::path target = dir.path() / "out" / "summary.pdf";
    halvorin::create_directories(target.parent_path());
    halvorin::atomic_write_file(target, std::string(200000, 'x'));
    render({"Neu", "F", "frisch", {}});
    const std::string bytes = halvorin::read_file(target);
    EXPECT_EQ(bytes.rfind("%PDF-", 0), 0u);
    EXPECT_EQ(bytes.find("xxxx"), std::string::npos);
    expect_in_order(text_of(target.string()), {"Betreff: Neu", "frisch"});
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(PdfTest, FolderThatCannotBeCreatedRaises) {
    halvorin::atomic_write_file(dir.path() / "datei", "kein Ordner");
    const std::string below_file = halvorin::path_to_utf8(dir.path() / "datei" / "unter");
    EXPECT_THROW(pdf_builder::create_pdf({"S", "F", "x", {}}, "a.pdf", below_file), halvorin::Error);
}

TEST_F(PdfTest, FailedWriteRaisesAndKeepsThePreviousFile) {
    const fs::path target = dir.path() / "out" / "summary.pdf";
    render({"Alt", "F", "erste Fassung", {}});
    const std::string before = halvorin::read_file(target);
    {
        FileSizeLimit limit(before.size() / 2);  // the new document cannot be written whole
        EXPECT_THROW(render({"Neu", "F", "zweite Fassung", {}}), halvorin::Error);
    }
    EXPECT_EQ(halvorin::read_file(target), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

// The writer runs on whichever thread the gateway loop happens to use.
TEST_F(PdfTest, SuccessiveCallsFromDifferentThreads) {
    std::string from_thread;
    std::thread worker([&] { from_thread = render({"Eins", "F", "aus dem Arbeitsfaden", {}}, "a.pdf"); });
    worker.join();
    const std::string from_main = render({"Zwei", "F", "aus dem Hauptfaden", {}}, "b.pdf");
    expect_in_order(text_of(from_thread), {"Betreff: Eins", "aus dem Arbeitsfaden"});
    expect_in_order(text_of(from_main), {"Betreff: Zwei", "aus dem Hauptfaden"});
}

// Shaped words are kept between paragraphs only up to a bound, then dropped
// mid-document: every word must still come out, in order.
TEST_F(PdfTest, ManyDistinctWordsAllArrive) {
    std::string body;
    std::vector<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
        const std::string word = "wort" + std::to_string(i) + "abcdefghijklmnopqrstuvwxyzABCDEFGH";
        body += "Zeile " + word + " " + std::to_string(i * 7) + "\n";
        if (i % 250 == 0 || i == 2999) expected.push_back("Zeile " + word + " " + std::to_string(i * 7));
    }
    expect_in_order(text_of(render({"Viele", "F", body, {}})), expected);
}

// Hundreds of distinct Latin characters in one document: each must read
// back as itself, whatever number its glyph gets inside the PDF.
TEST_F(PdfTest, EveryLatinCharacterReadsBackAsItself) {
    std::vector<gunichar> chars;
    for (gunichar c = 0x21; c < 0x7F; ++c) chars.push_back(c);
    for (gunichar c = 0xA1; c < 0x180; ++c)
        if (c != 0xAD) chars.push_back(c);
    for (gunichar c : {0x2010, 0x2011, 0x2013, 0x2014, 0x2018, 0x2019, 0x201A, 0x201C, 0x201D, 0x201E, 0x2020, 0x2021, 0x2022,
                       0x2026, 0x2030, 0x2039, 0x203A, 0x20AC})
        chars.push_back(c);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < chars.size(); i += 30) {
        std::string line;
        for (std::size_t k = i; k < std::min(chars.size(), i + 30); ++k) {
            char utf8[6];
            line.append(utf8, static_cast<std::size_t>(g_unichar_to_utf8(chars[k], utf8)));
        }
        lines.push_back(line);
    }
    std::string body;
    for (const auto& l : lines) body += l + "\n";
    expect_in_order(text_of(render({"Zeichen", "F", body, {}})), lines);
}

// Empty lines at the end of a body never add a page of their own, wherever
// the text before them ends.
TEST_F(PdfTest, TrailingEmptyLinesAddNoBlankPage) {
    for (int lines = 38; lines <= 48; ++lines) {
        std::string body;
        for (int i = 0; i < lines; ++i) body += "Zeile " + std::to_string(i) + "\n";
        const int without = page_count(render({"Leer", "F", body, {}}, "ohne.pdf"));
        EXPECT_EQ(page_count(render({"Leer", "F", body + "\n\n\n", {}}, "mit.pdf")), without) << lines << " lines";
    }
}
