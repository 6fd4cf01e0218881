// PROVISIONAL stub: S/MIME detection and decryption follow.
#include "errors.h"
#include "processor.h"

namespace processor {
bool is_smime_encrypted(const std::filesystem::path&) { return false; }
std::filesystem::path decrypt_smime_message(const std::filesystem::path&) {
    throw halvorin::SmimeError("nicht implementiert");
}
}  // namespace processor
