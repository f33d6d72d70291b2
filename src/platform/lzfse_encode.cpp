// LZFSE encoder: one match finder over the whole input (matches may reach into earlier blocks, up to the
// format's largest distance), cut into "bvx2" blocks of at most 10,000 matches and 40,000 literals. A block
// that would not shrink is stored as "bvx-"; inputs under 4 KiB go to LZVN ("bvxn") when that is smaller.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/lzfse.h"
#include "platform/lzfse_tables.h"

namespace tessary::platform::lzfse {

using namespace detail;

namespace {

constexpr int kHashBits = 16;
constexpr int kWays = 4;
constexpr uint32_t kMinMatch = 4;
constexpr uint32_t kGoodMatch = 64;
constexpr size_t kMaxSkip = 31;  // longest stride through unmatched data, so data after it is still matched
constexpr size_t kLzvnThreshold = 4096;
constexpr size_t kSegment = size_t(1) << 30;  // positions in the hash table are 32-bit
constexpr size_t kMinStreamBytes = 8;         // the decoder starts each bit stream with its last 8 bytes

inline uint32_t hash4(uint32_t v, int bits) {
  return (v * 2654435761u) >> (32 - bits);
}

// Small inputs use a small part of the table, so setting it up costs little.
inline int hash_bits_for(size_t n) {
  return n < 65536 ? 12 : kHashBits;
}

// Length of the common prefix of a and b, at most limit bytes.
inline uint32_t match_length(const uint8_t* a, const uint8_t* b, size_t limit) {
  size_t n = 0;
  while (n + 8 <= limit) {
    uint64_t x = load64(a + n) ^ load64(b + n);
    if (x != 0) return uint32_t(n + (__builtin_ctzll(x) >> 3));
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return uint32_t(std::min<size_t>(n, UINT32_MAX));
}

// Forward bit writer: values are pushed least significant bit first into scratch, which keeps room for
// max_bytes (plus 8 for whole-word stores) from block to block; finish() appends what was written to out.
struct BitWriter {
  std::vector<uint8_t>& out;
  uint64_t accum = 0;
  int nbits = 0;
  uint8_t* begin;
  uint8_t* p;
  size_t written = 0;

  BitWriter(std::vector<uint8_t>& o, std::vector<uint8_t>& scratch, size_t max_bytes) : out(o) {
    if (scratch.size() < max_bytes + 8) scratch.resize(max_bytes + 8);
    begin = p = scratch.data();
  }

  inline void push(uint32_t v, int n) {
    accum |= uint64_t(v) << nbits;
    nbits += n;
  }
  inline void flush() {
    int bytes = nbits >> 3;
    store64(p, accum);
    p += bytes;
    accum = bytes == 8 ? 0 : accum >> (8 * bytes);
    nbits &= 7;
  }
  // Writes the last partial byte; returns the format's bit count for the final byte (-7 .. 0). A payload
  // shorter than min_bytes gets zero bytes in front, where the decoder never reads.
  int finish(size_t min_bytes = 0) {
    flush();
    int r = nbits;
    if (r > 0) *p++ = uint8_t(accum);
    accum = 0;
    nbits = 0;
    size_t n = size_t(p - begin);
    if (n < min_bytes) out.insert(out.end(), min_bytes - n, uint8_t(0));
    out.insert(out.end(), begin, p);
    written = std::max(n, min_bytes);
    return r == 0 ? 0 : r - 8;
  }
  // The bytes finish() appended.
  [[nodiscard]] size_t size() const { return written; }
};

struct SymbolCoder {
  uint16_t start = 0;
  uint16_t f = 0;
  int16_t threshold = 0;  // states at or above use k bits, below k - 1
  uint16_t j0 = 0;
  uint8_t k = 0;
};

// Frequencies summing to exactly n from counts; every counted symbol gets at least 1.
void normalize(const uint32_t* counts, int nsym, int n, uint16_t* freq) {
  uint64_t total = 0;
  for (int s = 0; s < nsym; ++s) total += counts[s];
  std::fill(freq, freq + nsym, 0);
  if (total == 0) return;
  int sum = 0, largest = 0;
  for (int s = 0; s < nsym; ++s) {
    if (counts[s] == 0) continue;
    uint64_t f = (uint64_t(counts[s]) * uint64_t(n) + total / 2) / total;
    freq[s] = uint16_t(std::max<uint64_t>(1, f));
    sum += freq[s];
    if (counts[s] > counts[largest]) largest = s;
  }
  if (sum < n) {
    freq[largest] = uint16_t(freq[largest] + (n - sum));
    return;
  }
  while (sum > n) {
    // Take from the symbol whose share suffers least: the one with the largest frequency.
    int best = -1;
    for (int s = 0; s < nsym; ++s)
      if (freq[s] > 1 && (best < 0 || freq[s] > freq[best])) best = s;
    int take = std::min(sum - n, std::max(1, freq[best] / 8));
    take = std::min(take, freq[best] - 1);
    freq[best] = uint16_t(freq[best] - take);
    sum -= take;
  }
}

void build_coders(const uint16_t* freq, int nsym, int n, SymbolCoder* c) {
  int start = 0;
  for (int s = 0; s < nsym; ++s) {
    int f = freq[s];
    c[s] = {};
    if (f == 0) continue;
    int k = floor_log2(uint32_t(n)) - floor_log2(uint32_t(f));
    c[s] = {uint16_t(start), uint16_t(f), int16_t((f << k) - n), uint16_t(((2 * n) >> k) - f), uint8_t(k)};
    start += f;
  }
}

// One step backwards: from the state the decoder reaches after symbol s to the state that decodes s.
template <int N>
inline uint32_t encode_step(uint32_t& state, const SymbolCoder& c, int& nb) {
  uint32_t x = state;
  if (int(x) >= c.threshold) {
    nb = c.k;
    uint32_t y = x + N;
    state = c.start + (y >> c.k) - c.f;
    return y & ((1u << c.k) - 1);
  }
  nb = c.k - 1;
  state = c.start + c.j0 + (x >> (c.k - 1));
  return x & ((1u << (c.k - 1)) - 1);
}

inline int l_symbol(uint32_t v) {
  return v < 16 ? int(v) : v < 20 ? 16 : v < 28 ? 17 : v < 60 ? 18 : 19;
}
inline int m_symbol(uint32_t v) {
  return v < 16 ? int(v) : v < 24 ? 16 : v < 56 ? 17 : v < 312 ? 18 : 19;
}
// Symbols 4g .. 4g+3 carry g extra bits and start at 4 * 2^g - 4.
inline int d_symbol(uint32_t v) {
  int g = floor_log2((v >> 2) + 1);
  return 4 * g + int((v - kD.base[4 * size_t(g)]) >> g);
}

// Bits put_freq_code spends on v.
inline int freq_code_bits(uint32_t v) {
  return v < 2 ? 2 : v < 4 ? 3 : v < 8 ? 5 : v < 24 ? 8 : 14;
}

// Bytes n symbols with these counts need at least under any fixed code: their empirical entropy.
double entropy_bytes(const uint32_t* counts, int nsym, uint32_t n) {
  if (n == 0) return 0;
  double bits = double(n) * std::log2(double(n));
  for (int s = 0; s < nsym; ++s)
    if (counts[s] > 1) bits -= double(counts[s]) * std::log2(double(counts[s]));
  return bits / 8;
}

void put_freq_code(BitWriter& w, uint32_t v) {
  if (v < 2)
    w.push(v << 1, 2);
  else if (v < 4)
    w.push(((v - 2) << 2) | 1, 3);
  else if (v < 8)
    w.push(((v - 4) << 3) | 3, 5);
  else if (v < 24)
    w.push(((v - 8) << 4) | 7, 8);
  else
    w.push(((v - 24) << 4) | 15, 14);
  if (w.nbits >= 32) w.flush();
}

void put_raw_block(const uint8_t* p, size_t n, std::vector<uint8_t>& out) {
  size_t at = out.size();
  out.resize(at + 8);
  store32(out.data() + at, kMagicRaw);
  store32(out.data() + at + 4, uint32_t(n));
  out.insert(out.end(), p, p + n);
}

}  // namespace

struct Encoder::State {
  struct Lmd {
    uint32_t l, m, d;  // d == 0: the previous distance
  };

