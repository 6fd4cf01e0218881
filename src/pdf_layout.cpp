#include "pdf_layout.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "errors.h"
#include "gobj.h"

namespace pdf_layout {
namespace {

using halvorin::GObjPtr;
using halvorin::PdfError;

// A4 in points, margins of 2 cm.
constexpr double kPageWidth = 595.28;
constexpr double kPageHeight = 841.89;
constexpr double kMargin = 56.69;
constexpr double kTextWidth = kPageWidth - 2 * kMargin;
constexpr double kPageBottom = kPageHeight - kMargin;
constexpr double kListIndent = 18;    // list item text, from the left margin
constexpr double kBulletOffset = 6;   // bullet, from the left margin
constexpr const char* kBodyFont = "DejaVu Sans 10";
constexpr const char* kBullet = "\u2022";

struct SurfaceDestroy {
    void operator()(cairo_surface_t* s) const noexcept { cairo_surface_destroy(s); }
};
struct CairoDestroy {
    void operator()(cairo_t* c) const noexcept { cairo_destroy(c); }
};
struct FontOptionsDestroy {
    void operator()(cairo_font_options_t* o) const noexcept { cairo_font_options_destroy(o); }
};
struct FontDescriptionFree {
    void operator()(PangoFontDescription* d) const noexcept { pango_font_description_free(d); }
};
struct AttrListUnref {
    void operator()(PangoAttrList* a) const noexcept { pango_attr_list_unref(a); }
};
struct LayoutIterFree {
    void operator()(PangoLayoutIter* i) const noexcept { pango_layout_iter_free(i); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;
using CairoPtr = std::unique_ptr<cairo_t, CairoDestroy>;
using FontOptionsPtr = std::unique_ptr<cairo_font_options_t, FontOptionsDestroy>;
using FontDescriptionPtr = std::unique_ptr<PangoFontDescription, FontDescriptionFree>;
using AttrListPtr = std::unique_ptr<PangoAttrList, AttrListUnref>;
using LayoutIterPtr = std::unique_ptr<PangoLayoutIter, LayoutIterFree>;

// What is worth keeping between documents: loading the font configuration
// and the fonts themselves costs far more than laying out a page. Pango
// objects are not safe for concurrent use, so every use holds the mutex.
struct Fonts {
    GObjPtr<PangoFontMap> map;
    GObjPtr<PangoContext> context;
    FontDescriptionPtr body;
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

double points(int pango_units) { return pango_units_to_double(pango_units); }

// Draws the page by page flow of paragraphs onto one Cairo context.
class Flow {
public:
    Flow(cairo_t* cr, PangoContext* context, const PangoFontDescription* font)
        : cr_(cr), layout_(pango_layout_new(context)), bullet_(pango_layout_new(context)) {
        pango_layout_set_font_description(layout_.get(), font);
        pango_layout_set_wrap(layout_.get(), PANGO_WRAP_WORD_CHAR);
        pango_layout_set_font_description(bullet_.get(), font);
        pango_layout_set_text(bullet_.get(), kBullet, -1);
    }

    void add(const Paragraph& p) {
        if (p.text.size() > static_cast<std::size_t>(INT_MAX))
            throw PdfError("Absatz zu lang für das PDF");
        const int length = static_cast<int>(p.text.size());
        AttrListPtr attrs(pango_attr_list_new());
        // Long words (links) break between characters, without a hyphen that
        // was never in the text.
        pango_attr_list_insert(attrs.get(), pango_attr_insert_hyphens_new(FALSE));
        if (p.bold_bytes > 0) {
            PangoAttribute* bold = pango_attr_weight_new(PANGO_WEIGHT_BOLD);
            bold->start_index = 0;
            bold->end_index = static_cast<guint>(std::min<std::size_t>(p.bold_bytes, p.text.size()));
            pango_attr_list_insert(attrs.get(), bold);
        }
        const double x = kMargin + (p.list_item ? kListIndent : 0);
        pango_layout_set_width(layout_.get(),
                               pango_units_from_double(kTextWidth - (x - kMargin)));
        pango_layout_set_text(layout_.get(), p.text.data(), length);
        pango_layout_set_attributes(layout_.get(), attrs.get());
        place(x, p.list_item);
        y_ += p.space_after;
    }

private:
    // Draws the layout's lines from y_ down; a line that would cross the
    // bottom margin starts a new page, so a paragraph may span pages.
    void place(double x, bool with_bullet) {
        LayoutIterPtr it(pango_layout_get_iter(layout_.get()));
        double origin = y_;  // page position of the layout's top edge
        bool first = true;
        do {
            PangoRectangle line;
            pango_layout_iter_get_line_extents(it.get(), nullptr, &line);
            const double top = origin + points(line.y);
            if (top + points(line.height) > kPageBottom && top > kMargin) {
                cairo_show_page(cr_);
                origin = kMargin - points(line.y);
            }
            const double baseline = origin + points(pango_layout_iter_get_baseline(it.get()));
            cairo_move_to(cr_, x + points(line.x), baseline);
            pango_cairo_show_layout_line(cr_, pango_layout_iter_get_line_readonly(it.get()));
            if (first && with_bullet) {
                cairo_move_to(cr_, kMargin + kBulletOffset, baseline);
                pango_cairo_show_layout_line(cr_, pango_layout_get_line_readonly(bullet_.get(), 0));
            }
            first = false;
            y_ = origin + points(line.y + line.height);
        } while (pango_layout_iter_next_line(it.get()));
    }

    cairo_t* cr_;
    GObjPtr<PangoLayout> layout_;
    GObjPtr<PangoLayout> bullet_;
    double y_ = kMargin;
};

}  // namespace

std::string render(const std::vector<Paragraph>& paragraphs, const DocumentInfo& info) {
    std::lock_guard lock(g_fonts_mutex);
    std::string pdf;
    SurfacePtr surface(cairo_pdf_surface_create_for_stream(append_to_string, &pdf,
                                                           kPageWidth, kPageHeight));
    check(cairo_surface_status(surface.get()));
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, info.title.c_str());
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, info.creator.c_str());

    Fonts& f = fonts();
    {
        CairoPtr cr(cairo_create(surface.get()));
        check(cairo_status(cr.get()));
        cairo_set_source_rgb(cr.get(), 0, 0, 0);
        pango_cairo_update_context(cr.get(), f.context.get());
        {
            Flow flow(cr.get(), f.context.get(), f.body.get());
            for (const Paragraph& p : paragraphs) flow.add(p);
        }
        check(cairo_status(cr.get()));
    }
    // Finishing embeds the font subsets and writes the trailer; a failure
    // here (also from the output stream) shows in the surface's status.
    cairo_surface_finish(surface.get());
    check(cairo_surface_status(surface.get()));
    return pdf;
}

}  // namespace pdf_layout
