#include "pdf/pdf_writer.h"

#include <glib.h>
#include <libdeflate.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "common/errors.h"

namespace pdf_layout {
namespace {

using halvorin::PdfError;

// Fixed object numbers; the rest are handed out as pages and fonts come.
constexpr int kCatalog = 1, kPages = 2, kInfo = 3, kResources = 4;
// Glyph positioning, in thousandths of the font size: a glyph this far
// from where the one before leaves the pen starts a new text position...
constexpr double kNewLineFrom = 10000;
// ...and one this far (rounded) gets a TJ adjustment.
constexpr long long kAdjustFrom = 3;
constexpr std::size_t kMaxCMapBlock = 100;  // entries per bfchar block, as the CMap format allows

void put_int(std::string& out, long long v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// v with at most `decimals` (up to 6) decimals, no exponent, no locale: the
// number syntax PDF takes.
void put_number(std::string& out, double v, int decimals = 3) {
    long long scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    long long m = std::llround(v * static_cast<double>(scale));
    if (m < 0) out += '-', m = -m;
    put_int(out, m / scale);
    long long frac = m % scale;
    if (frac == 0) return;
    char digits[8];
    int n = decimals;
    for (int i = decimals - 1; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
    while (digits[n - 1] == '0') --n;
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
}

void put_hex4(std::string& out, unsigned v) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const char digits[4] = {kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
    out.append(digits, 4);
}

// A two-byte code inside a literal string: parentheses and the backslash
// escaped, and a carriage return, which a reader would take for a line end.
void put_code(std::string& out, unsigned code) {
    for (const unsigned byte : {code >> 8, code & 0xFF}) {
        if (byte == '(' || byte == ')' || byte == '\\') out += '\\';
        if (byte == '\r') {
            out += "\\r";
            continue;
        }
        out += static_cast<char>(byte);
    }
}

// UTF-8 (valid) as UTF-16BE hex digits.
void put_utf16_hex(std::string& out, std::string_view utf8) {
    for (const char* p = utf8.data(); p < utf8.data() + utf8.size(); p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (c >= 0x10000) {
            c -= 0x10000;
            put_hex4(out, 0xD800 + (c >> 10));
            put_hex4(out, 0xDC00 + (c & 0x3FF));
        } else {
            put_hex4(out, c);
        }
    }
}

// A text string of the document information: UTF-16 with its byte order mark.
std::string text_string(std::string_view utf8) {
    std::string out = "<FEFF";
    put_utf16_hex(out, utf8);
    return out + ">";
}

std::string creation_date() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day ymd(day);
    const hh_mm_ss time(now - day);
    char buf[40];
    std::snprintf(buf, sizeof buf, "(D:%04d%02u%02u%02ld%02ld%02lldZ)", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()));
    return buf;
}

constexpr const char* kDeflateFailed = "PDF konnte nicht erzeugt werden: Komprimierung fehlgeschlagen";

// Six capital letters naming a subset, the same for the same glyphs.
std::string subset_tag(const std::vector<unsigned>& glyphs, int font) {
    std::uint32_t h = 2166136261u ^ static_cast<std::uint32_t>(font);
    for (unsigned g : glyphs) h = (h ^ g) * 16777619u;
    std::string tag;
    for (int i = 0; i < 6; ++i, h /= 26) tag += static_cast<char>('A' + h % 26);
    return tag;
}

}  // namespace

// Streams are compressed for speed, not for the last byte: the fastest
// level makes them nearly as small at a fraction of the default's cost.
// A stream is always whole in memory, so a compressor made for whole
// buffers does it in about half of zlib's time, and a little smaller.
Deflater::Deflater() : compressor_(libdeflate_alloc_compressor(1)) {
    if (!compressor_) throw PdfError(kDeflateFailed);
}

Deflater::~Deflater() { libdeflate_free_compressor(compressor_); }

std::string_view Deflater::compress(std::string_view data) {
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor_, data.size());
    if (out_.size() < bound) out_.resize(bound);
    const std::size_t size = libdeflate_zlib_compress(compressor_, data.data(), data.size(), out_.data(), out_.size());
    if (size == 0) throw PdfError(kDeflateFailed);
    return std::string_view(out_.data(), size);
}

PdfWriter::PdfWriter(EmbeddedFont* const fonts[2], Deflater& deflater, double width, double height,
                     const DocumentInfo& info)
    : deflater_(deflater), width_(width), height_(height), info_(info) {
    for (int i = 0; i < 2; ++i) {
        fonts_[i].font = fonts[i];
        fonts_[i].code_of.assign(fonts[i]->glyph_count(), 0);
    }
    offsets_.assign(kResources + 1, 0);
    out_ = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
}

int PdfWriter::new_object() {
    offsets_.push_back(0);
    return static_cast<int>(offsets_.size() - 1);
}

void PdfWriter::begin_object(int number) {
    offsets_[static_cast<std::size_t>(number)] = out_.size();
    put_int(out_, number);
    out_ += " 0 obj\n";
}

