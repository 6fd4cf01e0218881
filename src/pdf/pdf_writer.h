// Writes a PDF document of positioned glyphs straight to bytes, without a
// Cairo surface: text pages in up to two embedded TrueType fonts, each a
// subset of the glyphs used (CID-keyed, Identity-H) with a ToUnicode map, so
// viewers show and pdftotext reads what Cairo's PDF surface would give, at
// a fraction of its cost. Pages must be filled in order.
#pragma once

#include <libdeflate.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <cstdint>
#include <vector>

#include "pdf/embedded_font.h"
#include "pdf/pdf_layout.h"

namespace pdf_layout {

// Thrown when glyphs cannot be written so that their text reads back as
// given (a cluster of several glyphs, one glyph standing for two texts):
// the document is then made another way.
struct NotWritable {};

// Compresses the streams of documents, one after another, each whole at
// once: its state is made once. Throws PdfError.
class Deflater {
public:
    Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater();

    // data compressed (zlib format); valid until the next call.
    std::string_view compress(std::string_view data);

private:
    libdeflate_compressor* compressor_ = nullptr;
    std::string out_;
};

class PdfWriter {
public:
    // A document of pages width x height points; fonts[i] is the font
    // show(i, ...) draws with, fonts and deflater kept alive by the caller
    // until finish.
    PdfWriter(EmbeddedFont* const fonts[2], Deflater& deflater, double width, double height,
              const DocumentInfo& info);

    // The code that draws glyph of font and reads back as text (the text
    // of the glyph's cluster). The ToUnicode map gives one text per glyph,
    // so a glyph met again with other text throws NotWritable.
    std::uint16_t code_of(int font, unsigned glyph, std::string_view text);

    struct Placed {
        double x, y;  // points from the page's top left
        unsigned glyph;
        std::uint16_t code;  // code_of the glyph
    };
    // Draws glyphs in font.
    void show(int font, const Placed* glyphs, std::size_t count);

    // Ends the current page and starts the next.
    void end_page();

    // Ends the last page (unless it is empty and not the first) and returns
    // the document. Throws PdfError.
    std::string finish();

private:
    // Codes are numbered by first use from 1, so the maps from codes to
    // glyphs, widths and text stay as short as the document's glyph list.
    struct UsedFont {
        EmbeddedFont* font = nullptr;
        std::vector<std::uint16_t> code_of;  // by glyph id; 0 unused so far
        std::vector<unsigned> glyph_of;      // by code - 1
        std::vector<std::string> text_of;    // by code - 1
    };

    int new_object();
    void begin_object(int number);
    enum class Packing { deflated, stored };
    void write_stream(int number, std::string_view data, Packing packing, std::string_view extra_entries = {});
    void write_font(int font, int object);

    Deflater& deflater_;
    double width_, height_;
    DocumentInfo info_;
    UsedFont fonts_[2];
    std::string out_;
    std::string page_;     // content of the current page
    std::vector<std::size_t> offsets_;  // of each object in out_, by number
    std::vector<int> pages_;            // object numbers
};

}  // namespace pdf_layout
