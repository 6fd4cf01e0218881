// The PDF summary of one message: subject, sender, attachment names, body.
#pragma once

#include <optional>
#include <string>

#include "mime/message_parser.h"

namespace pdf_builder {

// Renders mail_data as a PDF named filename in output_dir (OUTPUT_DIR when
// empty), creating the folder, replacing an existing file. Returns the full
// path written; `mode` gives its exact permission bits (else the umask's).
// Throws halvorin::PdfError or FileError.
std::string create_pdf(const message_parser::MailData& mail_data, const std::string& filename,
                       const std::string& output_dir, std::optional<unsigned> mode = std::nullopt);

}  // namespace pdf_builder
