// Internal: what the CPU offers beyond the build's target, asked once when the
// program starts, for the scans that take 32 bytes at a time (plain_runs.cpp,
// lex.cpp).
#pragma once

namespace html_template::internal {

#if defined(__x86_64__)
inline const bool kHaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace html_template::internal
