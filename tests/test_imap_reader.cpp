// The response reader and the folder-name encoding, fed with server bytes.
#include <gtest/gtest.h>

#include "imap/reader.h"
#include "imap/mutf7.h"

using imap::Value;
using namespace std::string_literals;

namespace {

// Renders a value back as a compact, readable form for table comparisons:
// atoms bare, strings in <>, NIL as NIL, lists in ().
std::string show(const Value& v) {
    // Strings are shown inside <> so an empty string ("<>") stays distinct from NIL and from an
    // atom.
    switch (v.kind) {
    case Value::Kind::Atom: return v.text;
    case Value::Kind::String: return "<" + v.text + ">";
    case Value::Kind::Nil: return "NIL";
    case Value::Kind::List: {
        std::string out = "(";
        // A blank is added only once `out` holds more than "(", so items a and b render as "(a b)"
        // with no leading blank.
        for (const auto& i : v.items) out += (out.size() > 1 ? " " : "") + show(i);
        return out + ")";
    }
    }
    // Reached only for a kind outside the four cases above.
    return "?";
}

// Joins the top-level data values with single blanks.
std::string show_data(const imap::Response& r) {
    std::string out;
    for (const auto& v : r.data) out += (out.empty() ? "" : " ") + show(v);
    return out;
}

}  // namespace

TEST(ResponseReader, ReadsEachKindOfResponse) {
    // `number` is set only for untagged responses that start with a number, such as "* 3 EXISTS"
    // or "* 12 FETCH".
    struct Row { std::string raw, tag, status, code, text, name, data; std::optional<std::uint32_t> number; };
    // These rows show the rules. The status is upper-cased ("bad" becomes "BAD"). The code is the
    // bracket content, while the text keeps the brackets. A NIL spelled "nil" becomes Nil. A {8}
    // literal keeps its CRLF, ")" and quote as string bytes. A {0} literal is an empty string.
    // "BODY[HEADER.FIELDS (SUBJECT)]" stays one atom despite its parens. The largest 32-bit value
    // in SEARCH is kept. Folder names stay in wire form.
    const Row rows[] = {
        {"* OK [CAPABILITY IMAP4rev1 UIDPLUS] Dovecot ready.\r\n", "*", "OK",
         "CAPABILITY IMAP4rev1 UIDPLUS", "[CAPABILITY IMAP4rev1 UIDPLUS] Dovecot ready.", "", "", {}},
        {"a3 NO [TRYCREATE] Mailbox doesn't exist: X\r\n", "a3", "NO", "TRYCREATE",
         "[TRYCREATE] Mailbox doesn't exist: X", "", "", {}},
        {"a7 bad Unknown command\r\n", "a7", "BAD", "", "Unknown command", "", "", {}},
        {"* BYE Logging out\r\n", "*", "BYE", "", "Logging out", "", "", {}},
        {"* 3 EXISTS\r\n", "*", "", "", "", "EXISTS", "", 3u},
        {"* SEARCH\r\n", "*", "", "", "", "SEARCH", "", {}},
        {"* SEARCH 1 2 4294967295\r\n", "*", "", "", "", "SEARCH", "1 2 4294967295", {}},
        {"* LIST (\\HasNoChildren) \"/\" Entw&APw-rfe\r\n", "*", "", "", "", "LIST",
         "(\\HasNoChildren) </> Entw&APw-rfe", {}},
        {"* LIST () NIL \"a \\\"q\\\" \\\\b\"\r\n", "*", "", "", "", "LIST", "() NIL <a \"q\" \\b>", {}},
        {"* LIST (\\Noselect) \"/\" {8}\r\nx\r\ny) \"z\r\n", "*", "", "", "", "LIST",
         "(\\Noselect) </> <x\r\ny) \"z>", {}},
        {"* 12 FETCH (UID 7 FLAGS (\\Seen \\Recent) BODY[] {0}\r\n)\r\n", "*", "", "", "", "FETCH",
         "(UID 7 FLAGS (\\Seen \\Recent) BODY[] <>)", 12u},
        {"* X ((a (b nil)) NIL \"\")\r\n", "*", "", "", "", "X", "((a (b NIL)) NIL <>)", {}},
        {"* 1 FETCH (BODY[HEADER.FIELDS (SUBJECT)] {2}\r\nab)\r\n", "*", "", "", "", "FETCH",
         "(BODY[HEADER.FIELDS (SUBJECT)] <ab>)", 1u},
        {"+ Ready for literal data\r\n", "+", "", "", "Ready for literal data", "", "", {}},
        {"+\r\n", "+", "", "", "", "", "", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.raw);
        // The whole raw response is passed, literal bytes and the final CRLF included.
        const auto r = imap::parse_response(row.raw);
        EXPECT_EQ(r.tag, row.tag);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.code, row.code);
        EXPECT_EQ(r.text, row.text);
        EXPECT_EQ(r.name, row.name);
        EXPECT_EQ(show_data(r), row.data);
        EXPECT_EQ(r.number, row.number);
    }
}

