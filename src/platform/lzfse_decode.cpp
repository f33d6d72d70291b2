// LZFSE decoder. Every read of the input is checked against its end; every write stays inside the block's
// share of the output, whose size the block header announces and the caller's limit bounds.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "platform/lzfse.h"
#include "platform/lzfse_tables.h"

namespace tessary::platform::lzfse {
namespace {

using namespace detail;

std::unexpected<std::string> corrupt(std::string_view what) {
  return std::unexpected(fmt::format("corrupt LZFSE stream: {}", what));
}

// Bits read backwards from the end of a payload: the encoder wrote them forwards, least significant first.
// The low nbits bits of accum are the next bits, the most significant first; bytes [begin, p) are unread.
// Pulls do not check: nbits goes negative when the payload runs out, and the caller checks that once per
// group of pulls (at most 56 bits) before it uses their values or refills.
struct BackwardBits {
  uint64_t accum = 0;
  int nbits = 0;
  const uint8_t* p = nullptr;
  const uint8_t* begin = nullptr;

  // The first word is the payload's last 8 bytes (7 when the final byte is whole): a shorter payload, or set
  // bits above the stated count, is refused. An empty payload with a whole final byte holds no bits (its
  // symbols take none).
  [[nodiscard]] bool init(int bits, const uint8_t* b, const uint8_t* end) {
    begin = p = b;
    accum = 0;
    nbits = 0;
    if (bits < -7 || bits > 0) return false;
    if (end == b && bits == 0) return true;
    size_t have = bits != 0 ? 8 : 7;
    if (size_t(end - b) < have) return false;
    p = end - have;
    for (size_t i = have; i-- > 0;) accum = (accum << 8) | p[i];
    nbits = int(8 * have) + bits;
    return (accum >> nbits) == 0;
  }

  // Tops the accumulator up to at least 56 bits where the payload still has bytes; nbits must be >= 0.
  // The whole-word load reads [p, p + 8): bytes already taken above the new ones, all inside the payload.
  void refill() {
    if (nbits >= 56) return;
    int k = (63 - nbits) >> 3;
    if (p - begin >= 8) [[likely]] {
      p -= k;
      accum = load64(p);
      nbits += 8 * k;
      return;
    }
    while (k-- > 0 && p > begin) {
      accum = (accum << 8) | *--p;
      nbits += 8;
    }
  }

  // Takes n bits (n <= 32); the value is garbage (but n bits wide) once nbits is negative.
  inline uint32_t pull(int n) { return pull(n, uint32_t((uint64_t(1) << n) - 1)); }
  // The same with mask = the low n bits.
  inline uint32_t pull(int n, uint32_t mask) {
    nbits -= n;
    return uint32_t(accum >> (nbits & 63)) & mask;
  }

