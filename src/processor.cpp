// PROVISIONAL stub: the parser follows.
#include "processor.h"

#include "errors.h"

namespace processor {
// Each function here ignores its arguments and throws ParseError, so every caller of these three
// only ever reaches its error path.
MailData parse_email(const std::filesystem::path&, std::optional<std::uint32_t>) {
    throw halvorin::ParseError("nicht implementiert");
}
std::string html_to_text(std::string_view) { throw halvorin::ParseError("nicht implementiert"); }
std::string clean_filename(std::string_view) { throw halvorin::ParseError("nicht implementiert"); }
}  // namespace processor
