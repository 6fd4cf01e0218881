// Text of an HTML document, read the way a lenient HTML tokenizer reads it:
// every run of characters between two markup constructs is one piece, in
// source order. Linear in the input, so hostile mail cannot stall the worker.
#pragma once

#include <string>
#include <string_view>

namespace html_text {

// The text pieces of the document joined with "\n". Tags, comments,
// declarations and processing instructions give no text; character
// references are resolved; script, style and template contents are left out.
// Nothing is trimmed. Invalid UTF-8 in the input becomes U+FFFD.
std::string extract(std::string_view html);

}  // namespace html_text