void PdfWriter::write_stream(int number, std::string_view data, Packing packing, std::string_view extra_entries) {
    const std::string_view body = packing == Packing::deflated ? deflater_.compress(data) : data;
    begin_object(number);
    out_ += packing == Packing::deflated ? "<< /Filter /FlateDecode /Length " : "<< /Length ";
    put_int(out_, static_cast<long long>(body.size()));
    out_ += extra_entries;
    out_ += " >>\nstream\n";
    out_ += body;
    out_ += "\nendstream\nendobj\n";
}

std::uint16_t PdfWriter::code_of(int font, unsigned glyph, std::string_view text) {
    UsedFont& used = fonts_[font];
    if (glyph >= used.code_of.size()) throw NotWritable{};
    std::uint16_t& code = used.code_of[glyph];
    if (code == 0) {
        if (used.glyph_of.size() >= 0xFFFF) throw NotWritable{};
        used.glyph_of.push_back(glyph);
        used.text_of.emplace_back(text);
        code = static_cast<std::uint16_t>(used.glyph_of.size());
    } else if (used.text_of[code - 1u] != text) {
        throw NotWritable{};
    }
    return code;
}

void PdfWriter::show(int font, const Placed* glyphs, std::size_t count) {
    if (count == 0) return;
    const UsedFont& used = fonts_[font];

    // Glyphs are placed as Cairo's PDF surface places them, so pages look
    // exactly as they did when it wrote them: a line starts at its first
    // glyph, each glyph after it follows the previous one by its unrounded
    // advance, and a TJ adjustment (whole thousandths of the font size)
    // moves it only when it strays by kAdjustFrom or more. The widths
    // written in /W are cut to whole thousandths, as Cairo writes them.
    const double size = used.font->size();
    page_ += "BT\n/F";
    put_int(page_, font);
    page_ += ' ';
    put_number(page_, size);
    page_ += " Tf\n";
    double line_x = 0, line_y = 0;  // points, of the text position
    double pen = 0, advanced = 0;   // thousandths from line_x: as shown, as summed
    bool in_line = false, in_string = false;
    for (std::size_t i = 0; i < count; ++i) {
        const Placed& g = glyphs[i];
        const double x = (g.x - line_x) * 1000 / size;
        if (!in_line || std::abs(x - advanced) > kNewLineFrom ||
            (g.y != line_y && std::abs(g.y - line_y) * 1000 / size > 1)) {
            if (in_string) page_ += ')';
            if (in_line) page_ += "]TJ\n";
            page_ += "1 0 0 1 ";
            put_number(page_, g.x, 6);
            page_ += ' ';
            put_number(page_, height_ - g.y, 6);
            page_ += " Tm\n[";
            line_x = g.x;
            line_y = g.y;
            pen = advanced = 0;
            in_line = true;
            in_string = false;
        } else if (std::abs(pen - x) < kAdjustFrom - 0.5) {
            // Rounds to less than kAdjustFrom: nothing to move (most glyphs).
        } else if (const long long adjust = std::llround(pen - x); std::abs(adjust) >= kAdjustFrom) {
            // A positive number in TJ moves the next glyph left.
            if (in_string) page_ += ')';
            put_int(page_, adjust);
            in_string = false;
            pen -= static_cast<double>(adjust);
        }
        if (!in_string) page_ += '(';
        in_string = true;
        put_code(page_, g.code);
        const double advance = used.font->width(g.glyph);
        pen += advance;
        advanced += advance;
    }
    if (in_string) page_ += ')';
    page_ += "]TJ\nET\n";
}

void PdfWriter::end_page() {
    const int page = new_object();
    const int content = new_object();
    begin_object(page);
    out_ += "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ";
    put_number(out_, width_);
    out_ += ' ';
    put_number(out_, height_);
    out_ += "] /Resources 4 0 R /Contents ";
    put_int(out_, content);
    out_ += " 0 R >>\nendobj\n";
    write_stream(content, page_, Packing::deflated);
    page_.clear();
    pages_.push_back(page);
}

