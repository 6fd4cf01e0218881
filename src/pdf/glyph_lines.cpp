#include "pdf/glyph_lines.h"

#include <memory>

#include "common/c_ptr.h"
#include "common/errors.h"

namespace pdf_layout {
namespace {

using halvorin::GObjPtr;
using halvorin::PdfError;

// Shaped words are kept between paragraphs and documents. Past this many
// bytes in all they are dropped before the next paragraph, so memory stays
// flat however many distinct words come along (every message brings new
// numbers and names). That is room for the few thousand words of a long
// letter; the words a mailbox uses over and over are shaped again at once.
constexpr std::size_t kMaxKeptBytes = 2u << 20;
// What a kept word costs besides its arrays: the hash node with its key
// and the allocations' own overhead.
constexpr std::size_t kWordOverhead = 128;
constexpr std::size_t kMaxPairs = 20000;
// Pango takes lengths as int.
constexpr std::size_t kMaxText = 1u << 30;

struct ItemsFree {
    void operator()(GList* items) const noexcept {
        g_list_free_full(items, [](gpointer item) { pango_item_free(static_cast<PangoItem*>(item)); });
    }
};
using GlyphStringPtr = halvorin::CPtr<PangoGlyphString, pango_glyph_string_free>;
using ItemsPtr = std::unique_ptr<GList, ItemsFree>;

// Characters whose shaping, direction and line breaking this path gets
// right: Latin letters with their punctuation, digits and currency signs.
// Everything else (other scripts, right to left, combining marks, emoji,
// white space other than the blank, soft hyphens, invisible controls) goes
// through a Pango layout.
bool plain_char(gunichar c) {
    if (c < 0x20) return false;
    if (c < 0x7F) return true;
    if (c <= 0xA0 || c == 0xAD) return false;  // controls, no-break space, soft hyphen
    if (c < 0x2B0) return true;                // Latin-1 to IPA
    if (c >= 0x1E00 && c < 0x1F00) return true;  // Latin extended additional
    if (c >= 0x2010 && c < 0x2028) return true;  // dashes, quotes, bullets, ellipsis
    if (c >= 0x2030 && c < 0x203B) return true;  // per mille, primes, angle quotes
    if (c >= 0x20A0 && c < 0x20C0) return true;  // currency signs
    return false;
}
constexpr gunichar kCoverageLimit = 0x20C0;

bool is_latin(std::string_view text) {
    for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p))
        if (g_unichar_get_script(g_utf8_get_char(p)) == G_UNICODE_SCRIPT_LATIN) return true;
    return false;
}

// The shaping Pango's itemiser chooses for sample in font, bold or not;
// keeper holds a reference to the analysis' font.
PangoAnalysis analysis_of(PangoContext* context, const PangoFontDescription* font, const char* sample,
                          bool bold, GObjPtr<PangoFont>& keeper) {
    AttrListPtr attrs(pango_attr_list_new());
    pango_attr_list_insert(attrs.get(), pango_attr_font_desc_new(font));
    if (bold) pango_attr_list_insert(attrs.get(), pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    const int length = static_cast<int>(std::string_view(sample).size());
    ItemsPtr items(pango_itemize(context, sample, 0, length, attrs.get(), nullptr));
    if (!items || !static_cast<PangoItem*>(items->data)->analysis.font)
        throw PdfError("Schriften konnten nicht geladen werden");
    PangoAnalysis a = static_cast<PangoItem*>(items->data)->analysis;
    a.extra_attrs = nullptr;
    keeper = GObjPtr<PangoFont>::ref(a.font);
    return a;
}

// Ascent and height (Pango units) of the first line of a layout of text in
// font, its first bold_bytes bold.
std::pair<int, int> line_metrics(PangoContext* context, const PangoFontDescription* font, const char* text,
                                 int bold_bytes) {
    GObjPtr<PangoLayout> layout(pango_layout_new(context));
    pango_layout_set_font_description(layout.get(), font);
    pango_layout_set_text(layout.get(), text, -1);
    AttrListPtr attrs(pango_attr_list_new());
    insert_bold_run(attrs.get(), 0, static_cast<std::size_t>(bold_bytes));
    pango_layout_set_attributes(layout.get(), attrs.get());
    LayoutIterPtr it(pango_layout_get_iter(layout.get()));
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(it.get(), nullptr, &logical);
    return {pango_layout_iter_get_baseline(it.get()) - logical.y, logical.height};
}

std::size_t append_utf8(char* out, gunichar c) { return static_cast<std::size_t>(g_unichar_to_utf8(c, out)); }

}  // namespace

