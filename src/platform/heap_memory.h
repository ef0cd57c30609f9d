// Owners for memory that a runtime or platform call allocated and that the
// caller must give back: with free() (calloc, _wcsdup) or with LocalFree()
// (CommandLineToArgvW, FormatMessageW). Each frees its block once.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <memory>

struct FreeWithFree {
    void operator()(void* block) const { free(block); }
};
template <class T>
using UniqueCMemory = std::unique_ptr<T, FreeWithFree>;

struct FreeWithLocalFree {
    void operator()(void* block) const { LocalFree(block); }
};
template <class T>
using UniqueLocalMemory = std::unique_ptr<T, FreeWithLocalFree>;
