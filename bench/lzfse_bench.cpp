// LZFSE codec benchmark: `encode IN OUT`, `decode IN OUT`, and `speed FILE...` (encode and decode MB/s and
// the compressed size of each file, then the totals).
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/lzfse.h"

namespace {

using tessary::platform::lzfse::decode;
using tessary::platform::lzfse::Encoder;

bool read_all(const char* path, std::vector<uint8_t>& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), {});
  return true;
}

bool write_all(const char* path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  return bool(f);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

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
  std::fprintf(stderr, "usage: lzfse_bench encode IN OUT | decode IN OUT | speed FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  if (cmd == "encode" || cmd == "decode") {
    if (argc != 4) return usage();
    std::vector<uint8_t> in, out;
    if (!read_all(argv[2], in)) {
      std::fprintf(stderr, "cannot read %s\n", argv[2]);
      return 1;
    }
    if (cmd == "encode") {
      Encoder().encode(in, out);
    } else if (auto st = decode(in, out, SIZE_MAX); !st) {
      std::fprintf(stderr, "%s\n", st.error().c_str());
      return 1;
    }
    if (!write_all(argv[3], out)) {
      std::fprintf(stderr, "cannot write %s\n", argv[3]);
      return 1;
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
    double td = best_time([&] {
      back.clear();
      if (!decode(packed, back, in.size())) std::abort();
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
  return 0;
}
