// Any server bytes give a response or a parse error that lies inside the
// input, without crashing, overflowing the stack or stalling. A response
// read with its literals kept apart, as the connection reads it, has the
// same data as when read in one piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/reader.h"

namespace {

bool same(const imap::Value& a, const imap::Value& b) {
    if (a.kind != b.kind || a.text != b.text || a.items.size() != b.items.size()) return false;
    for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!same(a.items[i], b.items[i])) return false;
    return true;
}

// Splits raw as the connection does: line by line, and after a line that
// announces a literal its bytes go apart. nullopt when raw does not end
// where a line ends.
std::optional<std::string> split_literals(std::string_view raw, std::vector<std::string>& literals) {
    std::string text;
    for (std::size_t pos = 0; pos < raw.size();) {
        const auto end = raw.find("\r\n", pos);
        if (end == std::string_view::npos) return std::nullopt;
        text += raw.substr(pos, end + 2 - pos);
        pos = end + 2;
        const auto n = imap::trailing_literal_size(std::string_view(text).substr(0, text.size() - 2));
        if (!n) {
            if (pos != raw.size()) return std::nullopt;  // a second response
            return text;
        }
        if (raw.size() - pos < *n) return std::nullopt;
        literals.emplace_back(raw.substr(pos, *n));
        pos += *n;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    std::optional<imap::Response> whole;
    try {
        whole = imap::parse_response(raw);
        for (const auto& v : whole->data) (void)v.as_number();
        (void)whole->capability_code();
    } catch (const imap::ParseError& e) {
        if (e.offset() > size) std::abort();
    }
    // The connection asks this of every line before it reads a literal.
    if (size >= 2) (void)imap::trailing_literal_size(raw.substr(0, size - 2));

    // A status text is the line as written, literals and all: only data is compared.
    if (!whole || !whole->status.empty() || whole->tag == "+") return 0;
    std::vector<std::string> literals;
    const auto text = split_literals(raw, literals);
    if (!text) return 0;
    try {
        const imap::Response apart = imap::parse_response(*text, &literals);
        if (apart.tag != whole->tag || apart.name != whole->name || apart.number != whole->number ||
            apart.data.size() != whole->data.size())
            std::abort();
        for (std::size_t i = 0; i < apart.data.size(); ++i)
            if (!same(apart.data[i], whole->data[i])) std::abort();
    } catch (const imap::ParseError&) {
        std::abort();
    }
    return 0;
}
