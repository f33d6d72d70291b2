// LZFSE codec benchmark: `encode IN OUT`, `decode IN OUT` (into a growing buffer), `decode-exact IN OUT SIZE`
// (into a buffer of SIZE bytes, as a "pbze" block is decoded), `speed FILE...` (encode and decode MB/s
// and the compressed size of each file, then the totals, then "pbze" compression of all files together on one
// thread and on every core), and `pbze FILE...` ("pbze" MB/s of all files together on 1, 2, 4, 8 threads).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/lzfse.h"
#include "platform/pbze.h"
#include "timing.h"

namespace {

using tessary::Status;
using tessary::platform::lzfse::decode;
using tessary::platform::lzfse::decode_exact;
using tessary::platform::lzfse::Encoder;

bool read_all(const char* path, std::vector<uint8_t>& out) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return false;
  out.resize(size_t(f.tellg()));
  f.seekg(0);
  return bool(f.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size())));
}

bool write_all(const char* path, std::span<const uint8_t> data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  return bool(f);
}

// An uninitialised buffer for the one-shot modes, on huge pages where the kernel gives them: first touches
// of fresh pages would otherwise cost more than the decoding.
struct Buffer {
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> data;
  size_t size = 0;

  explicit Buffer(size_t n) : size(n) {
    constexpr size_t kHuge = size_t(2) << 20;
    size_t rounded = (std::max<size_t>(n, 1) + kHuge - 1) / kHuge * kHuge;
    data.reset(static_cast<uint8_t*>(std::aligned_alloc(kHuge, rounded)));
    if (!data) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    (void)madvise(data.get(), rounded, MADV_HUGEPAGE);
#endif
  }
  [[nodiscard]] std::span<uint8_t> span() const {
    return {data.get(), size};
  }
};

std::unique_ptr<Buffer> read_file(const char* path) {
  int fd = ::open(path, O_RDONLY);
  if (fd < 0) return nullptr;
  off_t n = ::lseek(fd, 0, SEEK_END);
  auto b = n >= 0 ? std::make_unique<Buffer>(size_t(n)) : nullptr;
  size_t got = 0;
  while (b && got < b->size) {
    ssize_t k = ::pread(fd, b->data.get() + got, b->size - got, off_t(got));
    if (k <= 0)
      b.reset();
    else
      got += size_t(k);
  }
  ::close(fd);
  return b;
}

using tessary::bench::seconds_since;

// Repeats fn until at least 0.3 s have passed; returns the best time of one call.
template <typename Fn>
double best_time(Fn&& fn) {
  double best = 1e30, total = 0;
  for (int i = 0; i < 50 && (i < 3 || total < 0.3); ++i) {
    auto t = std::chrono::steady_clock::now();
    fn();
    double s = seconds_since(t);
    best = std::min(best, s);
    total += s;
  }
  return best;
}

int usage() {
  std::fprintf(
      stderr,
      "usage: lzfse_bench encode IN OUT | decode IN OUT | decode-exact IN OUT SIZE | speed FILE... | "
      "pbze FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  if (cmd == "encode" || cmd == "decode" || cmd == "decode-exact") {
    if (argc != (cmd == "decode-exact" ? 5 : 4)) return usage();
    auto in = read_file(argv[2]);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[2]);
      return 1;
    }
    std::vector<uint8_t> out;
    std::unique_ptr<Buffer> exact;
    std::span<const uint8_t> result;
    Status st;
    if (cmd == "encode") {
      Encoder().encode(in->span(), out);
      result = out;
    } else if (cmd == "decode") {
      st = decode(in->span(), out, SIZE_MAX);
      result = out;
    } else {
      exact = std::make_unique<Buffer>(std::stoull(argv[4]));
      st = decode_exact(in->span(), exact->span());
      result = exact->span();
    }
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().c_str());
      return 1;
    }
    if (!write_all(argv[3], result)) {
      std::fprintf(stderr, "cannot write %s\n", argv[3]);
      return 1;
    }
    return 0;
  }
  if (cmd == "pbze") {
    // "pbze" compression and decompression of all files together in 1 MiB blocks on 1, 2, 4 and 8 threads.
    std::vector<uint8_t> all;
    for (int i = 2; i < argc; ++i) {
      std::vector<uint8_t> in;
      if (!read_all(argv[i], in)) {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 1;
      }
      all.insert(all.end(), in.begin(), in.end());
    }
    fmt::print("{:<10} {:>12} {:>12} {:>10} {:>10}\n", "threads", "bytes", "compressed", "comp MB/s",
               "dec MB/s");
    for (unsigned threads : {1u, 2u, 4u, 8u}) {
      std::vector<uint8_t> packed, back;
      double tc = best_time([&] { packed = *tessary::platform::pbze::compress(all, 1 << 20, threads); });
      double td = best_time([&] { back = *tessary::platform::pbze::decompress(packed, threads); });
      if (back != all) {
        std::fprintf(stderr, "pbze round trip failed\n");
        return 1;
      }
      double mb = double(all.size()) / 1e6;
      fmt::print("{:<10} {:>12} {:>12} {:>10.1f} {:>10.1f}\n", threads, all.size(), packed.size(), mb / tc,
                 mb / td);
    }
    return 0;
  }
  if (cmd != "speed") return usage();
  Encoder enc;
  uint64_t total_in = 0, total_out = 0;
  double total_enc = 0, total_dec = 0;
  fmt::print("{:<40} {:>12} {:>12} {:>10} {:>10}\n", "file", "bytes", "compressed", "enc MB/s", "dec MB/s");
  for (int i = 2; i < argc; ++i) {
    std::vector<uint8_t> in, packed, back;
    if (!read_all(argv[i], in)) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    double te = best_time([&] {
      packed.clear();
      enc.encode(in, packed);
    });
    back.resize(in.size());  // decoded into a buffer of the known size, as a "pbze" block is
    double td = best_time([&] {
      if (!decode_exact(packed, back)) std::abort();
    });
    if (back != in) {
      std::fprintf(stderr, "round trip failed for %s\n", argv[i]);
      return 1;
    }
    double mb = double(in.size()) / 1e6;
    fmt::print("{:<40} {:>12} {:>12} {:>10.1f} {:>10.1f}\n", argv[i], in.size(), packed.size(), mb / te,
               mb / td);
    total_in += in.size();
    total_out += packed.size();
    total_enc += te;
    total_dec += td;
  }
  double mb = double(total_in) / 1e6;
  fmt::print("{:<40} {:>12} {:>12} {:>10.1f} {:>10.1f}\n", "total", total_in, total_out, mb / total_enc,
             mb / total_dec);

  std::vector<uint8_t> all;
  for (int i = 2; i < argc; ++i) {
    std::vector<uint8_t> in;
    if (read_all(argv[i], in)) all.insert(all.end(), in.begin(), in.end());
  }
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned threads : {1u, cores}) {
    std::vector<uint8_t> packed;
    double t = best_time([&] { packed = *tessary::platform::pbze::compress(all, 1 << 20, threads); });
    fmt::print("{:<40} {:>12} {:>12} {:>10.1f}\n", fmt::format("pbze -b 1m -t {}", threads), all.size(),
               packed.size(), double(all.size()) / 1e6 / t);
  }
  return 0;
}
