// Recipient certificates, keys and S/MIME messages, made with the real
// openssl command line at test time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct SmimeMaterial {
    // A recipient whose key has no passphrase, and one whose key has one.
    std::filesystem::path cert_plain, key_plain;
    std::filesystem::path cert_protected, key_protected;
    std::string passphrase;
};

// Makes both recipients in dir (RSA 2048, self-signed).
SmimeMaterial make_smime_material(const std::filesystem::path& dir);

// Runs openssl with the arguments (no shell); throws std::runtime_error with
// its standard error when it does not end with status 0.
void run_openssl_tool(const std::vector<std::string>& args);

// Writes `inner` (a MIME entity) to a file and encrypts it for both
// recipients into out: with gcm false by "smime -encrypt -aes256", with gcm
// true by "cms -encrypt -aes-256-gcm" (AuthEnvelopedData). extra_args go
// before the certificates (for example -subject, -from, -to).
void encrypt_for_both(const SmimeMaterial& m, const std::string& inner,
                      const std::filesystem::path& out, bool gcm,
                      const std::vector<std::string>& extra_args = {});

// Signs `inner` with the plain recipient's key into an opaque-signed message.
void sign_opaque(const SmimeMaterial& m, const std::string& inner,
                 const std::filesystem::path& out);
