// An allocator whose resize leaves new values uninitialised, for large planes that are written in
// full by the parallel bands: zeroing them first in the caller would only cost time, and the first
// touch of their pages then happens on the band threads too.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

template <class T> struct TNoInitAllocator {
    using value_type = T;
    TNoInitAllocator() = default;
    template <class U> TNoInitAllocator(const TNoInitAllocator<U>&) noexcept {}
    T* allocate(size_t N) { return std::allocator<T>().allocate(N); }
    void deallocate(T* P, size_t N) noexcept { std::allocator<T>().deallocate(P, N); }
    template <class U> void construct(U* P) noexcept { ::new (static_cast<void*>(P)) U; }
    template <class U, class... A> void construct(U* P, A&&... Args) {
        ::new (static_cast<void*>(P)) U(std::forward<A>(Args)...);
    }
    template <class U> bool operator==(const TNoInitAllocator<U>&) const noexcept { return true; }
};
