// The HTML text extraction: text runs in source order, one per line.
#include <gtest/gtest.h>

#include <string>

#include "mime/message_parser.h"

namespace {
// An HTML input and the text expected from it.
struct Case {
    std::string html;
    std::string text;
};
}  // namespace

TEST(HtmlToText, TextRunsInSourceOrder) {
    // Text runs are joined with newlines, and whitespace between tags counts as a run. So
    // "<p>a</p>\n<p>b</p>" gives the runs "a", "\n" and "b", which join to "a\n\n\nb".
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"<p>a</p>\n<p>b</p>", "a\n\n\nb"},
        {"<!DOCTYPE html>\n<html>\n<head><title>T</title></head><body>x</body></html>",
         "\n\n\n\nT\nx"},
        {"<p>a</p>\r\n<p>b</p>", "a\n\r\n\nb"},
        {"a < b and c<3", "a < b and c<3"},
        {"x<!-- <p>hidden</p> -->y<!---->z<!-->w", "x\ny\nz\nw"},
        {"a<?php echo 1 ?>b<!x>c", "a\nb\nc"},
        {"x</>y</ 3>z", "x\ny\nz"},
        {"<a title='>' href=\"x>y\">link</a>", "link"},
        {"<title>a <b> c</title>d", "a <b> c\nd"},
        {"text<div class=\"never closed", "text"},
        {"<b>fett</B>", "fett"},
        {"<scripty>x</scripty>", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(message_parser::html_to_text(c.html), c.text);
    }
}

TEST(HtmlToText, ScriptStyleAndTemplateGiveNoText) {
    // The content of script, style and template elements gives no text, even when it holds tags or
    // nested templates. An unclosed script swallows the rest of the input.
    EXPECT_EQ(message_parser::html_to_text("a<script>var s = '<p>x</p>';</SCRIPT >b"
                                      "<style>p { color: red }</style>c"
                                      "<template><p>t<template>u</template>v</p></template>d"
                                      "<script>never closed <p>x</p>"),
              "a\nb\nc\nd");
}

TEST(HtmlToText, CharacterReferences) {
    // Named references without a semicolon are decoded only for the Latin-1 names. Numeric
    // references to 0, surrogates or values out of range give U+FFFD. Malformed references stay as
    // written.
    const Case cases[] = {
        {"&amp;&lt;&gt;&quot;&apos;&#39;", "&<>\"''"},
        {"&euro;&#8364;&#x20AC;&#X20ac;", "€€€€"},
        {"&nbsp;|&copy|&szlig;e", "\u00A0|©|ße"},
        {"&alpha; &alpha", "α &alpha"},        // without ';' only the Latin-1 names
        {"&#128;&#x9F;", "€Ÿ"},                // the C1 range means Windows-1252
        {"&#0;&#xD800;&#x110000;&#99999999999;", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"&bogus; &#; &#x; & &amp", "&bogus; &#; &#x; & &"},
        {"<p title=\"&amp;\">&lt;b&gt;</p>", "<b>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(message_parser::html_to_text(c.html), c.text);
    }
}

TEST(HtmlToText, InvalidUtf8BecomesReplacementCharacters) {
    // Each invalid byte becomes one U+FFFD, and the tag still splits the text into two runs.
    EXPECT_EQ(message_parser::html_to_text("\xFF<b>x\xC3</b>"), "\uFFFD\nx\uFFFD");
}

// How long these take (it must grow linearly with the input) is measured in bench_parser.
TEST(HtmlToText, HostileInputGivesItsText) {
    // Builds an input from n copies of a piece.
    const auto repeat = [](std::string_view piece, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += piece;
        return s;
    };
    // Two hundred thousand '<' characters that never form a tag must come back unchanged.
    const std::string lt(200000, '<');
    const std::pair<std::string, std::string> rows[] = {
        {repeat("<div><b>", 100000) + "Ende", "Ende"},
        {repeat("<!-- -- - -", 100000), ""},
        {lt, lt},
        {"<a" + repeat(" x='>' y=\"", 100000) + "\">z", "z"},
    };
    // Only the first 20 characters of the huge input go into a failure message.
    for (const auto& [html, text] : rows) EXPECT_EQ(message_parser::html_to_text(html), text) << html.substr(0, 20);
}
