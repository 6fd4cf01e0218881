#include "pdf/page_flow.h"

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/gobj.h"

namespace pdf_layout {
namespace {

using halvorin::GObjPtr;
using halvorin::PdfError;

// Margins of 2 cm.
constexpr double kMargin = 56.69;
constexpr double kTextWidth = kPageWidth - 2 * kMargin;
constexpr double kPageBottom = kPageHeight - kMargin;
constexpr double kListIndent = 18;    // list item text, from the left margin
constexpr double kBulletOffset = 6;   // bullet, from the left margin
constexpr const char* kBullet = "\u2022";
// Room kept free at the foot of the last page for the closing line.
constexpr double kClosingRoom = 24;

// Pango's fallback from word to character wrapping costs time quadratic in
// the length of a word, so a line of base64 or a long link could stall the
// worker. Runs of more than kLongRun code points without white space get an
// invisible break chance (zero-width space) every kBreakEvery code points,
// never inside a cluster (before a combining mark or around a joiner). The
// text layer of the PDF does not show it. Returns the new offset of old_offset.
constexpr std::string_view kZeroWidthSpace = "\u200b";

bool has_long_run(std::string_view text) {
    std::size_t run_length = 0;
    for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
        run_length = g_unichar_isspace(g_utf8_get_char(p)) ? 0 : run_length + 1;
        if (run_length > kLongRun) return true;
    }
    return false;
}

std::size_t add_break_chances(std::string& text, std::size_t old_offset) {
    std::string out;
    std::size_t new_offset = old_offset;
    std::size_t run_start = 0, run_length = 0;  // bytes of text, code points
    auto flush_run = [&](std::size_t end) {
        if (run_length <= kLongRun) {
            out.append(text, run_start, end - run_start);
            return;
        }
        std::size_t count = 0;
        gunichar prev = 0;
        for (const char* p = text.data() + run_start; p < text.data() + end;) {
            const gunichar c = g_utf8_get_char(p);
            const char* next = g_utf8_next_char(p);
            if (count > 0 && count % kBreakEvery == 0 && !g_unichar_ismark(c) && c != 0x200D &&
                prev != 0x200D && !(c >= 0x1F3FB && c <= 0x1F3FF)) {
                out.append(kZeroWidthSpace);
                if (static_cast<std::size_t>(p - text.data()) < old_offset)
                    new_offset += kZeroWidthSpace.size();
            }
            out.append(p, static_cast<std::size_t>(next - p));
            prev = c;
            ++count;
            p = next;
        }
    };
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    for (const char* p = begin; p < end; p = g_utf8_next_char(p)) {
        if (g_unichar_isspace(g_utf8_get_char(p))) {
            flush_run(static_cast<std::size_t>(p - begin));
            out.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
            run_start = static_cast<std::size_t>(g_utf8_next_char(p) - begin);
            run_length = 0;
        } else {
            ++run_length;
        }
    }
    flush_run(text.size());
    text.swap(out);
    return new_offset;
}

double points(int pango_units) { return pango_units_to_double(pango_units); }

// Pango counts characters from the start of a layout for every paragraph in
// it, so a layout of very many paragraphs costs time quadratic in its length.
// Layouts of a few thousand bytes keep both that and the fixed cost small.
constexpr std::size_t kLayoutBytes = 4096;

// Draws the page by page flow of paragraphs onto one Cairo context, or into
// a PdfWriter when every paragraph is plain.
// Plain paragraphs are set by GlyphLines, the others by Pango.
// Consecutive paragraphs of the latter of the same indentation are laid out together as
// one Pango layout, one Pango paragraph each: building a layout has a fixed
// cost (itemising, font lookup, shaper setup) far above that of a line, and
// a body has a paragraph for every line. The gaps below the paragraphs are
// added while the lines are placed.
class Flow {
public:
    // Draws onto cr, or into writer when that is given (then every
    // paragraph must be plain).
    Flow(cairo_t* cr, PdfWriter* writer, PangoContext* context, const PangoFontDescription* font,
         GlyphLines& plain)
        : cr_(cr), writer_(writer), plain_(plain), layout_(pango_layout_new(context)),
          bullet_(pango_layout_new(context)) {
        pango_layout_set_font_description(layout_.get(), font);
        pango_layout_set_wrap(layout_.get(), PANGO_WRAP_WORD_CHAR);
        pango_layout_set_font_description(bullet_.get(), font);
        pango_layout_set_text(bullet_.get(), kBullet, -1);
    }

