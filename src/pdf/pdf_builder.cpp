#include "pdf/pdf_builder.h"

#include <filesystem>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "common/errors.h"
#include "common/files.h"
#include "pdf/pdf_layout.h"
#include "common/util.h"

namespace pdf_builder {
namespace {

using pdf_layout::Paragraph;

constexpr double kGapAfterSubject = 10;
constexpr double kGapAfterSender = 20;
constexpr double kGapAfterAttachmentsLabel = 10;
constexpr double kGapAfterAttachments = 20;
constexpr double kGapAfterBodyLine = 5;
constexpr const char* kCreator = "Halvorin Mail Connector";

// Drops the control characters that a font would draw as boxes from valid
// UTF-8. Tab stays; line and page breaks become a blank so the words beside
// them stay apart (a paragraph's text is one line of the record).
std::string _printable(std::string_view valid) {
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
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
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string _safe_text(std::string_view raw) { return _printable(halvorin::make_valid_utf8(raw)); }

// The last path component of an attachment entry, for either separator.
std::string_view _file_name(std::string_view entry) {
    const auto cut = entry.find_last_of("/\\");
    return cut == std::string_view::npos ? entry : entry.substr(cut + 1);
}

Paragraph _labelled(std::string_view label, const std::string& text, double space_after) {
    Paragraph p;
    p.text.reserve(label.size() + 1 + text.size());
    p.text.append(label).append(" ").append(text);
    p.bold_bytes = label.size();
    p.space_after = space_after;
    return p;
}

std::vector<Paragraph> _content(const processor::MailData& mail, const std::string& subject) {
    std::vector<Paragraph> content;
    content.push_back(_labelled("Betreff:", subject, kGapAfterSubject));
    content.push_back(_labelled("Von:", _safe_text(mail.from), kGapAfterSender));
    if (!mail.attachments.empty()) {
        content.push_back(Paragraph{"Anh\u00e4nge:", sizeof("Anh\u00e4nge:") - 1,
                                    kGapAfterAttachmentsLabel, false});
        for (const std::string& entry : mail.attachments)
            content.push_back(Paragraph{_safe_text(_file_name(entry)), 0, 0, true});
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
        content.push_back(Paragraph{_printable(line), 0, kGapAfterBodyLine, false});
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    return content;
}

}  // namespace

std::string create_pdf(const processor::MailData& mail_data, const std::string& filename,
                       const std::string& output_dir, std::optional<unsigned> mode) {
    const std::filesystem::path folder = halvorin::utf8_to_path(
        output_dir.empty() ? config::get_string(config::Key::OUTPUT_DIR) : output_dir);
    halvorin::create_directories(folder);
    const std::filesystem::path target = folder / halvorin::utf8_to_path(filename);

    const std::string subject = _safe_text(mail_data.subject);
    const std::string pdf = pdf_layout::render(_content(mail_data, subject), {subject, kCreator});
    // Through a temporary file renamed over the target: a failed write never
    // leaves a half document behind, and a previous file stays whole.
    halvorin::atomic_write_file(target, pdf, mode);
    return halvorin::path_to_utf8(target);
}

}  // namespace pdf_builder
