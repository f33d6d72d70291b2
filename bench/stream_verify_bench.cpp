// Stream verifier benchmark: verify() over generated raw archive streams held in memory, one of many
// small files (each with an extended attribute) and one of a few large files; reports MB/s and entries/s.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/native_stream.h"
#include "common/sha256.h"
#include "platform/aa_header.h"

namespace {

namespace aa = tessary::platform::aa;
using tessary::ManifestEntry;

// Holds a reference to the stream, which must outlive the reader. At the end it returns 0 bytes,
// and pos_ never passes the size, so the subtraction cannot wrap.
class MemReader final : public tessary::Reader {
 public:
  explicit MemReader(const std::string& data) : data_(data) {}
  tessary::IoResult<size_t> read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::string& data_;
  size_t pos_ = 0;
};

struct Fixture {
  std::string stream;
  std::vector<ManifestEntry> manifest;
};

// Appends one entry to the stream and its matching record to the manifest, so both keep the same
// order. An empty rel is the root, stored as "src", the name that run passes to verify.
void add(Fixture& f, const std::string& rel, char typ, const std::string& data, bool xattr) {
  aa::Header h;
  std::string pat = rel.empty() ? "src" : "src/" + rel;
  (void)h.append_string(aa::key("PAT"), pat);
  (void)h.append_uint(aa::key("TYP"), uint64_t(typ));
  (void)h.append_uint(aa::key("MOD"), 0644);
  (void)h.append_uint(aa::key("FLG"), 0);
  (void)h.append_timespec(aa::key("MTM"), {1700000000, 1});
  std::string xat;
  if (xattr) {
    std::string name = "user.tag", value = "blue";
    // The length counts its own four bytes, the name, a zero byte and the value: 4 + 8 + 1 + 4 =
    // 17. It is stored low byte first, as 17, 0, 0, 0.
    uint32_t r = uint32_t(4 + name.size() + 1 + value.size());
    for (int i = 0; i < 4; ++i) xat += char(r >> (8 * i));
    xat += name + '\0' + value;
  }
  // The header announces the blob sizes in the order in which the bytes follow it below: file data
  // first, then attributes.
  if (typ == 'F') (void)h.append_blob(aa::key("DAT"), data.size());
  if (!xat.empty()) (void)h.append_blob(aa::key("XAT"), xat.size());
  auto enc = h.encoded();
  f.stream.append(enc.begin(), enc.end());
  f.stream += data;
  f.stream += xat;
  ManifestEntry m;
  m.p = rel;
  m.kind = typ == 'D' ? "dir" : "file";
  m.mode = (typ == 'D' ? 0040000 : 0100000) | 0644;
  m.m = 1700000000;
  m.mn = 1;
  m.ino = f.manifest.size() + 1;
  if (typ == 'F') {
    m.s = data.size();
    m.hash = tessary::sha256_hex(data);
  }
  // The manifest holds the digest of the attribute's value, while the stream carries the value
  // itself.
  if (xattr) m.xattrs["user.tag"] = tessary::sha256_hex("blue");
  f.manifest.push_back(std::move(m));
}

const Fixture& small_files() {
  static const Fixture f = [] {
    Fixture f;
    add(f, "", 'D', "", false);
    std::string data(1024, 'x');
    // File 1234 becomes d1/f1234, so each of the 100 folders gets 1000 files. The folder entries
    // follow after all the files.
    for (int i = 0; i < 100000; ++i) add(f, fmt::format("d{}/f{}", i / 1000, i), 'F', data, true);
    for (int d = 0; d < 100; ++d) add(f, fmt::format("d{}", d), 'D', "", false);
    return f;
  }();
  return f;
}

const Fixture& large_files() {
  static const Fixture f = [] {
    Fixture f;
    add(f, "", 'D', "", false);
    // Four files of 64 MiB each, so hashing the data outweighs the handling of entries.
    for (int i = 0; i < 4; ++i)
      add(f, fmt::format("big{}", i), 'F', std::string(64 << 20, char('a' + i)), false);
    return f;
  }();
  return f;
}

void run(benchmark::State& state, const Fixture& f) {
  for (auto _ : state) {
    // The reader cannot rewind, so each pass needs a new one.
    MemReader in(f.stream);
    auto r = tessary::native_stream::verify(in, "src", f.manifest);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  // The byte rate covers the whole stream, headers and attributes included, not just file data.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.stream.size()));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(f.manifest.size()));
}

void BM_VerifySmallFiles(benchmark::State& state) {
  run(state, small_files());
}
void BM_VerifyLargeFiles(benchmark::State& state) {
  run(state, large_files());
}

BENCHMARK(BM_VerifySmallFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyLargeFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