    // Paragraphs that can share one layout without looking any different:
    // the same indentation, and the same weight at the start, from which
    // Pango takes the width of a tab for the whole layout.
    // Also, short and long paragraphs go to separate layouts (see add).
    static bool same_layout(const Paragraph& a, const Paragraph& b) {
        return a.list_item == b.list_item && (a.bold_bytes > 0) == (b.bold_bytes > 0) &&
               is_short(a) == is_short(b);
    }

    // Short enough that it likely fits on one line of the text width.
    static bool is_short(const Paragraph& p) { return p.text.size() <= kShortBytes; }

    // Draws paragraphs [first, last), which all are same_layout.
    void add(const Paragraph* first, const Paragraph* last) {
        if (writer_) throw NotWritable{};
        text_.clear();
        spans_.clear();
        AttrListPtr attrs(pango_attr_list_new());
        // Long words (links) break between characters, without a hyphen that
        // was never in the text.
        pango_attr_list_insert(attrs.get(), pango_attr_insert_hyphens_new(FALSE));
        for (const Paragraph* p = first; p != last; ++p) {
            if (p != first) text_ += '\n';
            const std::size_t start = text_.size();
            std::size_t bold_end = std::min(p->bold_bytes, p->text.size());
            if (has_long_run(p->text)) {
                std::string broken = p->text;
                bold_end = add_break_chances(broken, bold_end);
                text_ += broken;
            } else {
                text_ += p->text;
            }
            if (text_.size() > static_cast<std::size_t>(INT_MAX))
                throw PdfError("Absatz zu lang für das PDF");
            if (bold_end > 0) {
                insert_bold_run(attrs.get(), start, start + bold_end);
            }
            spans_.push_back({static_cast<int>(start), static_cast<int>(text_.size()), p->space_after});
        }
        const bool list_item = first->list_item;
        const double x = kMargin + (list_item ? kListIndent : 0);
        const int width = pango_units_from_double(kTextWidth - (x - kMargin));
        // Pango shapes every line a second time once a layout has a width.
        // Short paragraphs usually fit anyway: try them unwrapped and wrap
        // only when a line turns out too wide.
        pango_layout_set_width(layout_.get(), is_short(*first) ? -1 : width);
        pango_layout_set_text(layout_.get(), text_.data(), static_cast<int>(text_.size()));
        pango_layout_set_attributes(layout_.get(), attrs.get());
        if (pango_layout_get_width(layout_.get()) == -1 && !fits_unwrapped(width))
            pango_layout_set_width(layout_.get(), width);
        place(x, list_item);
    }

    // Draws a paragraph that plain.can_set, as add would.
    void add_plain(const Paragraph& p) {
        const double x = kMargin + (p.list_item ? kListIndent : 0);
        const int width = pango_units_from_double(kTextWidth - (x - kMargin));
        double origin = y_;
        int line_y = 0;
        bool first = true;
        for (const GlyphLines::Line& line : plain_.break_lines(p.text, p.bold_bytes, width)) {
            const double top = origin + points(line_y);
            if (top + points(line.height) > bottom() && top > kMargin) {
                if (on_last_page()) {
                    full_ = true;
                    return;
                }
                new_page();
                origin = kMargin - points(line_y);
            }
            const double baseline = origin + points(line_y + line.ascent);
            plain_.draw_line(line, x, baseline);
            if (first && p.list_item) plain_.draw_bullet(kMargin + kBulletOffset, baseline);
            first = false;
            line_y += line.height;
            y_ = origin + points(line_y);
        }
        y_ += p.space_after;
    }

    // Ends the page, with what is queued for it.
    void new_page() {
        flush();
        if (writer_) writer_->end_page();
        else cairo_show_page(cr_);
        ++page_;
    }

    // Draws what is queued for the page.
    void flush() {
        plain_.flush(cr_);
    }

    // True once the last page allowed is full: nothing more is drawn but
    // the closing line.
    bool full() const { return full_; }

    // From now on lines go below the last page's usual foot, into the room
    // kept there: for the closing line only.
    void use_closing_room() { closing_ = true; }

private:
    static constexpr std::size_t kShortBytes = 96;