  // Set up by reset_table before each use, so pages a small input never reaches are never touched.
  std::unique_ptr<uint32_t[]> table = std::make_unique_for_overwrite<uint32_t[]>(size_t(kWays) << kHashBits);
  std::vector<uint8_t> literals;
  std::vector<Lmd> lmds;
  std::vector<uint8_t> scratch;          // bit writers' room
  uint32_t d_prev = 0;                   // distance state of the block being built
  const uint8_t* block_start = nullptr;  // first input byte of the block being built
  size_t block_bytes = 0;                // input bytes in the block being built

  void reset_table(size_t n) { std::fill_n(table.get(), size_t(kWays) << hash_bits_for(n), UINT32_MAX); }

  // Appends one literal run and match to the block, splitting what the format cannot hold in one triple.
  void add(const uint8_t* lit, uint32_t l, uint32_t m, uint32_t d, std::vector<uint8_t>& out) {
    while (l > 0 || m > 0) {
      if (lmds.size() >= kMatchesPerBlock ||
          literals.size() + std::min(l, kMaxLValue) + 4 > kLiteralsPerBlock)
        flush(out);
      uint32_t lc = std::min(l, kMaxLValue);
      literals.insert(literals.end(), lit, lit + lc);
      lit += lc;
      l -= lc;
      if (l > 0) {  // more literals follow: this triple carries literals only
        lmds.push_back({lc, 0, literal_only_distance()});
        block_bytes += lc;
        continue;
      }
      uint32_t mc = std::min(m, kMaxMValue);
      uint32_t dc;
      if (mc > 0) {
        dc = d == d_prev ? 0 : d;
        d_prev = d;
      } else {
        dc = literal_only_distance();
      }
      lmds.push_back({lc, mc, dc});
      block_bytes += lc + mc;
      m -= mc;
    }
  }

