#include "gateway/message_files.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "config/config.h"
#include "gateway/interrupts.h"
#include "gateway/log.h"
#include "gateway/output_files.h"
#include "mime/message_parser.h"
#include "pdf/pdf_builder.h"

namespace gateway {

namespace fs = std::filesystem;
using config::Key;

namespace {

// The output steps of one message, in their fixed order: EML copy, PDF,
// attachment copies, meta file, then the copies into INPUT_DIR. Every file
// is complete under its final name, claimed in `files` before it is written
// and, like every file committed in `durable` before (the parser's stored
// attachments), on the disk, its folder included, when this returns.
void write_outputs(std::uint32_t uid, const std::string& subject, const std::string& base_file,
                   const std::string& raw, const message_parser::MailData& data, MessageFiles& files,
                   halvorin::DurabilityBatch& durable) {
    const auto log = process_log();
    std::vector<fs::path> generated_files;
    std::vector<std::string> attachment_names;
    std::optional<std::string> eml_name, pdf_name;
    // What came out of an encrypted message is for its owner's eyes only.
    const std::optional<unsigned> mode =
        data.decrypted ? std::optional<unsigned>(halvorin::kOwnerOnly) : std::nullopt;
    const fs::path output_dir = config::get_path(Key::OUTPUT_DIR);

    throw_if_interrupted();
    if (config::get_bool(Key::SAVE_EML)) {
        const std::string name = base_file + ".eml";
        const fs::path target = output_dir / halvorin::utf8_to_path(name);
        files.claim(target);
        halvorin::write_file(target, raw, mode);
        generated_files.push_back(target);
        eml_name = name;
        log->info("EML gespeichert: {}", name);
    }
    throw_if_interrupted();
    if (config::get_bool(Key::SAVE_PDF)) {
        const std::string name = base_file + ".pdf";
        files.claim(output_dir / halvorin::utf8_to_path(name));
        const std::string written =
            pdf_builder::create_pdf(data, name, halvorin::path_to_utf8(output_dir), mode);
        generated_files.push_back(halvorin::utf8_to_path(written));
        pdf_name = name;
        log->info("PDF gespeichert: {}", name);
    }
    throw_if_interrupted();
    if (config::get_bool(Key::SAVE_ATTACHMENTS)) {
        std::size_t i = 0;
        for (const auto& stored : data.attachments) {
            throw_if_interrupted();
            const std::string name =
                halvorin::fit_file_name(base_file, std::to_string(uid).size() + 1,
                                        "_Anlage" + std::to_string(++i), attachment_extension(stored));
            halvorin::create_directories(output_dir);
            const fs::path target = output_dir / halvorin::utf8_to_path(name);
            files.claim(target);
            // The stored attachment is only ever replaced, never changed in
            // place: both folders may name one file.
            halvorin::link_or_copy_atomically(halvorin::utf8_to_path(stored), target, data.decrypted);
            generated_files.push_back(target);
            attachment_names.push_back(name);
            log->info("Anhang gespeichert: {}", name);
        }
    }
    throw_if_interrupted();
    if (config::get_bool(Key::SAVE_META)) {
        const std::string name = base_file + ".meta.json";
        const fs::path target = output_dir / halvorin::utf8_to_path(name);
        files.claim(target);
        halvorin::write_file(target, render_meta(build_meta(uid, subject, pdf_name, eml_name, attachment_names)),
                             mode);
        generated_files.push_back(target);
        log->info("Meta-Datei gespeichert: {}", name);
    }
    throw_if_interrupted();
    const auto copies = copy_to_input_if_enabled(generated_files, &files, data.decrypted);
    if (!copies.empty()) log->info("{} Datei(en) zusätzlich nach INPUT_DIR kopiert", copies.size());
    // The server lets go of the message once it is moved: its files must
    // survive a power cut from then on.
    durable.flush();
}

}  // namespace

std::string make_files(std::uint32_t uid, std::string raw) {
    throw_if_interrupted();
    halvorin::RemoveOnExit temp;
    // A leading "." and a suffix of its own: no output can have this name.
    const std::string prefix = "." + std::to_string(uid) + "_", suffix = ".incoming";
    remove_leftovers(config::get_path(Key::DATA_DIR), prefix, suffix);
    auto as_file = [&] {
        temp.reset(halvorin::write_unique_file(config::get_path(Key::DATA_DIR), prefix, suffix, raw));
        return temp.path();
    };
    // The message's files reach the disk together, in one step at the end.
    halvorin::DurabilityBatch durable;
    const message_parser::MailData data = message_parser::parse_email_bytes(raw, uid, as_file);
    std::vector<fs::path> needed;
    if (!temp.path().empty()) needed.push_back(temp.path());
    for (const auto& stored : data.attachments) needed.push_back(halvorin::utf8_to_path(stored));
    MessageFiles files(std::move(needed));
    const std::string subject = data.subject.empty() ? std::string("ohne_betreff") : data.subject;
    const std::string base_file = std::to_string(uid) + "_" + subject_file_stem(halvorin::utf8_prefix(subject, 50));
    write_outputs(uid, subject, base_file, raw, data, files, durable);
    return base_file;
}

}  // namespace gateway
