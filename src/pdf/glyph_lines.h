// Sets plain left-to-right Latin paragraphs without a Pango layout: every
// distinct word is shaped once and kept, lines are broken over the kept
// advances, and the glyphs of a page go to Cairo in one call per font.
// The result looks like Pango's layout of the same text: the same shaping,
// the same break opportunities (Unicode line breaking, long words broken
// between characters, no hyphens added), the same line metrics.
// Not safe for concurrent use; the caller serialises all calls.
#pragma once

#include <pango/pangocairo.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <functional>
#include <memory>
#include <utility>
#include <unordered_map>
#include <vector>

#include "common/c_ptr.h"
#include "common/gobj.h"
#include "pdf/pdf_writer.h"

namespace pdf_layout {

// A run of more than kLongRun characters without white space gets a break
// chance every kBreakEvery characters, so a line of base64 or a long link
// wraps by whole chunks, the same in both ways of setting text.
inline constexpr std::size_t kLongRun = 48;
inline constexpr std::size_t kBreakEvery = 16;

// Owning handles for the Pango objects both ways of setting text use.
using AttrListPtr = halvorin::CPtr<PangoAttrList, pango_attr_list_unref>;
using LayoutIterPtr = halvorin::CPtr<PangoLayoutIter, pango_layout_iter_free>;

// Sets bytes [begin, end) of a layout's text in bold: the one way bold runs
// are made, never markup, so the text stays literal.
void insert_bold_run(PangoAttrList* attrs, std::size_t begin, std::size_t end);

class GlyphLines {
public:
    // Itemises samples in context with font (and its bold weight) to learn
    // which fonts and shaping a Pango layout would use and how tall its lines
    // are. Throws PdfError when no font can be loaded.
    GlyphLines(PangoContext* context, const PangoFontDescription* font);
    GlyphLines(const GlyphLines&) = delete;
    GlyphLines& operator=(const GlyphLines&) = delete;

    // Forgets the drawing of a previous document (also one cut short by an
    // error) and keeps the shaped words unless they have grown too many.
    // Lines drawn from now until the next start_document go to writer when
    // one is given (kept alive by the caller), else to Cairo.
    void start_document(PdfWriter* writer = nullptr);

    // Whether text (valid UTF-8, its first bold_bytes in bold) can be set
    // here: left to right, Latin or script-neutral characters the body
    // fonts have, blanks as the only white space, no combining marks or
    // invisible controls, and bold ending at a blank.
    bool can_set(std::string_view text, std::size_t bold_bytes);

    struct Line {
        std::size_t begin, end;  // cells of the paragraph
        int ascent, height;      // Pango units
    };

    // Breaks text (can_set) into lines no wider than width Pango units and
    // returns them; valid until the next call.
    const std::vector<Line>& break_lines(std::string_view text, std::size_t bold_bytes, int width);

    // Queues a line of the last break_lines for drawing with its left end at
    // x and its baseline at y (points). Throws NotWritable when drawing into
    // a PdfWriter that cannot show its text.
    void draw_line(const Line& line, double x, double baseline);

    // Queues the list bullet with its left end at x on the baseline.
    void draw_bullet(double x, double baseline);

    // Draws what is queued: into the PdfWriter given to start_document
    // (fonts as font(0) and font(1)), else onto cr. Due before a page ends
    // and before the document ends.
    void flush(cairo_t* cr);

    // The regular (0) or bold (1) font drawn with, and its scaled font.
    PangoFont* font(int which) const { return fonts_[which].font.get(); }
    cairo_scaled_font_t* scaled_font(int which) const { return fonts_[which].scaled; }

private:
    // A word (or a run of blanks) as shaped once in one font and script.
    struct Cluster {
        unsigned first_glyph, glyphs;  // of the word
        unsigned byte, bytes;          // of the word's text
        int x, advance;                // Pango units from the word's start
        bool break_before;             // a line may start here (not at the word's start)
    };
    struct Shaped {
        std::string_view text;  // the key it is kept under
        std::vector<PangoGlyphInfo> glyphs;
        std::vector<int> glyph_x;  // Pango units from the word's start, offsets included
        std::vector<Cluster> clusters;
        int width = 0;
        // The PdfWriter codes of the glyphs, by glyph, once the word is
        // drawn into the document numbered coded_for. A cache, so that a
        // word is checked against the writer once per document, not at
        // every use.
        mutable std::vector<std::uint16_t> codes;
        mutable std::uint64_t coded_for = 0;
    };
    // Clusters [first, last) of a word, between two chances to break a
    // line: the line breaker's unit. A blank is a cell of its own, since
    // only the last blank at a line's end is left out of its width.
    struct Cell {
        const Shaped* word;
        unsigned first, last;  // clusters of word
        int advance;           // Pango units
        unsigned char font;    // 0 regular, 1 bold
        bool blank;
        bool break_before;     // a line may start with this cell
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using Words = std::unordered_map<std::string, Shaped, TextHash, std::equal_to<>>;
    struct Font {
        bool usable = true;
        halvorin::GObjPtr<PangoFont> font;
        PangoAnalysis latin{}, neutral{};  // shaping of Latin text, of text without letters
        cairo_scaled_font_t* scaled = nullptr;  // owned by font
        int ascent = 0, height = 0;
        std::vector<signed char> has_char;  // by code point below kCoverageLimit; -1 unknown
        Words words[2];  // Latin, neutral
        // Queued for the page: glyphs, their text and its clusters for
        // Cairo, or the glyphs placed for a PdfWriter.
        std::vector<cairo_glyph_t> glyphs;
        std::string text;
        std::vector<cairo_text_cluster_t> clusters;
        std::vector<PdfWriter::Placed> placed;
    };

    bool covered(Font& font, gunichar c);
    void keep_within_bounds();
    const Shaped& shaped(Font& font, bool latin, std::string_view word);
    bool break_between(gunichar before, gunichar after);
    void split_into_clusters(std::size_t cell);
    void queue(Font& font, const Shaped& word, unsigned first, unsigned last, double x, int position,
               double baseline);
    const std::uint16_t* codes_of(Font& font, const Shaped& word);
    static double points_of(int pango_units) { return pango_units / double(PANGO_SCALE); }

    PangoLanguage* language_ = nullptr;
    PdfWriter* writer_ = nullptr;  // of this document, if any
    std::uint64_t document_ = 0;   // numbers the documents, for Shaped::coded_for
    Font fonts_[2];  // regular, bold
    bool ascii_covered_ = false;               // both fonts have all of printable ASCII
    int mixed_ascent_ = 0, mixed_height_ = 0;  // of a line in both fonts
    std::pair<int, int> empty_;                // ascent and height of an empty line
    std::unordered_map<std::uint64_t, bool> pair_breaks_;
    std::vector<Cell> cells_;
    std::vector<Line> lines_;
    const Shaped* bullet_ = nullptr;
    std::size_t kept_bytes_ = 0;  // held by all shaped words kept
};

}  // namespace pdf_layout
