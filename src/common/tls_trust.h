// The extra trust that tests and private certificate authorities use: the
// certificates named by env SSL_CERT_FILE, read the way OpenSSL's tools read
// that variable. GIO ignores it by itself; every TLS client of the program
// takes its trust from here.
#pragma once

#include <gio/gio.h>

#include <string>

#include "common/gobj.h"

namespace halvorin {

// When SSL_CERT_FILE is set and not empty: a database of exactly the
// certificates in that file, which replaces the system store. Null when it
// is unset or empty (the system store applies), and null with the reason in
// `failure` ("Zertifikatsdatei aus SSL_CERT_FILE nicht lesbar: ...") when
// the file cannot be read; the caller raises its own kind of error with it.
GObjPtr<GTlsDatabase> trust_from_env(std::string& failure);

}  // namespace halvorin