  // A triple without a match repeats the previous distance; before a block's first distance there is none,
  // so it codes 1, which the decoder then holds as the previous distance.
  uint32_t literal_only_distance() {
    if (d_prev != 0) return 0;
    d_prev = 1;
    return 1;
  }

  void flush(std::vector<uint8_t>& out);
  // Stores the block as it is ("bvx-") and starts the next one.
  void put_stored(std::vector<uint8_t>& out, uint32_t n_raw);
  void next_block(uint32_t n_raw);
};

void Encoder::State::flush(std::vector<uint8_t>& out) {
  if (lmds.empty()) return;
  const uint32_t n_raw = uint32_t(block_bytes);
  while (literals.size() % 4 != 0) literals.push_back(literals.back());
  const uint32_t n_literals = uint32_t(literals.size());

  uint32_t lit_counts[kLiteralSymbols] = {}, l_counts[kLSymbols] = {}, m_counts[kMSymbols] = {},
           d_counts[kDSymbols] = {};
  for (uint8_t c : literals) ++lit_counts[c];
  for (const Lmd& x : lmds) {
    ++l_counts[l_symbol(x.l)];
    ++m_counts[m_symbol(x.m)];
    ++d_counts[d_symbol(x.d)];
  }
  uint16_t freq[kFreqCount];
  uint16_t* l_freq = freq;
  uint16_t* m_freq = freq + kLSymbols;
  uint16_t* d_freq = m_freq + kMSymbols;
  uint16_t* lit_freq = d_freq + kDSymbols;
  normalize(l_counts, kLSymbols, kLStates, l_freq);
  normalize(m_counts, kMSymbols, kMStates, m_freq);
  normalize(d_counts, kDSymbols, kDStates, d_freq);
  normalize(lit_counts, kLiteralSymbols, kLiteralStates, lit_freq);
  SymbolCoder lit_c[kLiteralSymbols], l_c[kLSymbols], m_c[kMSymbols], d_c[kDSymbols];
  build_coders(lit_freq, kLiteralSymbols, kLiteralStates, lit_c);
  build_coders(l_freq, kLSymbols, kLStates, l_c);
  build_coders(m_freq, kMSymbols, kMStates, m_c);
  build_coders(d_freq, kDSymbols, kDStates, d_c);

  // A block whose header and literals alone would not come out smaller than its raw bytes (incompressible
  // data) is stored without coding it first.
  int table_bits = 0;
  for (const auto f : freq) table_bits += freq_code_bits(f);
  if (double(kV2FixedSize) + double(table_bits >> 3) +
          entropy_bytes(lit_counts, kLiteralSymbols, n_literals) >=
      double(n_raw) + 8) {
    put_stored(out, n_raw);
    return;
  }

  const size_t block_at = out.size();
  out.resize(block_at + kV2FixedSize);
  // Frequency tables.
  size_t header_size;
  {
    BitWriter w(out, scratch, (kFreqCount * 14 + 7) / 8);
    for (const auto f : freq) put_freq_code(w, f);
    w.finish();
    header_size = kV2FixedSize + w.size();
  }
  // Literals, backwards, four interleaved states.
  uint32_t ls[4] = {0, 0, 0, 0};
  int literal_bits;
  size_t lit_payload;
  {
    BitWriter w(out, scratch, n_literals * 10 / 8 + 8);  // at most 10 bits a literal
    for (size_t i = n_literals; i >= 4; i -= 4) {
      for (int j = 3; j >= 0; --j) {
        int nb;
        uint32_t b = encode_step<kLiteralStates>(ls[j], lit_c[literals[i - 4 + size_t(j)]], nb);
        w.push(b, nb);
      }
      w.flush();
    }
    literal_bits = w.finish(kMinStreamBytes);
    lit_payload = w.size();
  }
  // Triples, backwards: distance, then match length, then literal length.
  uint32_t l_state = 0, m_state = 0, d_state = 0;
  int lmd_bits;
  size_t lmd_payload;
  {
    BitWriter w(out, scratch, lmds.size() * 8);  // a triple's fields fit one 64-bit word
    for (size_t i = lmds.size(); i-- > 0;) {
      const Lmd& x = lmds[i];
      int nb;
      int ds = d_symbol(x.d);
      uint32_t b = encode_step<kDStates>(d_state, d_c[ds], nb);
      w.push((b << kD.extra[ds]) | (x.d - kD.base[ds]), nb + kD.extra[ds]);
      int ms = m_symbol(x.m);
      b = encode_step<kMStates>(m_state, m_c[ms], nb);
      w.push((b << kMExtraBits[ms]) | (x.m - kMBase[ms]), nb + kMExtraBits[ms]);
      int lsym = l_symbol(x.l);
      b = encode_step<kLStates>(l_state, l_c[lsym], nb);
      w.push((b << kLExtraBits[lsym]) | (x.l - kLBase[lsym]), nb + kLExtraBits[lsym]);
      w.flush();
    }
    lmd_bits = w.finish(kMinStreamBytes);
    lmd_payload = w.size();
  }

  uint8_t* h = out.data() + block_at;
  store32(h, kMagicV2);
  store32(h + 4, n_raw);
  uint64_t f0 = uint64_t(n_literals) | uint64_t(lit_payload) << 20 | uint64_t(lmds.size()) << 40 |
                uint64_t(literal_bits + 7) << 60;
  uint64_t f1 = uint64_t(ls[0]) | uint64_t(ls[1]) << 10 | uint64_t(ls[2]) << 20 | uint64_t(ls[3]) << 30 |
                uint64_t(lmd_payload) << 40 | uint64_t(lmd_bits + 7) << 60;
  uint64_t f2 =
      uint64_t(header_size) | uint64_t(l_state) << 32 | uint64_t(m_state) << 42 | uint64_t(d_state) << 52;
  store64(h + 8, f0);
  store64(h + 16, f1);
  store64(h + 24, f2);

  if (out.size() - block_at >= size_t(n_raw) + 8) {  // not smaller than storing it
    out.resize(block_at);
    put_stored(out, n_raw);
    return;
  }
  next_block(n_raw);
}

void Encoder::State::put_stored(std::vector<uint8_t>& out, uint32_t n_raw) {
  put_raw_block(block_start, n_raw, out);
  next_block(n_raw);
}

void Encoder::State::next_block(uint32_t n_raw) {
  block_start += n_raw;
  block_bytes = 0;
  literals.clear();
  lmds.clear();
  d_prev = 0;
}

namespace {

// Finds matches over [base, end) with positions relative to base; calls emit(lit, L, M, D) per match and
// once more for the trailing literals (M = 0). max_d bounds the distance.
template <typename Emit>
void parse(uint32_t* table, const uint8_t* base, size_t n, uint32_t max_d, Emit&& emit) {
  const int hash_bits = hash_bits_for(n);
  if (n < 16) {
    emit(base, uint32_t(n), 0, 0);
    return;
  }
  const size_t limit = n - 8;  // last position where a 4-byte hash and an 8-byte compare start safely
  size_t anchor = 0, i = 0;
  uint32_t rep = 0;
  auto push = [](uint32_t* bucket, size_t pos) {  // newest first
    for (int w = kWays - 1; w > 0; --w) bucket[w] = bucket[w - 1];
    bucket[0] = uint32_t(pos);
  };
  auto best_at = [&](size_t pos, uint32_t& dist, bool insert) -> uint32_t {
    uint32_t v = load32(base + pos);
    uint32_t* bucket = table + (size_t(hash4(v, hash_bits)) * kWays);
    uint32_t best = 0;
    size_t room = n - pos;
    if (rep != 0 && rep <= pos && load32(base + pos - rep) == v) {
      best = match_length(base + pos, base + pos - rep, room);
      dist = rep;
    }
    for (int w = 0; w < kWays; ++w) {
      uint32_t c = bucket[w];
      if (c >= pos) continue;  // also the empty slot, UINT32_MAX
      uint32_t d = uint32_t(pos - c);
      if (d > max_d || load32(base + c) != v) continue;
      uint32_t len = match_length(base + pos, base + c, room);
      uint32_t bonus = (best > 0 && dist == rep) ? 1 : 0;  // a repeated distance costs fewer bits
      if (len > best + bonus) {
        best = len;
        dist = d;
      }
    }
    if (insert) push(bucket, pos);
    return best;
  };
  auto insert_at = [&](size_t pos) {
    push(table + (size_t(hash4(load32(base + pos), hash_bits)) * kWays), pos);
  };
  while (i < limit) {
    uint32_t dist = 0;
    uint32_t len = best_at(i, dist, true);
    if (len < kMinMatch) {
      i += 1 + std::min<size_t>((i - anchor) >> 9, kMaxSkip);
      continue;
    }
    // One step of lazy evaluation: a longer match at the next position wins.
    while (len < kGoodMatch && i + 1 < limit) {
      uint32_t d2 = 0;
      uint32_t len2 = best_at(i + 1, d2, true);
      if (len2 > len + 1 || (len2 > len && d2 == rep)) {
        ++i;
        len = len2;
        dist = d2;
      } else {
        break;
      }
    }
    // Extend backwards into the pending literals.
    while (i > anchor && i >= dist + 1 && base[i - 1] == base[i - 1 - dist]) {
      --i;
      ++len;
    }
    emit(base + anchor, uint32_t(i - anchor), len, dist);
    rep = dist;
    size_t end = i + len;
    // Index some positions inside the match so later data can refer to them.
    size_t stop = std::min(end, limit);
    if (len <= 32) {
      for (size_t p = i + 2; p < stop; ++p) insert_at(p);
    } else {
      for (size_t p = i + 2; p < std::min(i + 16, stop); ++p) insert_at(p);
      for (size_t p = std::max(i + 16, end > 16 ? end - 16 : 0); p < stop; ++p) insert_at(p);
    }
    i = anchor = end;
  }
  emit(base + anchor, uint32_t(n - anchor), 0, 0);
}

// LZVN opcodes for one literal run and match.
struct LzvnWriter {
  std::vector<uint8_t>& out;
  uint32_t d_prev = 0;