  [[nodiscard]] bool overrun() const { return nbits < 0; }
};

struct LiteralEntry {
  uint8_t k;
  uint8_t symbol;
  uint16_t delta;
};

struct ValueEntry {
  uint8_t total_bits;
  uint8_t value_bits;
  uint16_t delta;
  uint32_t vbase;
  uint32_t total_mask;  // the low total_bits bits
  uint32_t value_mask;  // the low value_bits bits
};

// False when the frequencies add up to more than the states. The states of a symbol follow those of the
// symbols before it. States no symbol owns stay zero: they decode symbol 0 and lead to state 0, so a hostile
// state never leaves the table.
template <typename Entry, typename Make>
bool build_table(int n, int nsym, const uint16_t* freq, Entry* t, Make&& make) {
  int sum = 0;
  std::fill(t, t + n, Entry{});
  for (int s = 0; s < nsym; ++s) {
    int f = freq[s];
    if (f == 0) continue;
    if (f > n - sum) return false;
    // Symbol s owns a run of f states. For its j-th state the decoder reads k bits and moves to delta +
    // bits, where f << k is in [n, 2n): the first (2n >> k) - f states use k bits, the rest k - 1.
    int k = floor_log2(uint32_t(n)) - floor_log2(uint32_t(f));
    int j0 = ((2 * n) >> k) - f;
    Entry* e = t + sum;
    for (int j = 0; j < j0; ++j) e[j] = make(s, k, ((f + j) << k) - n);
    for (int j = j0; j < f; ++j) e[j] = make(s, k - 1, (j - j0) << (k - 1));
    sum += f;
  }
  return true;
}

bool build_literal_table(const uint16_t* freq, LiteralEntry* t) {
  return build_table(kLiteralStates, kLiteralSymbols, freq, t, [](int s, int k, int delta) {
    return LiteralEntry{uint8_t(k), uint8_t(s), uint16_t(delta)};
  });
}

bool build_value_table(int n, int nsym, const uint16_t* freq, const uint8_t* extra, const uint32_t* base,
                       ValueEntry* t) {
  return build_table(n, nsym, freq, t, [&](int s, int k, int delta) {
    int total = k + extra[s];
    return ValueEntry{uint8_t(total), extra[s],          uint16_t(delta),
                      base[s],        (1u << total) - 1, (1u << extra[s]) - 1};
  });
}

struct BlockHeader {
  uint32_t n_raw = 0;
  uint32_t n_literals = 0;
  uint32_t n_matches = 0;
  uint32_t n_literal_payload = 0;
  uint32_t n_lmd_payload = 0;
  int literal_bits = 0;
  int lmd_bits = 0;
  uint16_t literal_state[4] = {};
  uint16_t l_state = 0, m_state = 0, d_state = 0;
  uint16_t freq[kFreqCount] = {};  // L, M, D, literals
  size_t header_size = 0;
};

// One value of the frequency tables' variable-length code, read from the low bits.
bool decode_freq(uint32_t bits, int available, uint16_t& value, int& used) {
  if ((bits & 1) == 0) {
    used = 2;
    value = (bits & 2) ? 1 : 0;
  } else if ((bits & 3) == 1) {
    used = 3;
    value = (bits & 4) ? 3 : 2;
  } else if ((bits & 7) == 3) {
    used = 5;
    value = uint16_t(4 + ((bits >> 3) & 3));
  } else if ((bits & 15) == 7) {
    used = 8;
    value = uint16_t(8 + ((bits >> 4) & 15));
  } else {
    used = 14;
    value = uint16_t(24 + ((bits >> 4) & 0x3ff));
  }
  return used <= available;
}

Status parse_v2(const uint8_t* p, size_t avail, BlockHeader& h) {
  if (avail < kV2FixedSize) return corrupt("truncated block header");
  uint64_t f0 = load64(p + 8), f1 = load64(p + 16), f2 = load64(p + 24);
  h.n_raw = load32(p + 4);
  h.n_literals = uint32_t(f0 & 0xfffff);
  h.n_literal_payload = uint32_t((f0 >> 20) & 0xfffff);
  h.n_matches = uint32_t((f0 >> 40) & 0xfffff);
  h.literal_bits = int((f0 >> 60) & 7) - 7;
  for (int i = 0; i < 4; ++i) h.literal_state[i] = uint16_t((f1 >> (10 * i)) & 0x3ff);
  h.n_lmd_payload = uint32_t((f1 >> 40) & 0xfffff);
  h.lmd_bits = int((f1 >> 60) & 7) - 7;
  h.header_size = uint32_t(f2);
  h.l_state = uint16_t((f2 >> 32) & 0x3ff);
  h.m_state = uint16_t((f2 >> 42) & 0x3ff);
  h.d_state = uint16_t((f2 >> 52) & 0x3ff);
  if (h.header_size < kV2FixedSize || h.header_size > avail) return corrupt("bad block header size");
  const uint8_t* q = p + kV2FixedSize;
  const uint8_t* end = p + h.header_size;
  uint32_t accum = 0;
  int nbits = 0;
  for (auto& f : h.freq) {
    while (nbits <= 24 && q < end) {
      accum |= uint32_t(*q++) << nbits;
      nbits += 8;
    }
    int used;
    if (!decode_freq(accum, nbits, f, used)) return corrupt("truncated frequency tables");
    accum >>= used;
    nbits -= used;
  }
  return {};
}

Status parse_v1(const uint8_t* p, size_t avail, BlockHeader& h) {
  if (avail < kV1HeaderSize) return corrupt("truncated block header");
  h.n_raw = load32(p + 4);
  h.n_literals = load32(p + 12);
  h.n_matches = load32(p + 16);
  h.n_literal_payload = load32(p + 20);
  h.n_lmd_payload = load32(p + 24);
  h.literal_bits = int32_t(load32(p + 28));
  for (int i = 0; i < 4; ++i) std::memcpy(&h.literal_state[i], p + 32 + 2 * size_t(i), 2);
  h.lmd_bits = int32_t(load32(p + 40));
  std::memcpy(&h.l_state, p + 44, 2);
  std::memcpy(&h.m_state, p + 46, 2);
  std::memcpy(&h.d_state, p + 48, 2);
  std::memcpy(h.freq, p + 50, sizeof h.freq);
  h.header_size = kV1HeaderSize;
  if (h.n_literals > (1u << 20) || h.n_matches > (1u << 20)) return corrupt("too many symbols in a block");
  return {};
}

// Copies n bytes from src to dst where dst - src = dist >= 1 may overlap, in chunks that may write up to 31
// bytes past dst + n (later output overwrites them).
inline void copy_match_wide(uint8_t* dst, const uint8_t* src, size_t n, size_t dist) {
  if (dist >= 32) {
    size_t i = 0;
    do {
      std::memcpy(dst + i, src + i, 32);
      i += 32;
    } while (i < n);
    return;
  }
  if (dist >= 16) {
    size_t i = 0;
    do {
      std::memcpy(dst + i, src + i, 16);
      i += 16;
    } while (i < n);
    return;
  }
  if (dist >= 8) {
    size_t i = 0;
    do {
      std::memcpy(dst + i, src + i, 8);
      i += 8;
    } while (i < n);
    return;
  }
  // A short period: write one whole multiple of it of at least 8 bytes, then copy from that far back.
  size_t period = dist * ((8 + dist - 1) / dist);
  size_t head = std::min(n, period);
  for (size_t i = 0; i < head; ++i) dst[i] = src[i];
  for (size_t i = head; i < n; i += 8) std::memcpy(dst + i, dst + i - period, 8);
}

// The same without writing at or past limit: near it the last bytes go one at a time.
inline void copy_match(uint8_t* dst, const uint8_t* src, size_t n, size_t dist, const uint8_t* limit) {
  size_t room = size_t(limit - dst);
  if (room >= n + 32) [[likely]] {
    copy_match_wide(dst, src, n, dist);
    return;
  }
  size_t wide = room >= 64 ? std::min(n, room - 32) : 0;
  if (wide > 0) copy_match_wide(dst, src, wide, dist);
  for (size_t i = wide; i < n; ++i) dst[i] = src[i];
}

// src must have 16 readable bytes past n.
inline void copy_literals(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t* limit) {
  if (size_t(limit - dst) >= n + 16) [[likely]] {
    std::memcpy(dst, src, 16);
    for (size_t i = 16; i < n; i += 16) std::memcpy(dst + i, src + i, 16);
  } else if (n > 0) {
    std::memcpy(dst, src, n);
  }
}

struct Decoder {
  std::vector<uint8_t> literals;
  LiteralEntry literal_table[kLiteralStates];
  ValueEntry l_table[kLStates], m_table[kMStates], d_table[kDStates];

