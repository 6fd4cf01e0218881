/*
 * Wraps the HarfBuzz face behind a Pango font for PDF embedding. from() accepts only TrueType
 * fonts with glyf outlines, no variations, no synthetic style and an unskewed uniform matrix, and
 * reads the PostScript name, bounding box, ascent and descent in thousandths of the em. width()
 * and measure() fill a per-glyph advance cache lazily from an hb_font at the em's scale. subset()
 * runs the HarfBuzz subsetter on a face that exposes only outline and metric tables and reports
 * the new id of each requested glyph.
 */
#include "pdf/embedded_font.h"

#include <cairo-ft.h>
#include <hb-ot.h>
#include <hb-subset.h>

#include <cmath>

#include "common/errors.h"

namespace pdf_layout {
namespace {

using halvorin::PdfError;

using BlobPtr = halvorin::CPtr<hb_blob_t, hb_blob_destroy>;
using SubsetInputPtr = halvorin::CPtr<hb_subset_input_t, hb_subset_input_destroy>;
using SubsetPlanPtr = halvorin::CPtr<hb_subset_plan_t, hb_subset_plan_destroy>;

// A table the face lacks comes back as the empty blob, of length 0.
bool has_table(hb_face_t* face, hb_tag_t tag) {
    BlobPtr blob(hb_face_reference_table(face, tag));
    return hb_blob_get_length(blob.get()) > 0;
}

// The tables a PDF viewer reads from an embedded CID font: outlines and
// metrics. Shaping, kerning and the character map are done already, names
// come from the dictionaries, and hinting is dropped while subsetting.
constexpr hb_tag_t kKeptTables[] = {
    HB_TAG('h', 'e', 'a', 'd'), HB_TAG('h', 'h', 'e', 'a'), HB_TAG('h', 'm', 't', 'x'),
    HB_TAG('m', 'a', 'x', 'p'), HB_TAG('l', 'o', 'c', 'a'), HB_TAG('g', 'l', 'y', 'f'),
    HB_TAG('O', 'S', '/', '2'), HB_TAG('p', 'o', 's', 't'),
};

// face seen with only kKeptTables: the subsetter then has nothing else to
// work through (subsetting the whole font costs several times as much), and
// the tables are shared, not copied.
hb_face_t* outlines_of(hb_face_t* face) {
    // Called for each table the subsetter asks for: a tag outside kKeptTables gets the empty blob,
    // so that table does not exist for it.
    auto kept_table = [](hb_face_t*, hb_tag_t tag, void* whole) -> hb_blob_t* {
        for (hb_tag_t kept : kKeptTables)
            if (tag == kept) return hb_face_reference_table(static_cast<hb_face_t*>(whole), tag);
        return hb_blob_get_empty();
    };
    // The new face holds its own reference to face, released by the destroy callback when outlines
    // is destroyed, so the source tables outlive every use.
    hb_face_t* outlines = hb_face_create_for_tables(kept_table, hb_face_reference(face), [](void* whole) {
        hb_face_destroy(static_cast<hb_face_t*>(whole));
    });
    // Copied from the source face directly instead of being read through the table callback.
    hb_face_set_upem(outlines, hb_face_get_upem(face));
    hb_face_set_glyph_count(outlines, hb_face_get_glyph_count(face));
    return outlines;
}

}  // namespace

std::unique_ptr<EmbeddedFont> EmbeddedFont::from(PangoFont* font, cairo_scaled_font_t* scaled) {
    // Only FreeType-backed Cairo fonts pass, which the synthesize query below needs.
    if (!font || !scaled || cairo_scaled_font_get_type(scaled) != CAIRO_FONT_TYPE_FT) return nullptr;
    // A style Cairo draws by thickening or slanting outlines has none of
    // its own to embed.
    if (cairo_ft_font_face_get_synthesize(cairo_scaled_font_get_font_face(scaled)) != 0) return nullptr;
    cairo_matrix_t m;
    cairo_scaled_font_get_font_matrix(scaled, &m);
    // Only a plain uniform scale is accepted: xx = yy = 11 with xy = yx = 0 gives size 11; a zero,
    // negative or NaN xx fails the last test.
    if (m.xy != 0 || m.yx != 0 || m.xx != m.yy || !(m.xx > 0)) return nullptr;
    hb_font_t* shaping = pango_font_get_hb_font(font);
    if (!shaping) return nullptr;
    hb_face_t* face = hb_font_get_face(shaping);
    // glyf outlines are required; a face with an fvar table is refused.
    if (!has_table(face, HB_TAG('g', 'l', 'y', 'f')) || has_table(face, HB_TAG('f', 'v', 'a', 'r'))) return nullptr;

    auto e = std::unique_ptr<EmbeddedFont>(new EmbeddedFont);
    // The face belongs to Pango's hb_font, so an own reference keeps it alive across documents.
    e->face_.reset(hb_face_reference(face));
    e->outlines_.reset(outlines_of(face));
    e->metrics_.reset(hb_font_create(face));
    e->upem_ = hb_face_get_upem(face);
    e->size_ = m.xx;
    // -1 marks each width as not yet measured.
    e->widths_.assign(hb_face_get_glyph_count(face), -1.0);

    char name[64];
    unsigned length = sizeof name;
    // Only letters, digits and '-' are kept from the name, so it needs no escaping in a PDF name;
    // if nothing remains, "Font" is used.
    hb_ot_name_get_utf8(face, HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &length, name);
    for (unsigned i = 0; i < length; ++i) {
        const char c = name[i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') e->name_ += c;
    }
    if (e->name_.empty()) e->name_ = "Font";

    auto thousandths = [&](hb_position_t units) {
        // Font units to thousandths of the em: at upem 2048, 1024 units give 500.
        return static_cast<int>(std::lround(units * 1000.0 / e->upem_));
    };
    BlobPtr head(hb_face_reference_table(face, HB_TAG('h', 'e', 'a', 'd')));
    unsigned head_length = 0;
    const char* h = hb_blob_get_data(head.get(), &head_length);
    // The head table is at least 54 bytes; xMin, yMin, xMax and yMax are big-endian int16 at
    // offsets 36, 38, 40 and 42, so bytes 0xFF 0x38 read as -200.
    if (head_length < 54) return nullptr;
    for (int i = 0; i < 4; ++i) {
        const auto hi = static_cast<unsigned char>(h[36 + 2 * i]), lo = static_cast<unsigned char>(h[37 + 2 * i]);
        e->bbox_[i] = thousandths(static_cast<std::int16_t>(static_cast<std::uint16_t>(hi << 8 | lo)));
    }
    hb_font_extents_t extents{};
    // metrics_ works at the em's scale, so the extents are in font units, as thousandths expects.
    hb_font_get_h_extents(e->metrics_.get(), &extents);
    e->ascent_ = thousandths(extents.ascender);
    e->descent_ = thousandths(extents.descender);
    return e;
}

double EmbeddedFont::measure(unsigned glyph) {
    // An id past the glyph count has width 0 and is not cached.
    if (glyph >= widths_.size()) return 0;
    double& w = widths_[glyph];
    // Measured once per glyph; later width() calls return the cached value without calling
    // HarfBuzz.
    if (w < 0) w = hb_font_get_glyph_h_advance(metrics_.get(), glyph) * 1000.0 / upem_;
    return w;
}

EmbeddedFont::Subset EmbeddedFont::subset(const std::vector<unsigned>& glyphs) const {
    SubsetInputPtr input(hb_subset_input_create_or_fail());
    if (!input) throw PdfError("Schrift konnte nicht eingebettet werden");
    hb_set_t* keep = hb_subset_input_glyph_set(input.get());
    for (unsigned g : glyphs) hb_set_add(keep, g);
    // Hints are dropped, and glyph 0 keeps its outline in the subset.
    hb_subset_input_set_flags(input.get(), HB_SUBSET_FLAGS_NO_HINTING | HB_SUBSET_FLAGS_NOTDEF_OUTLINE);

    // Planned on outlines_, so the subsetter only works through the kept tables.
    SubsetPlanPtr plan(hb_subset_plan_create_or_fail(outlines_.get(), input.get()));
    if (!plan) throw PdfError("Schrift konnte nicht eingebettet werden");
    const hb_map_t* old_to_new = hb_subset_plan_old_to_new_glyph_mapping(plan.get());
    Subset out;
    out.new_ids.reserve(glyphs.size());
    for (unsigned g : glyphs) {
        const hb_codepoint_t n = hb_map_get(old_to_new, g);
        // A glyph the plan did not map gets id 0.
        out.new_ids.push_back(n == HB_MAP_VALUE_INVALID ? 0 : n);
    }
    // The mapping above is read from the plan before executing it; the plan lives until the
    // function returns.
    FacePtr result(hb_subset_plan_execute_or_fail(plan.get()));
    if (!result) throw PdfError("Schrift konnte nicht eingebettet werden");
    BlobPtr blob(hb_face_reference_blob(result.get()));
    unsigned length = 0;
    const char* data = hb_blob_get_data(blob.get(), &length);
    // An empty subset blob is treated as a failure.
    if (!data || length == 0) throw PdfError("Schrift konnte nicht eingebettet werden");
    // The bytes are copied, so the blob and result face can be released on return.
    out.file.assign(data, length);
    return out;
}

}  // namespace pdf_layout
