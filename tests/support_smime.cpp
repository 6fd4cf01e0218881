/*
 * Makes S/MIME test material by running the openssl command line through run_program: two
 * self-signed recipients, then messages encrypted for both or signed by the plain one. Each
 * message step writes its input beside the output, runs openssl and removes the input again.
 */
#include "support_smime.h"

#include <stdexcept>

#include "support_files.h"
#include "support_process.h"

namespace fs = std::filesystem;

void run_openssl_tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProgramRun run = run_program(argv);
    // The error text carries openssl's standard error.
    if (run.exit_code != 0) throw std::runtime_error("openssl failed: " + run.err);
}

SmimeMaterial make_smime_material(const fs::path& dir) {
    SmimeMaterial m;
    m.cert_plain = dir / "empfaenger.crt";
    m.key_plain = dir / "empfaenger.key";
    m.cert_protected = dir / "geschuetzt.crt";
    m.key_protected = dir / "geschuetzt.key";
    m.passphrase = "P\xC3\xA4sswort mit Leerzeichen";  // non-ASCII: must travel as UTF-8
    // -nodes leaves this key unencrypted; the second key is encrypted with the passphrase given
    // through -passout.
    run_openssl_tool({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", m.key_plain.string(),
                      "-out", m.cert_plain.string(), "-subj", "/CN=Empfaenger", "-days", "2"});
    run_openssl_tool({"req", "-x509", "-newkey", "rsa:2048", "-keyout", m.key_protected.string(),
                      "-passout", "pass:" + m.passphrase, "-out", m.cert_protected.string(), "-subj",
                      "/CN=Geschuetzt", "-days", "2"});
    return m;
}

namespace {
fs::path write_inner(const std::string& inner, const fs::path& out) {
    // The input is out plus ".inner"; when openssl fails, the exception skips the removal and the
    // file stays.
    const fs::path in = out.string() + ".inner";
    write_file(in, inner);
    return in;
}
}  // namespace

void encrypt_for_both(const SmimeMaterial& m, const std::string& inner, const fs::path& out, bool gcm,
                      const std::vector<std::string>& extra_args) {
    const fs::path in = write_inner(inner, out);
    std::vector<std::string> args;
    if (gcm)
        args = {"cms", "-encrypt", "-aes-256-gcm"};
    else
        args = {"smime", "-encrypt", "-aes256"};
    args.insert(args.end(), {"-in", in.string(), "-out", out.string()});
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // The certificates go last, as the recipients openssl takes after its options.
    args.insert(args.end(), {m.cert_plain.string(), m.cert_protected.string()});
    run_openssl_tool(args);
    fs::remove(in);
}

void sign_opaque(const SmimeMaterial& m, const std::string& inner, const fs::path& out) {
    const fs::path in = write_inner(inner, out);
    // -nodetach puts the content inside the signature, giving an opaque-signed message.
    run_openssl_tool({"smime", "-sign", "-nodetach", "-in", in.string(), "-signer", m.cert_plain.string(),
                      "-inkey", m.key_plain.string(), "-out", out.string()});
    fs::remove(in);
}
