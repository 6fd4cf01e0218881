#include "pdf/pdf_builder.h"

#include <glib.h>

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

Paragraph labelled(std::string_view label, const std::string& text, double space_after) {
    Paragraph p;
    p.text.reserve(label.size() + 1 + text.size());
    p.text.append(label).append(" ").append(text);
    p.bold_bytes = label.size();
    p.space_after = space_after;
    return p;
}

std::vector<Paragraph> summary_paragraphs(const message_parser::MailData& mail, const std::string& subject) {
    std::vector<Paragraph> content;
    content.push_back(labelled("Betreff:", subject, kGapAfterSubject));
    content.push_back(labelled("Von:", safe_text(mail.from), kGapAfterSender));
    if (!mail.attachments.empty()) {
        content.push_back(Paragraph{"Anh\u00e4nge:", sizeof("Anh\u00e4nge:") - 1,
                                    kGapAfterAttachmentsLabel, false});
        for (const std::string& entry : mail.attachments)
            content.push_back(Paragraph{safe_text(entry_file_name(entry)), 0, 0, true});
        content.back().space_after = kGapAfterAttachments;
    }
    // Every line feed ends a line, so n line feeds give n + 1 lines and an
    // empty body one empty line. A carriage return before the line feed
    // belongs to the line end and is not drawn.
    const std::string body = halvorin::make_valid_utf8(mail.body);
    std::string_view rest = body;
    for (;;) {
        const auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        content.push_back(Paragraph{printable(line), 0, kGapAfterBodyLine, false});
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    return content;
}

}  // namespace

std::string create_pdf(const message_parser::MailData& mail_data, const std::string& filename,
                       const std::string& output_dir, std::optional<unsigned> mode) {
    const std::filesystem::path folder = halvorin::utf8_to_path(
        output_dir.empty() ? config::get_string(config::Key::OUTPUT_DIR) : output_dir);
    const std::filesystem::path target = folder / halvorin::utf8_to_path(filename);

    const std::string subject = safe_text(mail_data.subject);
    const std::string pdf = pdf_layout::render(summary_paragraphs(mail_data, subject), {subject, kCreator});
    // Through a temporary file renamed over the target: a failed write never
    // leaves a half document behind, and a previous file stays whole.
    halvorin::write_file(target, pdf, mode);
    return halvorin::path_to_utf8(target);
}

}  // namespace pdf_builder
