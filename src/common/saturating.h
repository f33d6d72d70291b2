// Unsigned 64-bit arithmetic that stops at the largest value instead of wrapping, for byte counts that
// come from outside (sizes in manifests, block counts of a volume).
#pragma once

#include <cstdint>

namespace tessary {

[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

[[nodiscard]] constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace tessary
