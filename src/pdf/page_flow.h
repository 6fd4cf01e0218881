// The page by page flow of paragraphs on A4 pages: plain paragraphs set by
// GlyphLines, the others by Pango layouts, drawn onto a Cairo context or
// written into a PdfWriter.
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <vector>

#include "pdf/glyph_lines.h"
#include "pdf/pdf_layout.h"
#include "pdf/pdf_writer.h"

namespace pdf_layout {

// A4 in points.
inline constexpr double kPageWidth = 595.28;
inline constexpr double kPageHeight = 841.89;

// Sets paragraphs top to bottom in the body style font, breaking onto new
// pages (cairo_show_page, writer->end_page) for up to kMaxPages pages, and
// leaves the last page open. Draws onto cr, or into writer when that is
// given; then every paragraph must be plain.can_set. Throws PdfError, and
// NotWritable into a writer.
void lay_out_pages(const std::vector<Paragraph>& paragraphs, cairo_t* cr, PdfWriter* writer, PangoContext* context,
                   const PangoFontDescription* font, GlyphLines& plain);

}  // namespace pdf_layout
