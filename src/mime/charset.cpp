#include "mime/charset.h"

#include <gmime/gmime.h>
#include <iconv.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/text.h"

namespace charset {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

iconv_t open_converter(const std::string& name) {
    // GMime knows the aliases that mail software writes (latin1, utf8,
    // x-unknown spellings of the ISO and Windows sets) and maps them to
    // names iconv accepts.
    const char* iconv_name = g_mime_charset_iconv_name(name.c_str());
    return iconv_open("UTF-8", iconv_name ? iconv_name : name.c_str());
}

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// Opening a converter costs more than converting a typical text part, so idle
// converters are kept per charset name and lent to one caller at a time. The
// parser may run on different threads over time, hence the lock.
class ConverterPool {
public:
    ConverterPool() = default;
    ConverterPool(const ConverterPool&) = delete;
    ConverterPool& operator=(const ConverterPool&) = delete;
    ~ConverterPool() {
        for (auto& [name, list] : idle_) {
            for (iconv_t cd : list) iconv_close(cd);
        }
    }

    // A converter in its initial state; kNoConverter when the name is unknown.
    iconv_t take(const std::string& name) {
        {
            std::lock_guard lock(mutex_);
            if (auto it = idle_.find(name); it != idle_.end() && !it->second.empty()) {
                iconv_t cd = it->second.back();
                it->second.pop_back();
                --idle_count_;
                iconv(cd, nullptr, nullptr, nullptr, nullptr);
                return cd;
            }
        }
        return open_converter(name);
    }

    void give_back(const std::string& name, iconv_t cd) {
        {
            std::lock_guard lock(mutex_);
            // Bounded, so messages naming many charsets cannot grow it.
            if (idle_count_ < kMaxIdle) {
                idle_[name].push_back(cd);
                ++idle_count_;
                return;
            }
        }
        iconv_close(cd);
    }

private:
    static constexpr std::size_t kMaxIdle = 32;
    std::mutex mutex_;
    std::unordered_map<std::string, std::vector<iconv_t>> idle_;
    std::size_t idle_count_ = 0;
};

ConverterPool& converter_pool() {
    static ConverterPool pool;
    return pool;
}

// A converter borrowed from the pool for one conversion.
class Converter {
public:
    explicit Converter(std::string_view charset_name)
        : name_(charset_name), cd_(converter_pool().take(name_)) {}
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter() {
        if (cd_ != kNoConverter) converter_pool().give_back(name_, cd_);
    }
    explicit operator bool() const { return cd_ != kNoConverter; }
    iconv_t get() const { return cd_; }

private:
    std::string name_;
    iconv_t cd_;
};

// The bytes as valid UTF-8, taken over without a copy when they already are.
std::string valid_or_repaired(std::string&& bytes) {
    if (halvorin::is_valid_utf8(bytes)) return std::move(bytes);
    return halvorin::make_valid_utf8(bytes);
}

// US-ASCII bytes as UTF-8: every byte above 0x7F gives one U+FFFD.
std::string ascii_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) < 0x80) out += c;
        else out += kReplacement;
    }
    return out;
}

bool is_utf8_name(std::string_view name) {
    return halvorin::equals_ascii_nocase(name, "utf-8") || halvorin::equals_ascii_nocase(name, "utf8");
}

}  // namespace

std::optional<std::string> to_utf8_owned(std::string&& bytes, std::string_view charset_name) {
    if (is_utf8_name(charset_name)) return valid_or_repaired(std::move(bytes));
    return to_utf8(std::string_view(bytes), charset_name);
}

std::optional<std::string> to_utf8(std::string_view bytes, std::string_view charset_name) {
    // The common case needs no converter: valid UTF-8 passes unchanged and
    // each stray byte becomes one U+FFFD.
    if (is_utf8_name(charset_name)) return valid_or_repaired(std::string(bytes));
    if (halvorin::equals_ascii_nocase(charset_name, "us-ascii")) {
        return ascii_to_utf8(bytes);
    }
    if (charset_name.empty()) return std::nullopt;
    const Converter cd(charset_name);
    if (!cd) return std::nullopt;

    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2 + 16);
    char buffer[4096];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    // Every round either consumes input, emits output or skips one byte, so
    // the loop ends after at most a few rounds per input byte.
    while (true) {
        char* outp = buffer;
        std::size_t out_left = sizeof buffer;
        const std::size_t rc = in_left ? iconv(cd.get(), &in, &in_left, &outp, &out_left)
                                       : iconv(cd.get(), nullptr, nullptr, &outp, &out_left);
        const int err = errno;
        out.append(buffer, static_cast<std::size_t>(outp - buffer));
        if (rc != static_cast<std::size_t>(-1)) {
            if (in_left == 0) {
                // Flush any shift state; a stateless converter adds nothing.
                char* flushp = buffer;
                std::size_t flush_left = sizeof buffer;
                iconv(cd.get(), nullptr, nullptr, &flushp, &flush_left);
                out.append(buffer, static_cast<std::size_t>(flushp - buffer));
                break;
            }
            continue;
        }
        if (err == E2BIG) continue;
        if (err == EILSEQ) {
            out += kReplacement;
            ++in;
            --in_left;
            // Reset the converter so a stateful charset starts clean again.
            iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
            continue;
        }
        // EINVAL: the input ends inside a sequence.
        if (in_left) out += kReplacement;
        break;
    }
    // iconv output is UTF-8 by construction; guard against converters that
    // pass through odd bytes anyway.
    return valid_or_repaired(std::move(out));
}

}  // namespace charset
