#include "pdf/pdf_layout.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "common/c_ptr.h"
#include "common/errors.h"
#include "common/gobj.h"
#include "pdf/embedded_font.h"
#include "pdf/glyph_lines.h"
#include "pdf/page_flow.h"
#include "pdf/pdf_writer.h"

namespace pdf_layout {
namespace {

using halvorin::GObjPtr;
using halvorin::PdfError;

constexpr const char* kBodyFont = "DejaVu Sans 10";

using SurfacePtr = halvorin::CPtr<cairo_surface_t, cairo_surface_destroy>;
using CairoPtr = halvorin::CPtr<cairo_t, cairo_destroy>;
using FontOptionsPtr = halvorin::CPtr<cairo_font_options_t, cairo_font_options_destroy>;
using FontDescriptionPtr = halvorin::CPtr<PangoFontDescription, pango_font_description_free>;

// What is worth keeping between documents: loading the font configuration
// and the fonts themselves costs far more than laying out a page. Pango
// objects are not safe for concurrent use, so every use holds the mutex.
struct Fonts {
    GObjPtr<PangoFontMap> map;
    GObjPtr<PangoContext> context;
    FontDescriptionPtr body;
    std::unique_ptr<GlyphLines> lines;  // plain text set without a layout
    // The fonts of lines as embedded by a PdfWriter; empty when a document
    // of plain text cannot be written directly.
    std::unique_ptr<EmbeddedFont> embedded[2];
    std::unique_ptr<Deflater> deflater;
};

std::mutex g_fonts_mutex;

// Created on first use and never destroyed: a detached worker may still be
// rendering while the process exits.
Fonts& fonts() {
    static Fonts* shared = [] {
        auto f = std::make_unique<Fonts>();
        f->map.reset(pango_cairo_font_map_new());
        if (!f->map) throw PdfError("Schriften konnten nicht geladen werden");
        f->context.reset(pango_font_map_create_context(f->map.get()));
        // Page units are points; metrics unhinted so the PDF scales cleanly.
        pango_cairo_context_set_resolution(f->context.get(), 72.0);
        FontOptionsPtr options(cairo_font_options_create());
        cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
        pango_cairo_context_set_font_options(f->context.get(), options.get());
        pango_context_set_round_glyph_positions(f->context.get(), FALSE);
        f->body.reset(pango_font_description_from_string(kBodyFont));
        f->lines = std::make_unique<GlyphLines>(f->context.get(), f->body.get());
        for (int i = 0; i < 2; ++i) f->embedded[i] = EmbeddedFont::from(f->lines->font(i), f->lines->scaled_font(i));
        if (!f->embedded[0] || !f->embedded[1] || f->embedded[0]->same_face(*f->embedded[1]))
            f->embedded[0].reset(), f->embedded[1].reset();
        else f->deflater = std::make_unique<Deflater>();
        return f.release();
    }();
    return *shared;
}

cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
    try {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
    } catch (const std::bad_alloc&) {
        return CAIRO_STATUS_NO_MEMORY;
    }
}

void check(cairo_status_t status) {
    if (status != CAIRO_STATUS_SUCCESS)
        throw PdfError(std::string("PDF konnte nicht erzeugt werden: ") +
                       cairo_status_to_string(status));
}

// Cairo's PDF surface records every page and plays it back twice (once to
// analyse it, once to write it) and subsets the fonts with its own code:
// most of the cost of a page. Plain text does not need any of that and is
// written directly; a document with text that needs Pango goes through
// Cairo whole, so its look never depends on which way a paragraph went.
std::optional<std::string> render_directly(const std::vector<Paragraph>& paragraphs, const DocumentInfo& info,
                                           Fonts& f) {
    GlyphLines& plain = *f.lines;
    if (!f.embedded[0]) return std::nullopt;
    for (const Paragraph& p : paragraphs)
        if (!plain.can_set(p.text, p.bold_bytes)) return std::nullopt;
    EmbeddedFont* const fonts[2] = {f.embedded[0].get(), f.embedded[1].get()};
    try {
        PdfWriter writer(fonts, *f.deflater, kPageWidth, kPageHeight, info);
        plain.start_document(&writer);
        lay_out_pages(paragraphs, nullptr, &writer, f.context.get(), f.body.get(), plain);
        std::string pdf = writer.finish();
        plain.start_document();
        return pdf;
    } catch (const NotWritable&) {
    } catch (const PdfError&) {
    }
    plain.start_document();
    return std::nullopt;
}

}  // namespace

std::string render(const std::vector<Paragraph>& paragraphs, const DocumentInfo& info) {
    std::lock_guard lock(g_fonts_mutex);
    Fonts& f = fonts();
    f.lines->start_document();
    if (std::optional<std::string> pdf = render_directly(paragraphs, info, f)) return std::move(*pdf);

    std::string pdf;
    SurfacePtr surface(cairo_pdf_surface_create_for_stream(append_to_string, &pdf,
                                                           kPageWidth, kPageHeight));
    check(cairo_surface_status(surface.get()));
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, info.title.c_str());
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, info.creator.c_str());
    {
        CairoPtr cr(cairo_create(surface.get()));
        check(cairo_status(cr.get()));
        cairo_set_source_rgb(cr.get(), 0, 0, 0);
        pango_cairo_update_context(cr.get(), f.context.get());
        lay_out_pages(paragraphs, cr.get(), nullptr, f.context.get(), f.body.get(), *f.lines);
        check(cairo_status(cr.get()));
    }
    // Finishing embeds the font subsets and writes the trailer; a failure
    // here (also from the output stream) shows in the surface's status.
    cairo_surface_finish(surface.get());
    check(cairo_surface_status(surface.get()));
    return pdf;
}

}  // namespace pdf_layout