  // Decodes one "bvx1" or "bvx2" block's payload into out[begin .. begin + n_raw).
  Status block(const BlockHeader& h, const uint8_t* payload, uint8_t* out_begin, uint8_t* dst) {
    if (!build_literal_table(h.freq + kLSymbols + kMSymbols + kDSymbols, literal_table) ||
        !build_value_table(kLStates, kLSymbols, h.freq, kLExtraBits, l_base(), l_table) ||
        !build_value_table(kMStates, kMSymbols, h.freq + kLSymbols, kMExtraBits, m_base(), m_table) ||
        !build_value_table(kDStates, kDSymbols, h.freq + kLSymbols + kMSymbols, kD.extra.data(),
                           kD.base.data(), d_table))
      return corrupt("frequency tables exceed the states");
    for (auto s : h.literal_state)
      if (s >= kLiteralStates) return corrupt("bad literal state");
    if (h.l_state >= kLStates || h.m_state >= kMStates || h.d_state >= kDStates)
      return corrupt("bad match state");

    // Literals: four interleaved states over one backward bit stream; four take at most 40 bits.
    size_t n_lit = (size_t(h.n_literals) + 3) & ~size_t(3);
    literals.resize(n_lit + 64);
    {
      BackwardBits in;
      if (!in.init(h.literal_bits, payload, payload + h.n_literal_payload))
        return corrupt("bad literal stream");
      uint32_t s0 = h.literal_state[0], s1 = h.literal_state[1], s2 = h.literal_state[2],
               s3 = h.literal_state[3];
      uint8_t* lit = literals.data();
      for (size_t i = 0; i < n_lit; i += 4) {
        in.refill();
        const LiteralEntry e0 = literal_table[s0];
        lit[i] = e0.symbol;
        s0 = e0.delta + in.pull(e0.k);
        const LiteralEntry e1 = literal_table[s1];
        lit[i + 1] = e1.symbol;
        s1 = e1.delta + in.pull(e1.k);
        const LiteralEntry e2 = literal_table[s2];
        lit[i + 2] = e2.symbol;
        s2 = e2.delta + in.pull(e2.k);
        const LiteralEntry e3 = literal_table[s3];
        lit[i + 3] = e3.symbol;
        s3 = e3.delta + in.pull(e3.k);
        if (in.overrun()) [[unlikely]]
          return corrupt("literal stream ends early");
      }
    }

    // Literal run, match length and distance triples; one triple takes at most 54 bits.
    uint8_t* const end = dst + h.n_raw;
    const uint8_t* lit = literals.data();
    const uint8_t* const lit_end = lit + h.n_literals;
    {
      BackwardBits in;
      const uint8_t* lmd = payload + h.n_literal_payload;
      if (!in.init(h.lmd_bits, lmd, lmd + h.n_lmd_payload)) return corrupt("bad match stream");
      uint32_t d_prev = 0;  // no previous distance at a block's start
      uint32_t ls = h.l_state, ms = h.m_state, ds = h.d_state;
      for (uint32_t i = 0; i < h.n_matches; ++i) {
        in.refill();
        const ValueEntry le = l_table[ls];
        uint32_t bits = in.pull(le.total_bits, le.total_mask);
        ls = le.delta + (bits >> le.value_bits);
        const uint32_t L = le.vbase + (bits & le.value_mask);
        const ValueEntry me = m_table[ms];
        bits = in.pull(me.total_bits, me.total_mask);
        ms = me.delta + (bits >> me.value_bits);
        const uint32_t M = me.vbase + (bits & me.value_mask);
        const ValueEntry de = d_table[ds];
        bits = in.pull(de.total_bits, de.total_mask);
        ds = de.delta + (bits >> de.value_bits);
        uint32_t D = de.vbase + (bits & de.value_mask);
        if (in.overrun()) [[unlikely]]
          return corrupt("match stream ends early");
        if (D != 0)
          d_prev = D;
        else if (d_prev == 0) [[unlikely]]
          return corrupt("repeated distance before the block's first distance");
        D = d_prev;

        if (L > size_t(lit_end - lit) || L > size_t(end - dst)) [[unlikely]]
          return corrupt("literal run out of range");
        copy_literals(dst, lit, L, end);
        dst += L;
        lit += L;
        if (M > 0) {
          if (M > size_t(end - dst)) [[unlikely]]
            return corrupt("match past the block's end");
          if (D > size_t(dst - out_begin)) [[unlikely]]
            return corrupt("match distance out of range");
          copy_match(dst, dst - D, M, D, end);
          dst += M;
        }
      }
    }
    if (dst != end) return corrupt("block size does not match its contents");
    return {};
  }

