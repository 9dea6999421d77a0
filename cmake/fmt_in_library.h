// fmt 9 declares the engine behind every format call, detail::vformat_to,
// as a template in its header, so each translation unit that formats or logs
// compiled all of it again (integer, float and escaped-string writers, some
// 60 KiB of code per object, half of a small handler file's compile time).
// The shared libfmt already holds that instantiation: this declaration makes
// every user call the library's. Newer fmt declares it so itself.
//
// GCC only: the library is built with GCC, and its instantiation's name
// spells a `std::is_same<...>::value` of the signature as GCC mangles it;
// clang mangles that part otherwise, so under clang the declaration names a
// function no library has (the fuzz build's links failed on it) and each
// unit compiles the engine itself instead.
#pragma once

#include <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY) && defined(__GNUC__) && \
    !defined(__clang__)
extern template FMT_API void fmt::detail::vformat_to<char>(fmt::detail::buffer<char>&, fmt::basic_string_view<char>,
                                                           fmt::basic_format_args<fmt::buffer_context<char>>,
                                                           fmt::detail::locale_ref);
#endif
