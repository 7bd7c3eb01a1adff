// The one owner of memory from malloc, calloc or a C library call that says
// "free it": released with free when the owner goes. Any thread; no lock.
#pragma once

#include <cstdlib>
#include <memory>

struct free_deleter {
    void operator()(void* p) const { free(p); }
};

template <typename T>
using malloc_ptr = std::unique_ptr<T, free_deleter>;
