// RFC 2047 encoded words ("=?charset?B?...?=", "=?charset?Q?...?=") in
// header text and in parameter values, decoded to UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace encoded_words {

// The text with every encoded word decoded. Each word is decoded on its own;
// the bytes of neighbouring words of one charset are joined before they are
// converted, so a character split across two words survives, and white space
// between two encoded words is dropped. Raw 8-bit bytes inside a word count
// in the word's charset. Text outside the words, and words that cannot be
// read, stay as written, with bytes that are not valid UTF-8 as U+FFFD. A
// charset name the converter does not know is read as UTF-8.
std::string decode(std::string_view text);

}  // namespace encoded_words