  static const uint32_t* l_base() {
    static const auto t = widen(kLBase);
    return t.data();
  }
  static const uint32_t* m_base() {
    static const auto t = widen(kMBase);
    return t.data();
  }
  static std::array<uint32_t, 20> widen(const uint16_t (&v)[20]) {
    std::array<uint32_t, 20> r{};
    for (int i = 0; i < 20; ++i) r[i] = v[i];
    return r;
  }
};

// LZVN: byte-aligned opcodes, each with up to three literal bytes and a match, or a literal run, or a match
// at the previous distance.
enum class Op : uint8_t {
  End,
  Nop,
  Undefined,
  Small,
  Prev,
  Large,
  Medium,
  LongLit,
  SmallLit,
  LongMatch,
  SmallMatch
};

constexpr std::array<Op, 256> kOps = [] {
  std::array<Op, 256> t{};
  for (int op = 0; op < 256; ++op) {
    Op k;
    if (op == 0x06)
      k = Op::End;
    else if (op == 0x0e || op == 0x16)
      k = Op::Nop;
    else if ((op & 0xf0) == 0x70 || (op & 0xf0) == 0xd0 || (op < 0x40 && (op & 7) == 6))
      k = Op::Undefined;
    else if ((op & 0xe0) == 0xa0)
      k = Op::Medium;
    else if (op == 0xe0)
      k = Op::LongLit;
    else if ((op & 0xf0) == 0xe0)
      k = Op::SmallLit;
    else if (op == 0xf0)
      k = Op::LongMatch;
    else if ((op & 0xf0) == 0xf0)
      k = Op::SmallMatch;
    else if ((op & 7) == 7)
      k = Op::Large;
    else if ((op & 7) == 6)
      k = Op::Prev;
    else
      k = Op::Small;
    t[size_t(op)] = k;
  }
  return t;
}();

Status decode_lzvn(const uint8_t* src, size_t n, uint8_t* out_begin, uint8_t* dst, uint8_t* end) {
  size_t pos = 0;
  uint32_t d_prev = 0;
  auto need = [&](size_t k) { return n - pos >= k; };
  for (;;) {
    if (!need(1)) [[unlikely]]
      return corrupt("LZVN block without its end");
    const uint8_t op = src[pos];
    uint32_t L = 0, M = 0, D = d_prev;
    switch (kOps[op]) {
      case Op::End:
        if (dst != end) return corrupt("LZVN block size does not match its contents");
        return {};
      case Op::Nop:
        ++pos;
        continue;
      case Op::Undefined:
        return corrupt("undefined LZVN opcode");
      case Op::Small:
        if (!need(2)) return corrupt("truncated LZVN opcode");
        L = op >> 6;
        M = ((op >> 3) & 7u) + 3;
        D = (op & 7u) << 8 | src[pos + 1];
        pos += 2;
        break;
      case Op::Prev:
        L = op >> 6;
        M = ((op >> 3) & 7u) + 3;
        pos += 1;
        break;
      case Op::Large:
        if (!need(3)) return corrupt("truncated LZVN opcode");
        L = op >> 6;
        M = ((op >> 3) & 7u) + 3;
        D = src[pos + 1] | uint32_t(src[pos + 2]) << 8;
        pos += 3;
        break;
      case Op::Medium: {
        if (!need(3)) return corrupt("truncated LZVN opcode");
        uint8_t b1 = src[pos + 1], b2 = src[pos + 2];
        L = (op >> 3) & 3;
        M = (((op & 7u) << 2) | (b1 & 3u)) + 3;
        D = (b1 >> 2) | (uint32_t(b2) << 6);
        pos += 3;
        break;
      }
      case Op::LongLit:
        if (!need(2)) return corrupt("truncated LZVN opcode");
        L = src[pos + 1] + 16u;
        pos += 2;
        break;
      case Op::SmallLit:
        L = op & 15u;
        pos += 1;
        break;
      case Op::LongMatch:
        if (!need(2)) return corrupt("truncated LZVN opcode");
        M = src[pos + 1] + 16u;
        pos += 2;
        break;
      case Op::SmallMatch:
        M = op & 15u;
        pos += 1;
        break;
    }
    if (L > 0) {
      if (!need(L)) [[unlikely]]
        return corrupt("truncated LZVN literals");
      if (L > size_t(end - dst)) [[unlikely]]
        return corrupt("LZVN literals past the block's end");
      if (need(L + 16))
        copy_literals(dst, src + pos, L, end);
      else
        std::memcpy(dst, src + pos, L);
      dst += L;
      pos += L;
    }
    if (M > 0) {
      if (M > size_t(end - dst)) [[unlikely]]
        return corrupt("LZVN match past the block's end");
      if (D == 0 || D > size_t(dst - out_begin)) [[unlikely]]
        return corrupt("LZVN match distance out of range");
      copy_match(dst, dst - D, M, D, end);
      dst += M;
      d_prev = D;
    }
  }
}

// The raw size and the length of the block at p (avail bytes from it to the stream's end); false at the end
// marker or where the block does not fit.
bool block_extent(const uint8_t* p, size_t avail, uint32_t& raw, size_t& length) {
  if (avail < 8) return false;
  uint32_t magic = load32(p);
  raw = load32(p + 4);
  uint64_t total;
  if (magic == kMagicRaw) {
    total = 8 + uint64_t(raw);
  } else if (magic == kMagicLzvn) {
    if (avail < 12) return false;
    total = 12 + uint64_t(load32(p + 8));
  } else if (magic == kMagicV2) {
    if (avail < kV2FixedSize) return false;
    uint32_t header_size = uint32_t(load64(p + 24));
    if (header_size < kV2FixedSize) return false;  // also keeps the walk moving
    total = uint64_t(header_size) + ((load64(p + 8) >> 20) & 0xfffff) + ((load64(p + 16) >> 40) & 0xfffff);
  } else if (magic == kMagicV1) {
    if (avail < kV1HeaderSize) return false;
    total = kV1HeaderSize + uint64_t(load32(p + 20)) + load32(p + 24);
  } else {
    return false;
  }
  if (total > avail) return false;
  length = size_t(total);
  return true;
}

// The size a well-formed stream decodes to, when its blocks walk cleanly to the end marker (its contents
// unchecked); nullopt otherwise, where decoding finds the fault.
std::optional<uint64_t> decoded_size(std::span<const uint8_t> stream) {
  const uint8_t* p = stream.data();
  size_t pos = 0, n = stream.size();
  uint64_t total = 0;
  for (;;) {
    if (n - pos == 4 && load32(p + pos) == kMagicEnd) return total;
    uint32_t raw;
    size_t length;
    if (!block_extent(p + pos, n - pos, raw, length)) return std::nullopt;
    total += raw;
    pos += length;
  }
}

// Walks the blocks; for each it asks for room (grow) and decodes into it.
template <typename Grow>
Status decode_stream(std::span<const uint8_t> stream, Grow&& grow) {
  auto d = std::make_unique<Decoder>();
  const uint8_t* p = stream.data();
  size_t pos = 0, n = stream.size();
  for (;;) {
    if (n - pos < 4) return corrupt("stream ends without its end marker");
    uint32_t magic = load32(p + pos);
    size_t avail = n - pos;
    if (magic == kMagicEnd) {
      if (avail != 4) return corrupt("bytes after the end marker");
      return {};
    }
    if (magic == kMagicRaw) {
      if (avail < 8) return corrupt("truncated block header");
      uint32_t raw = load32(p + pos + 4);
      if (raw > avail - 8) return corrupt("truncated stored block");
      auto [base, dst] = TRY(grow(raw));
      (void)base;
      if (raw > 0) std::memcpy(dst, p + pos + 8, raw);
      pos += 8 + size_t(raw);
    } else if (magic == kMagicLzvn) {
      if (avail < 12) return corrupt("truncated block header");
      uint32_t raw = load32(p + pos + 4), payload = load32(p + pos + 8);
      if (payload > avail - 12) return corrupt("truncated LZVN block");
      auto [base, dst] = TRY(grow(raw));
      TRY_VOID(decode_lzvn(p + pos + 12, payload, base, dst, dst + raw));
      pos += 12 + size_t(payload);
    } else if (magic == kMagicV1 || magic == kMagicV2) {
      BlockHeader h;
      if (magic == kMagicV2)
        TRY_VOID(parse_v2(p + pos, avail, h));
      else
        TRY_VOID(parse_v1(p + pos, avail, h));
      uint64_t total = uint64_t(h.header_size) + h.n_literal_payload + h.n_lmd_payload;
      if (total > avail) return corrupt("truncated compressed block");
      auto [base, dst] = TRY(grow(h.n_raw));
      TRY_VOID(d->block(h, p + pos + h.header_size, base, dst));
      pos += size_t(total);
    } else {
      return corrupt("unknown block magic");
    }
  }
}

}  // namespace

Status decode(std::span<const uint8_t> stream, std::vector<uint8_t>& out, size_t max_output) {
  const size_t start = out.size();
  auto grow = [&](uint32_t raw) -> Result<std::pair<uint8_t*, uint8_t*>> {
    size_t used = out.size() - start;
    if (raw > max_output - used) return fail_text("LZFSE stream decodes to more than expected");
    size_t at = out.size();
    out.resize(at + raw);
    return std::pair{out.data() + start, out.data() + at};
  };
  // Sized once up front where the blocks' headers add up; a stream they do not describe grows block by block.
  if (auto total = decoded_size(stream); total && *total <= max_output) {
    out.resize(start + size_t(*total));
    auto st = decode_exact(stream, std::span(out).subspan(start));
    if (!st) out.resize(start);
    return st;
  }
  auto st = decode_stream(stream, grow);
  if (!st) out.resize(start);
  return st;
}

Status decode_exact(std::span<const uint8_t> stream, std::span<uint8_t> out) {
  size_t used = 0;
  auto grow = [&](uint32_t raw) -> Result<std::pair<uint8_t*, uint8_t*>> {
    if (raw > out.size() - used) return fail_text("LZFSE stream decodes to more than expected");
    uint8_t* at = out.data() + used;
    used += raw;
    return std::pair{out.data(), at};
  };
  TRY_VOID(decode_stream(stream, grow));
  if (used != out.size()) return fail_text("LZFSE stream decodes to less than expected");
  return {};
}

}  // namespace tessary::platform::lzfse
