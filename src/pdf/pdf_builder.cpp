#include "pdf/pdf_builder.h"

#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "common/errors.h"
#include "common/files.h"
#include "pdf/pdf_layout.h"
#include "common/files.h"
#include "common/text.h"

namespace pdf_builder {
namespace {

using pdf_layout::Paragraph;

constexpr double kGapAfterSubject = 10;
constexpr double kGapAfterSender = 20;
constexpr double kGapAfterAttachmentsLabel = 10;
constexpr double kGapAfterAttachments = 20;
constexpr double kGapAfterBodyLine = 5;
constexpr const char* kCreator = "Halvorin Mail Connector";
// The body is cut to what the PDF's pages can show long before it is laid
// out: more lines than kMaxPages pages hold (a body line takes at least its
// height of some 11 points plus its gap), or more text than they hold with
// room to spare. A line (the subject's too) longer than a piece is set as
// several paragraphs, so the work and memory of one paragraph stay small.
constexpr std::size_t kMaxBodyParagraphs = 40000;
constexpr std::size_t kMaxBodyBytes = std::size_t{8} << 20;
constexpr std::size_t kPieceBytes = std::size_t{64} << 10;
constexpr std::size_t kMaxTitleChars = 4096;

// Pango's cost grows with the square of an unbreakable cluster's length, so
// a sender could stall the worker with one character and a few hundred
// thousand marks. A cluster keeps at most this many extending characters
// (as Unicode's stream-safe format bounds non-starters)...
constexpr int kMaxExtenders = 30;
// ...and a chain of characters that join one another (ZWJ sequences,
// conjuncts, conjoining jamo) gets a break opportunity after this many.
constexpr int kMaxJoined = 64;
constexpr std::string_view kZeroWidthSpace = "\u200B";

// Marks, joiners, variation selectors, emoji modifiers and tags: they extend
// the cluster of the character before them.
bool _extends_cluster(gunichar u) {
    return g_unichar_ismark(u) || u == 0x200C || u == 0x200D || (u >= 0xFE00 && u <= 0xFE0F) ||
           (u >= 0x1F3FB && u <= 0x1F3FF) || (u >= 0xE0000 && u <= 0xE0FFF);
}

bool _is_jamo(gunichar u) {
    return (u >= 0x1100 && u <= 0x11FF) || (u >= 0xA960 && u <= 0xA97F) || (u >= 0xD7B0 && u <= 0xD7FF);
}

// True when u may be drawn in one cluster with prev although it is no mark.
bool _joins(gunichar prev, gunichar u) {
    return prev == 0x200D || g_unichar_combining_class(prev) == 9 || (_is_jamo(prev) && _is_jamo(u));
}

// Drops the control characters that a font would draw as boxes from valid
// UTF-8 and bounds every cluster (see above). Tab stays; line and page
// breaks become a blank so the words beside them stay apart (a paragraph's
// text is one line of the record).
std::string printable(std::string_view valid) {
    std::string out;
    out.reserve(valid.size());
    int extenders = 0, joined = 0;
    gunichar prev = 0;
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c >= 0x20 && c < 0x7F) {
            // Most text: a run of printable ASCII goes over as it is.
            std::size_t end = i + 1;
            while (end < valid.size() && static_cast<unsigned char>(valid[end]) >= 0x20 &&
                   static_cast<unsigned char>(valid[end]) < 0x7F)
                ++end;
            out.append(valid.substr(i, end - i));
            extenders = joined = 0;
            prev = static_cast<unsigned char>(valid[end - 1]);
            i = end - 1;
            continue;
        }
        if (c < 0x80) {
            extenders = joined = 0;
            prev = c;
        }
        if (c == '\t') {
            out += '\t';
        } else if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            out += ' ';
        } else if (c < 0x20 || c == 0x7F) {
            continue;
        } else if (c == 0xC2 && i + 1 < valid.size() &&
                   static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            // U+0080..U+009F; the next line (U+0085) is a line break too.
            if (static_cast<unsigned char>(valid[i + 1]) == 0x85) out += ' ';
            ++i;
            extenders = joined = 0;
        } else if (c >= 0xC0) {
            const std::size_t len = static_cast<std::size_t>(g_utf8_skip[c]);
            const gunichar u = g_utf8_get_char(valid.data() + i);
            const std::string_view bytes = valid.substr(i, len);
            i += len - 1;
            if (_extends_cluster(u)) {
                if (++extenders > kMaxExtenders) continue;
                if (++joined >= kMaxJoined) {
                    out += kZeroWidthSpace;
                    joined = 0;
                }
            } else {
                extenders = 0;
                if (!_joins(prev, u)) joined = 0;
                else if (++joined >= kMaxJoined) {
                    out += kZeroWidthSpace;
                    joined = 0;
                }
            }
            prev = u;
            out += bytes;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string safe_text(std::string_view raw) { return printable(halvorin::make_valid_utf8(raw)); }

// The last path component of an attachment entry, for either separator.
std::string_view entry_file_name(std::string_view entry) {
    const auto cut = entry.find_last_of("/\\");
    return cut == std::string_view::npos ? entry : entry.substr(cut + 1);
}

// The length of the longest start of text, at most `most` bytes, that ends
// between characters (as far as the bytes are UTF-8 at all).
std::size_t piece_length(std::string_view text, std::size_t most) {
    std::size_t n = std::min(text.size(), most);
    for (int back = 0; back < 3 && n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80;
         ++back)
        --n;
    return n > 0 ? n : std::min(text.size(), most);
}

// Appends printable text as paragraphs of at most kPieceBytes each: only
// the first keeps the bold start, only the last gets the gap below.
void add_pieces(std::vector<Paragraph>& content, std::string_view text, std::size_t bold_bytes, double space_after) {
    do {
        const std::size_t n = piece_length(text, kPieceBytes);
        content.push_back(Paragraph{std::string(text.substr(0, n)), std::min(bold_bytes, n), 0, false});
        bold_bytes = 0;
        text.remove_prefix(n);
    } while (!text.empty());
    content.back().space_after = space_after;
}

void add_labelled(std::vector<Paragraph>& content, std::string_view label, const std::string& text,
                  double space_after) {
    std::string line;
    line.reserve(label.size() + 1 + text.size());
    line.append(label).append(" ").append(text);
    add_pieces(content, line, label.size(), space_after);
}

std::vector<Paragraph> summary_paragraphs(const message_parser::MailData& mail, const std::string& subject) {
    std::vector<Paragraph> content;
    add_labelled(content, "Betreff:", subject, kGapAfterSubject);
    add_labelled(content, "Von:", safe_text(mail.from), kGapAfterSender);
    if (!mail.attachments.empty()) {
        content.push_back(Paragraph{"Anh\u00e4nge:", sizeof("Anh\u00e4nge:") - 1,
                                    kGapAfterAttachmentsLabel, false});
        for (const std::string& entry : mail.attachments)
            content.push_back(Paragraph{safe_text(entry_file_name(entry)), 0, 0, true});
        content.back().space_after = kGapAfterAttachments;
    }
    // Every line feed ends a line, so n line feeds give n + 1 lines and an
    // empty body one empty line. A carriage return before the line feed
    // belongs to the line end and is not drawn. Only the start that the
    // pages can show is read, piece by piece.
    std::string_view rest = mail.body;
    bool cut = false;
    if (rest.size() > kMaxBodyBytes) {
        rest = rest.substr(0, piece_length(rest, kMaxBodyBytes));
        cut = true;
    }
    for (std::size_t lines = 0;; ++lines) {
        if (lines == kMaxBodyParagraphs) {
            cut = true;
            break;
        }
        const auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        do {
            const std::size_t n = piece_length(line, kPieceBytes);
            content.push_back(Paragraph{safe_text(line.substr(0, n)), 0, 0, false});
            line.remove_prefix(n);
        } while (!line.empty());
        content.back().space_after = kGapAfterBodyLine;
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    if (cut) content.push_back(Paragraph{std::string(pdf_layout::kCutLine), 0, kGapAfterBodyLine, false});
    return content;
}

}  // namespace

std::string create_pdf(const message_parser::MailData& mail_data, const std::string& filename,
                       const std::string& output_dir, std::optional<unsigned> mode) {
    const std::filesystem::path folder = halvorin::utf8_to_path(
        output_dir.empty() ? config::get_string(config::Key::OUTPUT_DIR) : output_dir);
    const std::filesystem::path target = folder / halvorin::utf8_to_path(filename);

    const std::string subject = safe_text(mail_data.subject);
    // A title is a line in a viewer's title bar, never the whole of a huge subject.
    const std::string pdf = pdf_layout::render(summary_paragraphs(mail_data, subject),
                                               {halvorin::utf8_prefix(subject, kMaxTitleChars), kCreator});
    // Through a temporary file renamed over the target: a failed write never
    // leaves a half document behind, and a previous file stays whole.
    halvorin::write_file(target, pdf, mode);
    return halvorin::path_to_utf8(target);
}

}  // namespace pdf_builder
