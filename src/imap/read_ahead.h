// A pollable input stream over another (a socket's) that takes whatever has
// come in, up to its capacity, in one read and hands it out in pieces of any
// size. Meant as the base under TLS: GnuTLS asks for each record's header
// and then its body, which straight on a socket is two system calls for
// every few kilobytes.
//
// Reads larger than the capacity go straight to the base when nothing is
// held. What it holds counts as readable (is_readable(), its sources fire at
// once), so a caller that polls this stream, or a TLS layer over it, never
// waits on the socket for bytes already taken from it. Closing it leaves the
// base open: the base's owner closes it.
#pragma once

#include <gio/gio.h>

#include <cstddef>

namespace imap {

// A new stream reading ahead from `base` (which it keeps a reference to),
// holding at most `capacity` bytes. The caller owns the returned reference.
GInputStream* read_ahead_new(GInputStream* base, std::size_t capacity);

}  // namespace imap