  void literals(const uint8_t* p, uint32_t l) {
    while (l > 0) {
      uint32_t c = std::min<uint32_t>(l, 271);
      if (c < 16) {
        out.push_back(uint8_t(0xe0 | c));
      } else {
        out.push_back(0xe0);
        out.push_back(uint8_t(c - 16));
      }
      out.insert(out.end(), p, p + c);
      p += c;
      l -= c;
    }
  }

  void match_rest(uint32_t m) {
    while (m > 0) {
      uint32_t c = std::min<uint32_t>(m, 271);
      if (c < 16) {
        out.push_back(uint8_t(0xf0 | c));
      } else {
        out.push_back(0xf0);
        out.push_back(uint8_t(c - 16));
      }
      m -= c;
    }
  }

  void add(const uint8_t* lit, uint32_t l, uint32_t m, uint32_t d) {
    if (m == 0) {
      literals(lit, l);
      return;
    }
    uint32_t l0 = l > 3 ? 0 : l;
    if (l > 3) literals(lit, l);
    lit += l - l0;
    static constexpr uint32_t kMaxShort[4] = {7, 5, 3, 1};  // largest match field beside L literals
    uint32_t m1;
    if (d == d_prev && l0 == 0) {
      match_rest(m);
      return;
    }
    uint32_t short_max = kMaxShort[l0] + 3;
    if (d == d_prev) {
      m1 = std::min(m, short_max);
      out.push_back(uint8_t(l0 << 6 | (m1 - 3) << 3 | 6));
    } else if (d < 1536 && m <= short_max) {
      m1 = std::min(m, short_max);
      out.push_back(uint8_t(l0 << 6 | (m1 - 3) << 3 | (d >> 8)));
      out.push_back(uint8_t(d));
    } else if (d < 16384) {
      m1 = std::min<uint32_t>(m, 34);
      uint32_t mf = m1 - 3;
      out.push_back(uint8_t(0xa0 | l0 << 3 | (mf >> 2)));
      out.push_back(uint8_t((mf & 3) | (d & 63) << 2));
      out.push_back(uint8_t(d >> 6));
    } else {
      m1 = std::min(m, short_max);
      out.push_back(uint8_t(l0 << 6 | (m1 - 3) << 3 | 7));
      out.push_back(uint8_t(d));
      out.push_back(uint8_t(d >> 8));
    }
    out.insert(out.end(), lit, lit + l0);
    d_prev = d;
    match_rest(m - m1);
  }
};

}  // namespace

Encoder::Encoder() : state_(std::make_unique<State>()) {
  state_->literals.reserve(kLiteralsPerBlock + kMaxLValue + 8);
  state_->lmds.reserve(kMatchesPerBlock + 8);
}
Encoder::~Encoder() = default;

void Encoder::encode(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  State& s = *state_;
  const uint8_t* p = input.data();
  size_t n = input.size();
  if (n > 0 && n < 8) {
    put_raw_block(p, n, out);
  } else if (n > 0 && n < kLzvnThreshold) {
    s.reset_table(n);
    size_t at = out.size();
    out.resize(at + 12);
    LzvnWriter w{out};
    parse(s.table.get(), p, n, 65535,
          [&](const uint8_t* lit, uint32_t l, uint32_t m, uint32_t d) { w.add(lit, l, m, d); });
    static constexpr uint8_t kEos[8] = {0x06, 0, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), kEos, kEos + 8);
    size_t payload = out.size() - at - 12;
    if (payload + 12 >= n + 8) {
      out.resize(at);
      put_raw_block(p, n, out);
    } else {
      store32(out.data() + at, kMagicLzvn);
      store32(out.data() + at + 4, uint32_t(n));
      store32(out.data() + at + 8, uint32_t(payload));
    }
  } else {
    for (size_t off = 0; off < n; off += kSegment) {
      size_t len = std::min(kSegment, n - off);
      s.reset_table(len);
      s.block_start = p + off;
      s.d_prev = 0;
      parse(s.table.get(), p + off, len, kMaxDValue,
            [&](const uint8_t* lit, uint32_t l, uint32_t m, uint32_t d) { s.add(lit, l, m, d, out); });
      s.flush(out);
    }
  }
  size_t at = out.size();
  out.resize(at + 4);
  store32(out.data() + at, kMagicEnd);
}

std::vector<uint8_t> encode(std::span<const uint8_t> input) {
  Encoder e;
  std::vector<uint8_t> out;
  out.reserve(input.size() + input.size() / 16 + 64);
  e.encode(input, out);
  return out;
}

}  // namespace tessary::platform::lzfse
