// Scanner and file digest throughput. BM_ScanTree scans a tree of 100,000 small files (built once, warm
// cache; the target is under 10 s a scan). BM_HashFile digests a 256 MiB file through hash_file, beside
// BM_Sha256Memory, the library's own speed on the same amount of data held in memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_digest.h"
#include "archive/scanner.h"
#include "common/sha256.h"

namespace {

using namespace tessary;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr size_t kLargeFile = size_t{256} << 20;

// The name is fixed on the first call, so the builders and the cleanup in main agree on the
// folder. An unset or empty TMPDIR falls back to /tmp.
std::string bench_root() {
  const char* tmp = std::getenv("TMPDIR");
  static const std::string root =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/tessary-scan-bench-" + std::to_string(::getpid());
  return root;
}

void write_bytes(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  size_t done = 0;
  // write may take fewer bytes than it was given, so the loop goes on from where the last call
  // stopped.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

const std::string& tree() {
  static const std::string path = [] {
    std::string root = bench_root() + "/tree";
    std::filesystem::create_directories(root);
    std::string content(200, 'c');
    for (int d = 0; d < kFolders; ++d) {
      std::string folder = root + "/d" + std::to_string(d);
      ::mkdir(folder.c_str(), 0755);
      for (int f = 0; f < kFilesPerFolder; ++f) write_bytes(folder + "/f" + std::to_string(f), content);
    }
    return root;
  }();
  return path;
}

const std::string& large_file() {
  static const std::string path = [] {
    std::filesystem::create_directories(bench_root());
    std::string p = bench_root() + "/large";
    std::string data(kLargeFile, '\0');
    // The product is taken before the shift, and the cast keeps its low eight bits. Index 0 gives
    // 0 and index 1 gives 187, so the content varies yet is the same in each run.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
    write_bytes(p, data);
    return p;
  }();
  return path;
}

void BM_ScanTree(benchmark::State& state) {
  const std::string& root = tree();
  (void)backup::scan_with_activity(root, [](const backup::ScanActivity&) {});  // warm the cache
  for (auto _ : state) {
    auto r = backup::scan_with_activity(root, [](const backup::ScanActivity&) {});
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  // Counts directories as well as files: 100,000 files, 100 folders and the root make 100,101
  // items per scan.
  state.SetItemsProcessed(state.iterations() * (kFolders * kFilesPerFolder + kFolders + 1));
}
BENCHMARK(BM_ScanTree)->Unit(benchmark::kMillisecond)->Iterations(3);

// The file is built and hashed once before the timed loop, so neither its creation nor a first
// cold read is measured.
void BM_HashFile(benchmark::State& state) {
  const std::string& path = large_file();
  (void)hash_file(path);
  for (auto _ : state) {
    auto r = hash_file(path);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeFile));
}
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond);

void BM_Sha256Memory(benchmark::State& state) {
  std::vector<char> data(kLargeFile, 'm');
  for (auto _ : state) {
    Sha256 sha;
    // Feeds the data in 1 MiB steps, 256 updates per pass. The fixed step length relies on
    // kLargeFile being a multiple of 1 MiB; any other size would make the last update read past
    // the buffer.
    for (size_t off = 0; off < data.size(); off += size_t{1} << 20)
      sha.update(data.data() + off, size_t{1} << 20);
    benchmark::DoNotOptimize(sha.finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeFile));
}
BENCHMARK(BM_Sha256Memory)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out in place of BENCHMARK_MAIN so that the generated files can be removed after the last
// benchmark. The error code overload keeps a failed removal from throwing, and a folder that was
// never created is no error.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(bench_root(), ec);
  return 0;
}
