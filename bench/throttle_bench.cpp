// Accuracy of the throughput throttle: a cached file on the throttled device is read through a
// ThrottledReader for a few seconds at 10, 80 and 500 MB/s; the counter "ratio" is the achieved rate
// divided by the configured one (1.0 is exact; the bucket starts empty, so no burst inflates it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/mounts.h"
#include "services/throttle.h"

namespace {

constexpr size_t kFileSize = 64 << 20;
constexpr auto kRunFor = std::chrono::seconds(3);

struct BenchFile {
  std::string path;
  ~BenchFile() { unlink(path.c_str()); }
};

std::string make_file() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessary-throttle-bench-XXXXXX";
  int fd = mkstemp(path.data());
  std::vector<char> block(1 << 20, 'x');
  for (size_t done = 0; done < kFileSize; done += block.size())
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
  close(fd);
  return path;
}

void BM_ThrottledRead(benchmark::State& state) {
  const auto mb_per_s = static_cast<uint32_t>(state.range(0));
  static const BenchFile holder{make_file()};
  const std::string& file = holder.path;
  const auto mount = tessary::platform::mount_id_of(file);
  if (!mount) {
    state.SkipWithError(mount.error().text.c_str());
    return;
  }
  double ratio = 0;
  for (auto _ : state) {
    auto guard = tessary::throttle::activate_mount(*mount, mb_per_s, false);
    if (!guard) {
      state.SkipWithError(guard.error().c_str());
      return;
    }
    tessary::throttle::ThrottledReader reader(
        tessary::platform::UniqueFd(open(file.c_str(), O_RDONLY | O_CLOEXEC)),
        tessary::throttle::limiter_for(file));
    std::vector<char> buf(1 << 20);
    uint64_t bytes = 0;
    auto begin = std::chrono::steady_clock::now();
    auto end = begin + kRunFor;
    // Reopened at end of file, so the reads keep coming from the page cache.
    while (std::chrono::steady_clock::now() < end) {
      auto n = reader.read(buf);
      if (!n) {
        state.SkipWithError(n.error().text.c_str());
        return;
      }
      if (*n == 0) {
        reader = tessary::throttle::ThrottledReader(
            tessary::platform::UniqueFd(open(file.c_str(), O_RDONLY | O_CLOEXEC)),
            tessary::throttle::limiter_for(file));
        continue;
      }
      bytes += *n;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ratio = static_cast<double>(bytes) / secs / (mb_per_s * 1e6);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
  }
  state.counters["ratio"] = ratio;
}
BENCHMARK(BM_ThrottledRead)
    ->Arg(10)
    ->Arg(80)
    ->Arg(500)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