void insert_bold_run(PangoAttrList* attrs, std::size_t begin, std::size_t end) {
    PangoAttribute* bold = pango_attr_weight_new(PANGO_WEIGHT_BOLD);
    bold->start_index = static_cast<guint>(begin);
    bold->end_index = static_cast<guint>(end);
    pango_attr_list_insert(attrs, bold);
}

GlyphLines::GlyphLines(PangoContext* context, const PangoFontDescription* font) {
    language_ = pango_context_get_language(context);
    for (int bold = 0; bold < 2; ++bold) {
        Font& f = fonts_[bold];
        GObjPtr<PangoFont> neutral_font;
        f.latin = analysis_of(context, font, "Ab", bold, f.font);
        f.neutral = analysis_of(context, font, "12", bold, neutral_font);
        // One font for all, else coverage and line metrics would need more.
        if (neutral_font.get() != f.font.get()) f.usable = false;
        f.scaled = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(f.font.get()));
        if (!f.scaled) f.usable = false;
        f.has_char.assign(kCoverageLimit, -1);
        std::tie(f.ascent, f.height) = line_metrics(context, font, "Ab", bold ? 2 : 0);
    }
    ascii_covered_ = true;
    for (gunichar c = 0x21; c < 0x7F; ++c)
        if (!covered(fonts_[0], c) || !covered(fonts_[1], c)) ascii_covered_ = false;
    std::tie(mixed_ascent_, mixed_height_) = line_metrics(context, font, "Ab", 1);
    empty_ = line_metrics(context, font, "", 0);
    start_document();
}

void GlyphLines::start_document(PdfWriter* writer) {
    for (Font& f : fonts_) {
        f.glyphs.clear();
        f.text.clear();
        f.clusters.clear();
        f.placed.clear();
    }
    writer_ = writer;
    ++document_;
    keep_within_bounds();
}

void GlyphLines::keep_within_bounds() {
    if (kept_bytes_ > kMaxKeptBytes || !bullet_) {
        for (Font& f : fonts_) f.words[0].clear(), f.words[1].clear();
        kept_bytes_ = 0;
        bullet_ = &shaped(fonts_[0], false, "\u2022");
    }
    if (pair_breaks_.size() > kMaxPairs) pair_breaks_.clear();
}

bool GlyphLines::covered(Font& font, gunichar c) {
    if (c >= kCoverageLimit) return false;
    signed char& known = font.has_char[c];
    if (known < 0) known = pango_font_has_char(font.font.get(), c) ? 1 : 0;
    return known == 1;
}

bool GlyphLines::can_set(std::string_view text, std::size_t bold_bytes) {
    if (!fonts_[0].usable || !fonts_[1].usable || text.size() > kMaxText) return false;
    if (bold_bytes > 0 && bold_bytes < text.size() &&
        (text[bold_bytes] != ' ' || text[bold_bytes - 1] == ' '))
        return false;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    for (const char* p = begin; p < end;) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte >= 0x20 && byte < 0x7F && ascii_covered_) {
            ++p;
            continue;
        }
        const gunichar c = byte < 0x80 ? byte : g_utf8_get_char(p);
        if (!plain_char(c)) return false;
        if (c != ' ' && !covered(fonts_[static_cast<std::size_t>(p - begin) < bold_bytes ? 1 : 0], c))
            return false;
        p = g_utf8_next_char(p);
    }
    return true;
}

