// PROVISIONAL stub: the PDF writer follows.
#include "pdf_builder.h"

#include "errors.h"

namespace pdf_builder {
std::string create_pdf(const processor::MailData&, const std::string&, const std::string&) {
    throw halvorin::PdfError("nicht implementiert");
}
}  // namespace pdf_builder
