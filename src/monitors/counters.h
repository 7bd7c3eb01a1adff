// Figures read from kernel files and from commands are whatever the text
// says, so sums, differences and the scaling of kibibytes wrap modulo 2^64
// instead of overflowing, which would be undefined. A counter that went down
// gives a negative difference. Pure; any thread.
#pragma once

#include <concepts>
#include <type_traits>

template <std::integral T>
constexpr std::make_signed_t<T> counter_add(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<std::make_signed_t<T>>(static_cast<U>(a) + static_cast<U>(b));
}

template <std::integral T>
constexpr std::make_signed_t<T> counter_sub(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<std::make_signed_t<T>>(static_cast<U>(a) - static_cast<U>(b));
}

// Kibibytes (or 1024-byte blocks) in bytes.
template <std::integral T>
constexpr std::make_signed_t<T> kib_to_bytes(T kib) {
    using U = std::make_unsigned_t<T>;
    return static_cast<std::make_signed_t<T>>(static_cast<U>(kib) * U{1024});
}