    bool on_last_page() const { return page_ >= kMaxPages && !closing_; }
    double bottom() const {
        if (closing_) return kPageHeight;
        return on_last_page() ? kPageBottom - kClosingRoom : kPageBottom;
    }

    // Whether the unwrapped layout looks exactly as if wrapped at width:
    // every line fits, and none is right to left (those align to the width).
    bool fits_unwrapped(int width) const {
        for (GSList* l = pango_layout_get_lines_readonly(layout_.get()); l; l = l->next) {
            auto* line = static_cast<PangoLayoutLine*>(l->data);
            if (line->resolved_dir != PANGO_DIRECTION_LTR) return false;
            PangoRectangle logical;
            pango_layout_line_get_extents(line, nullptr, &logical);
            if (logical.width > width) return false;
        }
        return true;
    }

    struct Span {
        int start, end;      // bytes of text_
        double space_after;  // points
    };

    // Draws the layout's lines from y_ down; a line that would cross the
    // bottom margin starts a new page, so a paragraph may span pages. Our
    // paragraphs are told apart by byte offsets, not by Pango's paragraph
    // ends: a paragraph separator inside a text must not add a gap.
    void place(double x, bool with_bullet) {
        LayoutIterPtr it(pango_layout_get_iter(layout_.get()));
        double origin = y_;  // page position of the layout's top edge
        std::size_t span = 0;
        do {
            PangoRectangle line;
            pango_layout_iter_get_line_extents(it.get(), nullptr, &line);
            const double top = origin + points(line.y);
            if (top + points(line.height) > bottom() && top > kMargin) {
                if (on_last_page()) {
                    full_ = true;
                    return;
                }
                new_page();
                origin = kMargin - points(line.y);
            }
            const double baseline = origin + points(pango_layout_iter_get_baseline(it.get()));
            PangoLayoutLine* l = pango_layout_iter_get_line_readonly(it.get());
            cairo_move_to(cr_, x + points(line.x), baseline);
            pango_cairo_show_layout_line(cr_, l);
            if (with_bullet && span < spans_.size() && l->start_index == spans_[span].start) {
                cairo_move_to(cr_, kMargin + kBulletOffset, baseline);
                pango_cairo_show_layout_line(cr_, pango_layout_get_line_readonly(bullet_.get(), 0));
            }
            y_ = origin + points(line.y + line.height);
            if (span < spans_.size() && l->start_index + l->length >= spans_[span].end) {
                // The gap moves everything below, also the layout's later lines.
                y_ += spans_[span].space_after;
                origin += spans_[span].space_after;
                ++span;
            }
        } while (pango_layout_iter_next_line(it.get()));
    }

    cairo_t* cr_;
    PdfWriter* writer_;
    GlyphLines& plain_;
    GObjPtr<PangoLayout> layout_;
    GObjPtr<PangoLayout> bullet_;
    std::string text_;
    std::vector<Span> spans_;
    double y_ = kMargin;
    int page_ = 1;
    bool full_ = false;
    bool closing_ = false;
};

}  // namespace

void lay_out_pages(const std::vector<Paragraph>& paragraphs, cairo_t* cr, PdfWriter* writer, PangoContext* context,
                   const PangoFontDescription* font, GlyphLines& plain) {
    Flow flow(cr, writer, context, font, plain);
    const bool all_plain = writer != nullptr;
    const Paragraph* const end = paragraphs.data() + paragraphs.size();
    auto is_plain = [&](const Paragraph& p) { return all_plain || plain.can_set(p.text, p.bold_bytes); };
    for (const Paragraph* run = paragraphs.data(); run != end && !flow.full();) {
        if (is_plain(*run)) {
            flow.add_plain(*run);
            ++run;
            continue;
        }
        const Paragraph* next = run + 1;
        std::size_t bytes = run->text.size();
        while (next != end && Flow::same_layout(*run, *next) && bytes < kLayoutBytes && !is_plain(*next)) {
            bytes += next->text.size() + 1;
            ++next;
        }
        flow.add(run, next);
        run = next;
    }
    if (flow.full()) {
        const Paragraph closing{std::string(kCutLine), 0, 0, false};
        flow.use_closing_room();
        if (plain.can_set(closing.text, closing.bold_bytes)) flow.add_plain(closing);
        else flow.add(&closing, &closing + 1);
    }
    flow.flush();
}

}  // namespace pdf_layout
