// Included before every source of the WebAssembly build: Debian's emscripten (3.1.6) ships a C++ library from
// before std::bit_cast, which its compiler has as a builtin.
#pragma once

#include <version>

#if !defined(__cpp_lib_bit_cast)
#include <type_traits>
namespace std {
template <class To, class From>
constexpr To bit_cast(const From& from) noexcept {
    return __builtin_bit_cast(To, from);
}
} // namespace std
#endif
