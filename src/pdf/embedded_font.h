// A TrueType font as the PDF writer embeds it: its metrics for the font
// dictionaries and a subset of the glyphs a document used. Kept between
// documents; not safe for concurrent use, the caller serialises all calls.
#pragma once

#include <hb.h>
#include <pango/pangocairo.h>

#include <memory>
#include <string>
#include <vector>

#include "common/c_ptr.h"

namespace pdf_layout {

class EmbeddedFont {
public:
    // The font Pango shapes with (its glyph ids are the ones drawn), at the
    // size of scaled. Returns nullptr when it cannot be embedded this way
    // (not a TrueType outline font, a synthetic style, a skewed matrix).
    static std::unique_ptr<EmbeddedFont> from(PangoFont* font, cairo_scaled_font_t* scaled);

    // The same face as other: no own outlines for this style.
    bool same_face(const EmbeddedFont& other) const { return face_.get() == other.face_.get(); }

    double size() const { return size_; }  // points
    std::size_t glyph_count() const { return widths_.size(); }
    const std::string& name() const { return name_; }  // PostScript name

    // Advance of glyph in thousandths of the font size, unrounded. Asked
    // for every glyph drawn: what is known comes without a call.
    double width(unsigned glyph) {
        if (glyph < widths_.size() && widths_[glyph] >= 0) return widths_[glyph];
        return measure(glyph);
    }

    // Font descriptor entries in thousandths: bounding box, ascent, descent.
    int bbox(int i) const { return bbox_[i]; }
    int ascent() const { return ascent_; }
    int descent() const { return descent_; }

    // The outlines of glyphs (sorted, no duplicates) as a TrueType file,
    // and the glyph ids that file gives them (by position in glyphs).
    // Throws PdfError when the subset cannot be made.
    struct Subset {
        std::string file;
        std::vector<unsigned> new_ids;
    };
    Subset subset(const std::vector<unsigned>& glyphs) const;

private:
    double measure(unsigned glyph);
    using FacePtr = halvorin::CPtr<hb_face_t, hb_face_destroy>;
    using FontPtr = halvorin::CPtr<hb_font_t, hb_font_destroy>;
    FacePtr face_;      // as shaped
    FacePtr outlines_;  // the tables to subset
    FontPtr metrics_;   // at the em's scale
    std::vector<double> widths_;  // by glyph; negative not yet known
    std::string name_;
    double size_ = 0;
    unsigned upem_ = 1000;
    int bbox_[4] = {0, 0, 0, 0};
    int ascent_ = 0, descent_ = 0;
};

}  // namespace pdf_layout