TEST(ResponseReader, TakesLiteralBytesExactly) {
    // NUL, bare CR, CRLF, a closing paren and an 8-bit byte inside the literal.
    const std::string body = "A\0B\rC\r\n)D\xFF\r\n"s;
    // The body is 12 bytes, so the announcement reads {12}.
    const std::string raw = "* 5 FETCH (UID 9 BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
    const auto r = imap::parse_response(raw);
    ASSERT_EQ(r.data.size(), 1u);
    // The four items are UID, 9, BODY[] and the literal.
    ASSERT_EQ(r.data[0].items.size(), 4u);
    // The atom on the wire is "BODY[]", so is_atom must compare without regard to case.
    EXPECT_TRUE(r.data[0].items[2].is_atom("body[]"));
    EXPECT_EQ(r.data[0].items[3].text, body);
    EXPECT_EQ(r.data[0].items[1].as_number(), 9u);
}

// Here the raw text holds only the {n} markers. The reader takes the literal bytes from the vector
// in order, one per marker.
TEST(ResponseReader, TakesLiteralsKeptApartInTheirOrder) {
    // The connection keeps a message's bytes out of the response's text; the
    // reader moves each into its value and refuses one of another length.
    const std::string raw = "* 5 FETCH (BODY[HEADER] {2}\r\n BODY[] {0}\r\n UID 9)\r\n";
    std::vector<std::string> literals = {"ab", ""};
    const auto r = imap::parse_response(raw, &literals);
    ASSERT_EQ(r.data.size(), 1u);
    // The six items are BODY[HEADER], "ab", BODY[], "", UID and 9.
    ASSERT_EQ(r.data[0].items.size(), 6u);
    EXPECT_EQ(r.data[0].items[1].text, "ab");
    EXPECT_EQ(r.data[0].items[1].kind, Value::Kind::String);
    EXPECT_EQ(r.data[0].items[3].text, "");
    EXPECT_EQ(r.data[0].items[5].as_number(), 9u);

    // One vector has a first literal of the wrong length (3 bytes for {2}); the other has too few
    // literals for the two markers.
    for (std::vector<std::string> wrong : {std::vector<std::string>{"abc", ""}, std::vector<std::string>{"ab"}}) {
        EXPECT_THROW(imap::parse_response(raw, &wrong), imap::ParseError);
    }
}