void PdfWriter::write_font(int font, int object) {
    UsedFont& used = fonts_[font];
    EmbeddedFont& f = *used.font;
    std::vector<unsigned> glyphs = used.glyph_of;
    std::sort(glyphs.begin(), glyphs.end());
    const EmbeddedFont::Subset subset = f.subset(glyphs);
    const std::string base_font = "/" + subset_tag(glyphs, font) + "+" + f.name();
    const int cid_font = new_object(), descriptor = new_object(), file = new_object(), to_unicode = new_object(),
              cid_to_gid = new_object();

    // Type 0 font over one CID font; a code is a CID.
    begin_object(object);
    out_ += "<< /Type /Font /Subtype /Type0 /BaseFont " + base_font + " /Encoding /Identity-H /DescendantFonts [";
    put_int(out_, cid_font);
    out_ += " 0 R] /ToUnicode ";
    put_int(out_, to_unicode);
    out_ += " 0 R >>\nendobj\n";

    begin_object(cid_font);
    out_ += "<< /Type /Font /Subtype /CIDFontType2 /BaseFont " + base_font +
            " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor ";
    put_int(out_, descriptor);
    out_ += " 0 R /CIDToGIDMap ";
    put_int(out_, cid_to_gid);
    out_ += " 0 R /W [1 [";
    for (std::size_t code = 1; code <= used.glyph_of.size(); ++code) {
        if (code > 1) out_ += ' ';
        put_int(out_, static_cast<long long>(f.width(used.glyph_of[code - 1])));
    }
    out_ += "]] >>\nendobj\n";

    begin_object(descriptor);
    out_ += "<< /Type /FontDescriptor /FontName " + base_font + " /Flags 4 /FontBBox [";
    for (int i = 0; i < 4; ++i) {
        if (i) out_ += ' ';
        put_int(out_, f.bbox(i));
    }
    out_ += "] /ItalicAngle 0 /Ascent ";
    put_int(out_, f.ascent());
    out_ += " /Descent ";
    put_int(out_, f.descent());
    out_ += " /CapHeight ";
    put_int(out_, f.ascent());
    out_ += " /StemV 80 /FontFile2 ";
    put_int(out_, file);
    out_ += " 0 R >>\nendobj\n";

    // Outlines shrink by only a quarter at the fastest level, for the cost of
    // the whole rest of a one-page document: they go in as they are.
    std::string extra = " /Length1 ";
    put_int(extra, static_cast<long long>(subset.file.size()));
    write_stream(file, subset.file, Packing::stored, extra);

    // The subset numbers its glyphs anew.
    std::string map(2 * (used.glyph_of.size() + 1), '\0');
    for (std::size_t code = 1; code <= used.glyph_of.size(); ++code) {
        const auto at = std::lower_bound(glyphs.begin(), glyphs.end(), used.glyph_of[code - 1]) - glyphs.begin();
        const unsigned id = subset.new_ids[static_cast<std::size_t>(at)];
        map[2 * code] = static_cast<char>(id >> 8);
        map[2 * code + 1] = static_cast<char>(id & 0xFF);
    }
    write_stream(cid_to_gid, map, Packing::stored);

    std::string cmap =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
        "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    const std::size_t codes = used.glyph_of.size();
    for (std::size_t first = 1; first <= codes; first += kMaxCMapBlock) {
        const std::size_t last = std::min(codes, first + kMaxCMapBlock - 1);
        put_int(cmap, static_cast<long long>(last - first + 1));
        cmap += " beginbfchar\n";
        for (std::size_t code = first; code <= last; ++code) {
            cmap += '<';
            put_hex4(cmap, static_cast<unsigned>(code));
            cmap += "> <";
            put_utf16_hex(cmap, used.text_of[code - 1]);
            cmap += ">\n";
        }
        cmap += "endbfchar\n";
    }
    cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    write_stream(to_unicode, cmap, Packing::deflated);
}

std::string PdfWriter::finish() {
    // A last page with nothing on it (the page break before trailing empty
    // lines) is left out, as Cairo leaves it out; a document has at least
    // one page.
    if (!page_.empty() || pages_.empty()) end_page();
    std::string resources = "<< /Font << ";
    for (int font = 0; font < 2; ++font) {
        if (fonts_[font].glyph_of.empty()) continue;
        const int object = new_object();
        write_font(font, object);
        resources += "/F" + std::to_string(font) + " " + std::to_string(object) + " 0 R ";
    }
    begin_object(kResources);
    out_ += resources + ">> >>\nendobj\n";

    begin_object(kPages);
    out_ += "<< /Type /Pages /Kids [";
    for (int page : pages_) {
        put_int(out_, page);
        out_ += " 0 R ";
    }
    out_ += "] /Count ";
    put_int(out_, static_cast<long long>(pages_.size()));
    out_ += " >>\nendobj\n";

    begin_object(kCatalog);
    out_ += "<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    begin_object(kInfo);
    out_ += "<< /Title " + text_string(info_.title) + " /Creator " + text_string(info_.creator) +
            " /CreationDate " + creation_date() + " >>\nendobj\n";

    const std::size_t xref = out_.size();
    out_ += "xref\n0 ";
    put_int(out_, static_cast<long long>(offsets_.size()));
    out_ += "\n0000000000 65535 f \n";
    for (std::size_t i = 1; i < offsets_.size(); ++i) {
        char entry[24];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offsets_[i]);
        out_ += entry;
    }
    out_ += "trailer\n<< /Size ";
    put_int(out_, static_cast<long long>(offsets_.size()));
    out_ += " /Root 1 0 R /Info 3 0 R >>\nstartxref\n";
    put_int(out_, static_cast<long long>(xref));
    out_ += "\n%%EOF\n";
    return std::move(out_);
}

}  // namespace pdf_layout
