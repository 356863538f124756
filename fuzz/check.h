// Invariant checks for the fuzz targets: a broken invariant aborts, which libFuzzer reports as a
// crash and saves the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

namespace halvren::fuzz {

[[noreturn]] inline void broken(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "invariant broken: %s%s%s\n", what, detail.empty() ? "" : ": ",
               detail.c_str());
  std::abort();
}

inline void check(bool holds, const char* what, const std::string& detail = {}) {
  if (!holds) broken(what, detail);
}

// The detail made only when the invariant is broken: checks run on every reply of every input.
template <class detailFn>
requires std::is_invocable_r_v<std::string, detailFn>
inline void check(bool holds, const char* what, detailFn&& detail) {
  if (!holds) broken(what, detail());
}

}  // namespace halvren::fuzz
