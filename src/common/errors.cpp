/*
 * Turns exceptions into text for messages and logs. describe() gives one line per exception, and
 * render_trace() follows an Error's chain of causes by rethrowing each stored exception_ptr to
 * recover its type. message_of() returns only the message text.
 */
#include "common/errors.h"

#include <filesystem>
#include <typeinfo>

namespace halvorin {

Error::Error(std::string message, std::source_location where)
    : std::runtime_error(std::move(message)), where_(where) {}

Error::Error(std::string message, std::exception_ptr cause, std::source_location where)
    : std::runtime_error(std::move(message)), cause_(std::move(cause)), where_(where) {}

namespace {

std::string describe(const std::exception& e) {
    if (const auto* err = dynamic_cast<const Error*>(&e)) {
        const auto file = std::filesystem::path(err->where().file_name()).filename().string();
        return std::string(err->kind()) + ": " + err->what() + " (" + file + ":" +
               std::to_string(err->where().line()) + ")";
    }
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&e))
        return std::string("filesystem_error: ") + e.what();
    if (dynamic_cast<const std::bad_alloc*>(&e)) return std::string("bad_alloc: ") + e.what();
    return std::string("std::exception: ") + e.what();
}

}  // namespace

std::string render_trace(const std::exception& e) {
    std::string out = describe(e);
    const auto* err = dynamic_cast<const Error*>(&e);
    // Only an Error has a cause, so the chain ends at the first plain std::exception. A cause that
    // is not a std::exception adds "unbekannter Fehler" and also ends the chain.
    std::exception_ptr next = err ? err->cause() : nullptr;
    // Bounded: a cause chain is finite, but guard against a cycle all the same.
    for (int depth = 0; next && depth < 32; ++depth) {
        try {
            std::rethrow_exception(next);
        } catch (const std::exception& inner) {
            out += "\nUrsache: " + describe(inner);
            const auto* inner_err = dynamic_cast<const Error*>(&inner);
            next = inner_err ? inner_err->cause() : nullptr;
        } catch (...) {
            out += "\nUrsache: unbekannter Fehler";
            next = nullptr;
        }
    }
    return out;
}

// A null pointer gives "", and a thrown non-std value gives "unbekannter Fehler" with no kind
// prefix.
std::string render_trace(const std::exception_ptr& e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return render_trace(ex);
    } catch (...) {
        return "unbekannter Fehler";
    }
}

// Unlike render_trace, this adds no kind, place or causes.
std::string message_of(const std::exception_ptr& e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unbekannter Fehler";
    }
}

}  // namespace halvorin