const GlyphLines::Shaped& GlyphLines::shaped(Font& font, bool latin, std::string_view word) {
    auto& words = font.words[latin ? 0 : 1];
    if (auto found = words.find(word); found != words.end()) return found->second;
    auto [it, inserted] = words.emplace(std::string(word), Shaped{});
    Shaped& s = it->second;
    s.text = it->first;
    const int length = static_cast<int>(word.size());

    GlyphStringPtr glyphs(pango_glyph_string_new());
    PangoAnalysis analysis = latin ? font.latin : font.neutral;
    pango_shape_with_flags(s.text.data(), length, s.text.data(), length, &analysis, glyphs.get(),
                           PANGO_SHAPE_NONE);

    // Where a line may break inside the word, seen after a blank as in its
    // paragraph; long runs without a blank also every kBreakEvery characters.
    std::string context = " " + std::string(word);
    const long chars = g_utf8_strlen(word.data(), length);
    std::vector<PangoLogAttr> attrs(static_cast<std::size_t>(chars) + 2);
    pango_get_log_attrs(context.data(), static_cast<int>(context.size()), -1, language_, attrs.data(),
                        static_cast<int>(attrs.size()));
    const bool long_run = static_cast<std::size_t>(chars) > kLongRun;

    const int n = glyphs->num_glyphs;
    s.glyphs.assign(glyphs->glyphs, glyphs->glyphs + n);
    s.glyph_x.resize(static_cast<std::size_t>(n));
    s.clusters.reserve(static_cast<std::size_t>(n));  // never more clusters than glyphs
    int x = 0;
    std::size_t char_index = 0;
    const char* counted = s.text.data();
    for (int g = 0; g < n; ++g) {
        const int byte = glyphs->log_clusters[g];
        if (g == 0 || byte != glyphs->log_clusters[g - 1]) {
            if (!s.clusters.empty()) s.clusters.back().bytes = static_cast<unsigned>(byte) - s.clusters.back().byte;
            for (; counted < s.text.data() + byte; counted = g_utf8_next_char(counted)) ++char_index;
            const bool chance = char_index > 0 && (attrs[char_index + 1].is_line_break ||
                                                   (long_run && char_index % kBreakEvery == 0));
            s.clusters.push_back({static_cast<unsigned>(g), 0, static_cast<unsigned>(byte), 0, x, 0, chance});
        }
        Cluster& c = s.clusters.back();
        ++c.glyphs;
        s.glyph_x[static_cast<std::size_t>(g)] = x + glyphs->glyphs[g].geometry.x_offset;
        x += glyphs->glyphs[g].geometry.width;
        c.advance += glyphs->glyphs[g].geometry.width;
    }
    if (!s.clusters.empty()) s.clusters.back().bytes = static_cast<unsigned>(length) - s.clusters.back().byte;
    s.width = x;
    kept_bytes_ += kWordOverhead + sizeof(Shaped) + it->first.capacity() +
                   s.glyphs.capacity() * sizeof(PangoGlyphInfo) + s.glyph_x.capacity() * sizeof(int) +
                   s.clusters.capacity() * sizeof(Cluster);
    return s;
}

bool GlyphLines::break_between(gunichar before, gunichar after) {
    const std::uint64_t key = (static_cast<std::uint64_t>(before) << 32) | after;
    if (auto found = pair_breaks_.find(key); found != pair_breaks_.end()) return found->second;
    char text[16];
    std::size_t length = before ? append_utf8(text, before) : 0;
    const std::size_t at = before ? 2 : 1;  // characters before after
    text[length++] = ' ';
    length += append_utf8(text + length, after);
    PangoLogAttr attrs[4];
    pango_get_log_attrs(text, static_cast<int>(length), -1, language_, attrs, static_cast<int>(at + 2));
    const bool chance = attrs[at].is_line_break;
    pair_breaks_.emplace(key, chance);
    return chance;
}

