/*
 * Turns env SSL_CERT_FILE into a GIO file database. `failure` is cleared first, so a null result
 * with empty `failure` means the variable is unset, not unreadable.
 */
#include "common/tls_trust.h"

namespace halvorin {

GObjPtr<GTlsDatabase> trust_from_env(std::string& failure) {
    failure.clear();
    const char* ca = g_getenv("SSL_CERT_FILE");
    if (!ca || !*ca) return {};
    GErrorHolder err;
    GObjPtr<GTlsDatabase> db(g_tls_file_database_new(ca, err.out()));
    if (!db) failure = "Zertifikatsdatei aus SSL_CERT_FILE nicht lesbar: " + err.message();
    return db;
}

}  // namespace halvorin
