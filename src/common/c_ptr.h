// Owning pointers for the handles of C libraries, each freed by the
// library's own function: CPtr<hb_blob_t, hb_blob_destroy>.
#pragma once

#include <memory>

namespace halvorin {

template <auto Free>
struct FreeWith {
    template <typename T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

template <typename T, auto Free>
using CPtr = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace halvorin