const std::vector<GlyphLines::Line>& GlyphLines::break_lines(std::string_view text, std::size_t bold_bytes,
                                                              int width) {
    keep_within_bounds();  // the words of earlier paragraphs are no longer referred to
    cells_.clear();
    lines_.clear();
    const bool latin = is_latin(text);
    gunichar last_of_word = 0;  // of the word before the blanks
    bool after_blank = false;
    for (std::size_t i = 0; i < text.size();) {
        const bool blank = text[i] == ' ';
        std::size_t j = i;
        while (j < text.size() && (text[j] == ' ') == blank) ++j;
        const unsigned char font = i < bold_bytes ? 1 : 0;
        const Shaped& word = shaped(fonts_[font], latin, text.substr(i, j - i));
        const auto clusters = static_cast<unsigned>(word.clusters.size());
        bool chance = !blank && after_blank && break_between(last_of_word, g_utf8_get_char(text.data() + i));
        unsigned first = 0;
        int advance = 0;
        for (unsigned k = 0; k < clusters; ++k) {
            if (k > first && (blank || word.clusters[k].break_before)) {
                cells_.push_back({&word, first, k, advance, font, blank, chance});
                first = k;
                advance = 0;
                chance = word.clusters[k].break_before;
            }
            advance += word.clusters[k].advance;
        }
        if (clusters > 0) cells_.push_back({&word, first, clusters, advance, font, blank, chance});
        if (!blank) last_of_word = g_utf8_get_char(g_utf8_prev_char(text.data() + j));
        after_blank = blank;
        i = j;
    }
    if (cells_.empty()) {
        lines_.push_back({0, 0, empty_.first, empty_.second});
        return lines_;
    }

    // Greedy, as Pango: a line takes words while they fit, a blank at its
    // end not counted; a word wider than a whole line is broken between
    // characters, as many as fit, at least one.
    std::size_t n = cells_.size();
    auto width_before = [&](std::size_t i, int x) { return x - (cells_[i - 1].blank ? cells_[i - 1].advance : 0); };
    for (std::size_t start = 0; start < n;) {
        std::size_t best = 0, i = start;
        int x = 0;
        bool overflow = false;
        for (; i < n; ++i) {
            if (i > start && cells_[i].break_before) {
                if (width_before(i, x) > width) {
                    overflow = true;
                    break;
                }
                best = i;
            }
            x += cells_[i].advance;
        }
        std::size_t end = n;
        if (overflow || width_before(n, x) > width) {
            if (best > start) {
                end = best;
            } else {
                split_into_clusters(start);
                end = start + 1;
                for (int w = cells_[start].advance; end < cells_.size(); ++end) {
                    split_into_clusters(end);
                    if (w + cells_[end].advance > width) break;
                    w += cells_[end].advance;
                }
                n = cells_.size();
            }
        }
        bool fonts_used[2] = {false, false};
        for (std::size_t c = start; c < end; ++c) fonts_used[cells_[c].font] = true;
        Line line{start, end, fonts_[0].ascent, fonts_[0].height};
        if (fonts_used[0] && fonts_used[1]) line.ascent = mixed_ascent_, line.height = mixed_height_;
        else if (fonts_used[1]) line.ascent = fonts_[1].ascent, line.height = fonts_[1].height;
        lines_.push_back(line);
        start = end;
    }
    return lines_;
}

const std::uint16_t* GlyphLines::codes_of(Font& font, const Shaped& word) {
    if (word.coded_for == document_) return word.codes.data();
    const int which = static_cast<int>(&font - fonts_);
    if (word.codes.empty()) {
        word.codes.resize(word.glyphs.size());
        kept_bytes_ += word.codes.capacity() * sizeof(std::uint16_t);
    }
    for (const Cluster& c : word.clusters) {
        // The text layer can only say which text one whole glyph stands for.
        const PangoGlyph glyph = word.glyphs[c.first_glyph].glyph;
        if (c.glyphs != 1 || glyph == PANGO_GLYPH_EMPTY || (glyph & PANGO_GLYPH_UNKNOWN_FLAG)) throw NotWritable{};
        word.codes[c.first_glyph] = writer_->code_of(which, glyph, word.text.substr(c.byte, c.bytes));
    }
    word.coded_for = document_;
    return word.codes.data();
}

