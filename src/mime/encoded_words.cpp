/*
 * Decodes RFC 2047 encoded words in header text into UTF-8. decode searches for "=?", and
 * read_word checks the charset, the B or Q encoding and the closing "?=", then decodes the data
 * into raw bytes. Neighbouring words of one charset gather in a Run so their bytes are converted
 * together. Text outside words is copied with invalid UTF-8 repaired, while blanks between two
 * words are dropped. A charset the converter does not know falls back to repairing the bytes as
 * UTF-8.
 */
#include "mime/encoded_words.h"

#include <glib.h>

#include <optional>

#include "common/text.h"
#include "mime/charset.h"

namespace encoded_words {

namespace {

struct Word {
    // A view into the text being decoded, valid only as long as that text is.
    std::string_view charset;
    std::string bytes;
    std::size_t end = 0;  // one past the closing "?="
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Every word starts from a clean state: "=" padding ends this word only.
std::string decode_base64(std::string_view text) {
    // Bits gather in buffer and a byte leaves whenever eight are there: "QQ==" gives 6 then 12
    // bits, emits 65 ('A') and stops at '='. Leftover bits below eight are dropped.
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=') break;
        const int v = base64_value(c);
        if (v < 0) continue;  // stray characters are skipped, as decoders commonly do
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

std::string decode_q(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The encoded word that starts at text[at] ("=?"), or nullopt when the
// characters there do not form one.
std::optional<Word> read_word(std::string_view text, std::size_t at) {
    const std::size_t charset_begin = at + 2;
    // The charset runs to the next '?', must be non-empty and be followed by one encoding letter
    // and another '?'.
    const std::size_t charset_end = text.find('?', charset_begin);
    if (charset_end == std::string_view::npos || charset_end == charset_begin) return std::nullopt;
    if (charset_end + 2 >= text.size() || text[charset_end + 2] != '?') return std::nullopt;
    const char encoding = g_ascii_tolower(text[charset_end + 1]);
    if (encoding != 'b' && encoding != 'q') return std::nullopt;
    const std::size_t data_begin = charset_end + 3;
    // The first "?=" after the data start closes the word; an empty data part gives empty bytes.
    const std::size_t close = text.find("?=", data_begin);
    if (close == std::string_view::npos) return std::nullopt;

    std::string_view charset = text.substr(charset_begin, charset_end - charset_begin);
    const std::string_view data = text.substr(data_begin, close - data_begin);
    // Blanks in charset or data mean these characters are not a word, so they stay literal text.
    for (const char c : charset) {
        if (is_blank(c)) return std::nullopt;
    }
    for (const char c : data) {
        if (is_blank(c)) return std::nullopt;
    }
    // RFC 2231 lets a language follow the charset: "utf-8*de".
    if (const auto star = charset.find('*'); star != std::string_view::npos) charset = charset.substr(0, star);
    if (charset.empty()) return std::nullopt;

    Word word;
    word.charset = charset;
    word.bytes = encoding == 'b' ? decode_base64(data) : decode_q(data);
    word.end = close + 2;
    return word;
}

bool all_blank(std::string_view s) {
    // True for an empty string too, so words with nothing between them join into one run.
    for (const char c : s) {
        if (!is_blank(c)) return false;
    }
    return true;
}

// Bytes of one or more neighbouring words of one charset, converted at once.
struct Run {
    std::string_view charset;
    std::string bytes;
    bool open = false;

    void flush(std::string& out) {
        if (!open) return;
        // Converting the joined bytes at once keeps a multibyte character split across two words
        // intact.
        if (auto text = charset::to_utf8(bytes, charset)) out += *text;
        else out += halvorin::make_valid_utf8(bytes);
        bytes.clear();
        open = false;
    }
};

}  // namespace

std::string decode(std::string_view text) {
    std::size_t at = text.find("=?");
    if (at == std::string_view::npos) return halvorin::make_valid_utf8(text);

    std::string out;
    out.reserve(text.size());
    Run run;
    std::size_t literal_begin = 0;  // text not yet copied to out
    while (at != std::string_view::npos) {
        auto word = read_word(text, at);
        if (!word) {
            // A "=?" that does not form a word stays in the literal text, and the search resumes
            // one byte further.
            at = text.find("=?", at + 1);
            continue;
        }
        const std::string_view between = text.substr(literal_begin, at - literal_begin);
        // Non-blank text between words, or any text before the first word, ends the run and is
        // copied; blanks between two words are dropped.
        if (!(run.open && all_blank(between))) {
            run.flush(out);
            out += halvorin::make_valid_utf8(between);
        } else if (!halvorin::equals_ascii_nocase(run.charset, word->charset)) {
            run.flush(out);
        }
        if (!run.open) {
            run.charset = word->charset;
            run.open = true;
        }
        run.bytes += word->bytes;
        literal_begin = word->end;
        at = text.find("=?", literal_begin);
    }
    run.flush(out);
    // The text after the last word, including any failed candidates there, is copied as well.
    out += halvorin::make_valid_utf8(text.substr(literal_begin));
    return out;
}

}  // namespace encoded_words
