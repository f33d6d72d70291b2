// Constants and finite-state entropy tables shared by the LZFSE encoder and decoder (internal).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace tessary::platform::lzfse::detail {

// Each tag is its four characters read as a little-endian word: 'b' (0x62) is the low byte, so a
// little-endian store32 writes the text in order.
inline constexpr uint32_t kMagicEnd = 0x24787662;   // "bvx$"
inline constexpr uint32_t kMagicRaw = 0x2d787662;   // "bvx-"
inline constexpr uint32_t kMagicV1 = 0x31787662;    // "bvx1"
inline constexpr uint32_t kMagicV2 = 0x32787662;    // "bvx2"
inline constexpr uint32_t kMagicLzvn = 0x6e787662;  // "bvxn"

// Each alphabet's normalized frequencies must sum to its state count; the coders take log2 of
// these counts, so they stay powers of two.
inline constexpr int kLiteralStates = 1024, kLStates = 64, kMStates = 64, kDStates = 256;
inline constexpr int kLiteralSymbols = 256, kLSymbols = 20, kMSymbols = 20, kDSymbols = 64;
inline constexpr int kFreqCount = kLSymbols + kMSymbols + kDSymbols + kLiteralSymbols;  // 360
inline constexpr size_t kV1HeaderSize = 772;
inline constexpr size_t kV2FixedSize = 32;
// Each limit is the last symbol's base plus its largest extra value: 60 + 255, 312 + 2047 and
// 229372 + 32767.
inline constexpr uint32_t kMaxLValue = 315, kMaxMValue = 2359, kMaxDValue = 262139;
inline constexpr uint32_t kMatchesPerBlock = 10000, kLiteralsPerBlock = 40000;

// A value is its symbol's base plus the extra bits: L = 37 is symbol 18, base 28, with 9 in five
// bits.
inline constexpr uint8_t kLExtraBits[kLSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                   0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
inline constexpr uint16_t kLBase[kLSymbols] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                               10, 11, 12, 13, 14, 15, 16, 20, 28, 60};
inline constexpr uint8_t kMExtraBits[kMSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                   0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
inline constexpr uint16_t kMBase[kMSymbols] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                               10, 11, 12, 13, 14, 15, 16, 24, 56, 312};

// Distance symbols come in groups of four sharing a number of extra bits: 0, 0, 0, 0, 1, 1, 1, 1, 2, ...
struct DTables {
  std::array<uint8_t, kDSymbols> extra{};
  std::array<uint32_t, kDSymbols> base{};
};
// Each base starts where the previous symbol's range ends, leaving no gaps: distance 100 falls to
// symbol 18, base 92, extra 8.
inline constexpr DTables kD = [] {
  DTables t;
  uint32_t base = 0;
  for (int s = 0; s < kDSymbols; ++s) {
    t.extra[s] = uint8_t(s / 4);
    t.base[s] = base;
    base += 1u << t.extra[s];
  }
  return t;
}();

// memcpy permits unaligned addresses; the byte order is the machine's own.
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}
inline void store64(uint8_t* p, uint64_t v) {
  std::memcpy(p, &v, 8);
}

// v must not be 0, for which __builtin_clz is undefined; d_symbol adds 1 and build_coders skips
// zero frequencies.
inline int floor_log2(uint32_t v) {
  return 31 - __builtin_clz(v);
}

}  // namespace tessary::platform::lzfse::detail
