/*
 * Wraps a pollable input stream and reads it in chunks of a fixed capacity, handing the held bytes
 * out over later reads, so that many small reads cost few reads of the base stream. Blocking reads
 * arrive through read_fn and nonblocking ones through the pollable interface; both go through
 * take, which refills only once the buffer is empty. While bytes are held, polling reports the
 * stream as readable at once, because the base stream gives no signal for data already taken from
 * it. read_ahead_new references base, and finalize releases it.
 */
#include "imap/read_ahead.h"

#include <algorithm>
#include <cstring>

namespace imap {

namespace {

struct HalvorinReadAhead {
    GInputStream parent_instance;
    GInputStream* base;
    char* buffer;
    gsize capacity, start, end;  // buffer[start, end) is held, not yet handed out
};

struct HalvorinReadAheadClass {
    GInputStreamClass parent_class;
};

void halvorin_read_ahead_pollable_init(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(HalvorinReadAhead, halvorin_read_ahead, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, halvorin_read_ahead_pollable_init))

HalvorinReadAhead* self_of(gpointer stream) { return reinterpret_cast<HalvorinReadAhead*>(stream); }

gssize take(HalvorinReadAhead* self, void* out, gsize count, gboolean blocking, GCancellable* cancellable,
            GError** error) {
    // A zero-byte read returns 0 without touching base.
    if (count == 0) return 0;
    if (self->start == self->end) {
        // A read as large as the buffer gains nothing from going through it.
        if (count >= self->capacity)
            return g_pollable_stream_read(self->base, out, count, blocking, cancellable, error);
        const gssize n = g_pollable_stream_read(self->base, self->buffer, self->capacity, blocking, cancellable, error);
        // An error (-1) or the end of the stream (0) is passed on, and the buffer stays empty.
        if (n <= 0) return n;
        self->start = 0;
        self->end = static_cast<gsize>(n);
    }
    // A read returns at most what is held, so it may be short; it never refills partway through.
    const gsize n = std::min(count, self->end - self->start);
    std::memcpy(out, self->buffer + self->start, n);
    self->start += n;
    return static_cast<gssize>(n);
}

gssize read_fn(GInputStream* stream, void* out, gsize count, GCancellable* cancellable, GError** error) {
    return take(self_of(stream), out, count, TRUE, cancellable, error);
}

// Closing the wrapper leaves base open; base is released only at finalize.
gboolean close_fn(GInputStream*, GCancellable*, GError**) { return TRUE; }

gboolean can_poll(GPollableInputStream* stream) {
    GInputStream* base = self_of(stream)->base;
    // Polling is possible only when base itself can be polled.
    return G_IS_POLLABLE_INPUT_STREAM(base) && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(base));
}

gboolean is_readable(GPollableInputStream* stream) {
    HalvorinReadAhead* self = self_of(stream);
    return self->start < self->end || g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(self->base));
}

GSource* create_source(GPollableInputStream* stream, GCancellable* cancellable) {
    HalvorinReadAhead* self = self_of(stream);
    // A zero timeout fires at once when bytes are already held; otherwise the wrapper waits on
    // base's own source.
    GSource* child = self->start < self->end
                         ? g_timeout_source_new(0)
                         : g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(self->base), nullptr);
    GSource* source = g_pollable_source_new_full(stream, child, cancellable);
    g_source_unref(child);
    return source;
}

gssize read_nonblocking(GPollableInputStream* stream, void* out, gsize count, GError** error) {
    return take(self_of(stream), out, count, FALSE, nullptr, error);
}

void halvorin_read_ahead_pollable_init(GPollableInputStreamInterface* iface) {
    iface->can_poll = can_poll;
    iface->is_readable = is_readable;
    iface->create_source = create_source;
    iface->read_nonblocking = read_nonblocking;
}

void finalize(GObject* object) {
    HalvorinReadAhead* self = self_of(object);
    g_free(self->buffer);
    g_clear_object(&self->base);
    G_OBJECT_CLASS(halvorin_read_ahead_parent_class)->finalize(object);
}

void halvorin_read_ahead_class_init(HalvorinReadAheadClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = read_fn;
    G_INPUT_STREAM_CLASS(klass)->close_fn = close_fn;
}

void halvorin_read_ahead_init(HalvorinReadAhead*) {}

}  // namespace

GInputStream* read_ahead_new(GInputStream* base, std::size_t capacity) {
    auto* self = self_of(g_object_new(halvorin_read_ahead_get_type(), nullptr));
    self->base = G_INPUT_STREAM(g_object_ref(base));
    // A capacity of 0 becomes 1, so g_malloc always gets a non-zero size.
    self->capacity = std::max<std::size_t>(capacity, 1);
    self->buffer = static_cast<char*>(g_malloc(self->capacity));
    return G_INPUT_STREAM(self);
}

}  // namespace imap
