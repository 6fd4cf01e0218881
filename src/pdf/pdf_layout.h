// Lays out flowing paragraphs on A4 pages with Pango and writes them as a PDF
// document (fonts embedded as subsets with a ToUnicode map, so the text can
// be searched and copied): plain Latin text straight to PDF, anything else
// through Cairo.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pdf_layout {

// One paragraph in the body style, wrapped at the text width.
struct Paragraph {
    std::string text;           // valid UTF-8; shown literally, never read as markup
    std::size_t bold_bytes = 0; // the leading bytes of text set in bold
    double space_after = 0;     // vertical gap below the paragraph, in points
    bool list_item = false;     // indented, with a bullet before its first line
};

struct DocumentInfo {
    std::string title;    // valid UTF-8
    std::string creator;  // valid UTF-8
};

// The most pages a document gets; text beyond them is left out, and the
// last page ends with kCutLine.
inline constexpr int kMaxPages = 500;
inline constexpr std::string_view kCutLine = "\u2026 (gek\u00fcrzt)";

// Renders the paragraphs top to bottom, breaking onto new pages (also inside
// a paragraph) for up to kMaxPages pages, and returns the PDF's bytes.
// Safe to call from any thread; calls are serialised. Throws PdfError when
// Cairo or Pango fail.
std::string render(const std::vector<Paragraph>& paragraphs, const DocumentInfo& info);

}  // namespace pdf_layout
