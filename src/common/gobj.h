// Owning handles for GLib, GObject and GError resources, so that no early
// return or exception leaks them.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <source_location>
#include <string>
#include <utility>

#include "common/errors.h"

namespace halvorin {

// Holds one reference of a GObject-derived instance.
template <typename T>
class GObjPtr {
public:
    GObjPtr() = default;
    // Takes over a reference the caller already owns (a "transfer full" result).
    explicit GObjPtr(T* owned) : p_(owned) {}
    GObjPtr(const GObjPtr& o) : p_(o.p_) { if (p_) g_object_ref(p_); }
    GObjPtr(GObjPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GObjPtr& operator=(GObjPtr o) noexcept { std::swap(p_, o.p_); return *this; }
    ~GObjPtr() { if (p_) g_object_unref(p_); }

    // Adds a reference to a borrowed ("transfer none") instance.
    static GObjPtr ref(T* borrowed) { if (borrowed) g_object_ref(borrowed); return GObjPtr(borrowed); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    T* release() noexcept { return std::exchange(p_, nullptr); }
    void reset(T* owned = nullptr) { GObjPtr tmp(owned); std::swap(p_, tmp.p_); }

private:
    T* p_ = nullptr;
};

struct GErrorFree { void operator()(GError* e) const noexcept { if (e) g_error_free(e); } };
struct GFree { void operator()(void* p) const noexcept { g_free(p); } };
struct GBytesUnref { void operator()(GBytes* b) const noexcept { if (b) g_bytes_unref(b); } };

using GCharPtr = std::unique_ptr<char, GFree>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

// A GError out-parameter that frees itself: `call(..., err.out())`.
class GErrorHolder {
public:
    GErrorHolder() = default;
    GErrorHolder(const GErrorHolder&) = delete;
    GErrorHolder& operator=(const GErrorHolder&) = delete;
    ~GErrorHolder() { if (e_) g_error_free(e_); }
    GError** out() noexcept { return &e_; }
    GError* get() const noexcept { return e_; }
    explicit operator bool() const noexcept { return e_ != nullptr; }
    std::string message() const { return e_ && e_->message ? e_->message : std::string(); }
    bool matches(GQuark domain, int code) const { return e_ && g_error_matches(e_, domain, code); }
    void clear() { if (e_) g_error_free(e_); e_ = nullptr; }

private:
    GError* e_ = nullptr;
};

// A private main context, the calling thread's default while it lives, so
// that asynchronous work started meanwhile is served here and nowhere else.
class PrivateContext {
public:
    PrivateContext() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_); }
    ~PrivateContext() {
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }
    PrivateContext(const PrivateContext&) = delete;
    PrivateContext& operator=(const PrivateContext&) = delete;
    GMainContext* get() const noexcept { return ctx_; }

private:
    GMainContext* ctx_;
};

}  // namespace halvorin
