#pragma once

// xcb hands replies and errors over as malloc'd blocks for the caller to free.

#include <cstdlib>
#include <memory>

namespace lv::xcb {

struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};

template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

}  // namespace lv::xcb