// The offset is the byte index where parsing fails. The message must also name it as "Byte N".
TEST(ResponseReader, ReportsWhereTheResponseBreaks) {
    // The depth rows show how the offset is derived: "* X " is 4 bytes and 64 parens are accepted,
    // so the 65th paren is refused at byte 68. After "* 1 FETCH " (10 bytes) it is byte 74.
    const std::pair<std::string, std::size_t> rows[] = {
        {"a1 OK done", 10},                    // no CRLF at the end
        {"* X \"abc\r\n", 8},                  // line end inside a quoted string
        {"* X \"a\\qb\"\r\n", 6},              // an escape other than \" or \\ (escaped char at 6)
        {"* X {5}\r\nab\r\n", 13},             // literal shorter than announced
        {"* X {5x}\r\nabcde\r\n", 5},          // bad literal length
        {"* X {2}ab\r\n", 7},                  // no CRLF after the length
        {"* LIST (a b\r\n", 11},               // list not closed
        {"* X a  b\r\n", 6},                   // two blanks
        {"a1 FETCH 1\r\n", 3},                 // tagged data instead of a status
        {"a1 OK [ALERT oops\r\n", 6},          // response code not closed
        // 40 000 open parens would overflow the stack if followed down:
        // refused at the 65th level.
        {"* X " + std::string(40000, '(') + "\r\n", 4 + 64},
        {"* 1 FETCH " + std::string(65, '(') + std::string(65, ')') + "\r\n", 10 + 64},
    };
    for (const auto& [raw, offset] : rows) {
        SCOPED_TRACE(raw);
        try {
            imap::parse_response(raw);
            ADD_FAILURE() << "no parse error";
        } catch (const imap::ParseError& e) {
            EXPECT_EQ(e.offset(), offset) << e.what();
            EXPECT_NE(std::string(e.what()).find("Byte " + std::to_string(offset)), std::string::npos);
        }
    }
}

// Exactly 64 levels are accepted: the loop steps through 63 single-item lists, and the innermost
// list holds the atom a.
TEST(ResponseReader, ReadsListsNestedUpToTheLimit) {
    const auto r = imap::parse_response("* X " + std::string(64, '(') + "a" + std::string(64, ')') + "\r\n");
    ASSERT_EQ(r.data.size(), 1u);
    const Value* v = &r.data[0];
    for (int depth = 1; depth < 64; ++depth) {
        ASSERT_EQ(v->items.size(), 1u) << depth;
        v = &v->items[0];
    }
    ASSERT_EQ(v->items.size(), 1u);
    EXPECT_TRUE(v->items[0].is_atom("a"));
}

// A size is found only in "{digits}" or "{digits+}" at the very end of the line; the "+" form
// yields its number too. Empty braces, non-digits, a brace inside a quoted string and a lone "}"
// all give nullopt.
TEST(ResponseReader, FindsAnnouncedLiteralAtLineEnd) {
    const std::pair<std::string, std::optional<std::size_t>> rows[] = {
        {"* 1 FETCH (BODY[] {274}", 274}, {"* LIST () \"/\" {0}", 0}, {"a1 APPEND x {12+}", 12},
        {"a1 OK done", {}}, {"* X {}", {}}, {"* X {1a}", {}}, {"* X \"}\"", {}}, {"}", {}},
    };
    for (const auto& [line, n] : rows) EXPECT_EQ(imap::trailing_literal_size(line), n) << line;
}

// The wire form is IMAP's modified UTF-7. "&" becomes "&-", runs of non-ASCII characters become
// base64 between "&" and "-" with "," in place of "/", and CR and LF are encoded too.
TEST(FolderNameEncoding, RoundTripsBetweenUtf8AndWireForm) {
    const std::pair<std::string, std::string> rows[] = {
        {"INBOX", "INBOX"},
        {"Entwürfe", "Entw&APw-rfe"},
        {"Verarbeitet/Entwürfe", "Verarbeitet/Entw&APw-rfe"},
        {"A & B", "A &- B"},
        {"&", "&-"},
        {"台北", "&U,BTFw-"},
        {"日本語", "&ZeVnLIqe-"},
        {"Grüße~", "Gr&APwA3w-e~"},
        {"😀", "&2D3eAA-"},
        {"ä", "&AOQ-"},
        {"a\r\nb", "a&AA0ACg-b"},
    };
    // Each pair is checked in both directions.
    for (const auto& [utf8, wire] : rows) {
        EXPECT_EQ(imap::mutf7_encode(utf8), wire) << utf8;
        EXPECT_EQ(imap::mutf7_decode(wire), utf8) << wire;
    }
}

TEST(FolderNameEncoding, LeavesInvalidWireNamesUnchanged) {
    // Malformed wire names, including one with raw 8-bit bytes, come back byte for byte unchanged
    // rather than partly decoded.
    for (const std::string wire : {"a&b", "&AGE-", "&Jjo", "&2D3-", "&AOQ!-", "caf\xC3\xA9"})
        EXPECT_EQ(imap::mutf7_decode(wire), wire) << wire;
}