void GlyphLines::split_into_clusters(std::size_t cell) {
    const Cell whole = cells_[cell];
    if (whole.last - whole.first < 2) return;
    std::vector<Cell> parts;
    parts.reserve(whole.last - whole.first);
    for (unsigned k = whole.first; k < whole.last; ++k)
        parts.push_back({whole.word, k, k + 1, whole.word->clusters[k].advance, whole.font, whole.blank,
                         k == whole.first && whole.break_before});
    cells_.erase(cells_.begin() + static_cast<std::ptrdiff_t>(cell));
    cells_.insert(cells_.begin() + static_cast<std::ptrdiff_t>(cell), parts.begin(), parts.end());
}

// Clusters [first, last) of word, the first at position (Pango units) from
// x. Each cluster's place is worked out from its own position, as when
// every cluster was queued on its own, so the pages stay exactly the same.
void GlyphLines::queue(Font& font, const Shaped& word, unsigned first, unsigned last, double x, int position,
                       double baseline) {
    const int origin = position - word.clusters[first].x;
    if (writer_) {
        const std::uint16_t* codes = codes_of(font, word);
        for (unsigned k = first; k < last; ++k) {
            const Cluster& c = word.clusters[k];
            const double cx = x + points_of(origin + c.x);
            for (unsigned g = c.first_glyph; g < c.first_glyph + c.glyphs; ++g) {
                const PangoGlyphInfo& info = word.glyphs[g];
                font.placed.push_back({cx + points_of(word.glyph_x[g] - c.x),
                                       baseline + points_of(info.geometry.y_offset), info.glyph, codes[g]});
            }
        }
        return;
    }
    for (unsigned k = first; k < last; ++k) {
        const Cluster& c = word.clusters[k];
        const double cx = x + points_of(origin + c.x);
        int drawn = 0;
        for (unsigned g = c.first_glyph; g < c.first_glyph + c.glyphs; ++g) {
            const PangoGlyphInfo& info = word.glyphs[g];
            if (info.glyph == PANGO_GLYPH_EMPTY || (info.glyph & PANGO_GLYPH_UNKNOWN_FLAG)) continue;
            font.glyphs.push_back({info.glyph, cx + points_of(word.glyph_x[g] - c.x),
                                   baseline + points_of(info.geometry.y_offset)});
            ++drawn;
        }
        font.text.append(word.text.substr(c.byte, c.bytes));
        font.clusters.push_back({static_cast<int>(c.bytes), drawn});
    }
}

void GlyphLines::draw_line(const Line& line, double x, double baseline) {
    int position = 0;
    for (std::size_t i = line.begin; i < line.end; ++i) {
        const Cell& cell = cells_[i];
        queue(fonts_[cell.font], *cell.word, cell.first, cell.last, x, position, baseline);
        position += cell.advance;
    }
}

void GlyphLines::draw_bullet(double x, double baseline) {
    const auto clusters = static_cast<unsigned>(bullet_->clusters.size());
    if (clusters > 0) queue(fonts_[0], *bullet_, 0, clusters, x, 0, baseline);
}

void GlyphLines::flush(cairo_t* cr) {
    if (writer_) {
        for (int i = 0; i < 2; ++i) {
            writer_->show(i, fonts_[i].placed.data(), fonts_[i].placed.size());
            fonts_[i].placed.clear();
        }
        return;
    }
    for (Font& f : fonts_) {
        if (f.clusters.empty()) continue;
        cairo_set_scaled_font(cr, f.scaled);
        cairo_show_text_glyphs(cr, f.text.data(), static_cast<int>(f.text.size()), f.glyphs.data(),
                               static_cast<int>(f.glyphs.size()), f.clusters.data(),
                               static_cast<int>(f.clusters.size()), static_cast<cairo_text_cluster_flags_t>(0));
        f.glyphs.clear();
        f.text.clear();
        f.clusters.clear();
    }
}

}  // namespace pdf_layout
