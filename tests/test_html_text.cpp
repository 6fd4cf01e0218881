// The HTML text extraction: text runs in source order, one per line.
#include <gtest/gtest.h>

#include <string>

#include "mime/message_parser.h"

namespace {
struct Case {
    std::string html;
    std::string text;
};
}  // namespace

TEST(HtmlToText, TextRunsInSourceOrder) {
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
    EXPECT_EQ(message_parser::html_to_text("a<script>var s = '<p>x</p>';</SCRIPT >b"
                                      "<style>p { color: red }</style>c"
                                      "<template><p>t<template>u</template>v</p></template>d"
                                      "<script>never closed <p>x</p>"),
              "a\nb\nc\nd");
}

TEST(HtmlToText, CharacterReferences) {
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
    EXPECT_EQ(message_parser::html_to_text("\xFF<b>x\xC3</b>"), "\uFFFD\nx\uFFFD");
}

TEST(HtmlToText, HostileInputGivesItsText) {
    std::string unclosed;
    for (int i = 0; i < 100000; ++i) unclosed += "<div><b>";
    unclosed += "Ende";
    EXPECT_EQ(message_parser::html_to_text(unclosed), "Ende");

    std::string comments;
    for (int i = 0; i < 100000; ++i) comments += "<!-- -- - -";
    EXPECT_EQ(message_parser::html_to_text(comments), "");

    std::string lt(200000, '<');
    EXPECT_EQ(message_parser::html_to_text(lt), lt);

    std::string quotes = "<a";
    for (int i = 0; i < 100000; ++i) quotes += " x='>' y=\"";
    EXPECT_EQ(message_parser::html_to_text(quotes + "\">z"), "z");
}
