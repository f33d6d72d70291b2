// Stored-backup verification: a backup of eight 128 MiB archives (in the page cache after the first run)
// verified sequentially and in parallel batches of four. BM_Speedup times both in each iteration; its
// counter "speedup" is sequential time over parallel time (target: at least 3 on 4 cores).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "archive/verify.h"
#include "common/sha256.h"
#include "platform/home_dir.h"
#include "services/window.h"
#include "store/metadata.h"

namespace {

// Eight archives make two full batches of four, and at 128 MiB each one pass covers 1 GiB.
constexpr int kArchives = 8;
constexpr size_t kArchiveSize = size_t{128} << 20;
// Names the backup's folder, fills the timestamp in its metadata and is what each verify call asks
// for, so the three must stay the same text.
constexpr const char* kStamp = "20260101-120000";

// Drops every event, so the measured time holds no cost of delivering progress to a window.
class NullWindow final : public tessary::EventSink {
 public:
  void emit(std::string_view, const tessary::Json&) override {}
};

// A home with the default profile and a target holding one backup; removed at exit.
struct BenchBackup {
  std::string base;
  std::string target;
  // Optional because its path is known only once mkdtemp has run, and so that the destructor can
  // end it before the tree is deleted.
  std::optional<tessary::platform::ScopedHomeDir> home;
  uint64_t bytes = 0;

  BenchBackup() {
    const char* tmp = std::getenv("TMPDIR");
    base = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessary-verify-bench-XXXXXX";
    // mkdtemp replaces the X's inside base itself, so every path derived from base has to be built
    // after this line.
    if (!mkdtemp(base.data())) std::abort();
    std::filesystem::create_directories(base + "/home");
    home.emplace(base + "/home");
    target = base + "/target";
    const std::string dir = target + "/tessary/data/" + kStamp;
    std::filesystem::create_directories(dir);
    tessary::BackupMetadata m;
    m.profile_id = "standard";
    m.profile_name = "Standard";
    m.timestamp = kStamp;
    m.hash_algorithm = "sha256";
    for (int i = 0; i < kArchives; ++i) {
      // One letter fills each archive, 'a' for the first up to 'h' for the eighth, so no two share
      // a digest.
      std::string content(kArchiveSize, static_cast<char>('a' + i));
      const std::string name = fmt::format("a{}.aarset", i);
      // The unnamed stream dies at the end of the statement, which flushes and closes the archive
      // before anything reads it.
      std::ofstream(dir + "/" + name, std::ios::binary) << content;
      m.items.push_back(
          {fmt::format("~/dir{}", i), name, tessary::sha256_hex(content), content.size(), content.size()});
      bytes += content.size();
    }
    std::ofstream(dir + "/metadata.json") << tessary::metadata_pretty(m);
  }
  ~BenchBackup() {
    home.reset();
    std::filesystem::remove_all(base);
  }
};

// Built on the first call and shared by all three benchmarks, so the 1 GiB is written once per
// process.
BenchBackup& backup() {
  static BenchBackup b;
  return b;
}

using VerifyFn = tessary::Result<tessary::VerifyResult> (*)(const tessary::WindowHandle&, std::string_view,
                                                            std::string_view, std::string_view);

// False means the state is already marked as skipped, and the caller must leave its timing loop at
// once.
bool verify_once(benchmark::State& state, VerifyFn fn) {
  static const tessary::WindowHandle window = std::make_shared<NullWindow>();
  auto r = fn(window, backup().target, kStamp, "standard");
  // A run can fail with an error or with a result that reports no success; either one ends the
  // benchmark with its text.
  if (!r || !r->success) {
    state.SkipWithError(r ? r->message.c_str() : r.error().c_str());
    return false;
  }
  return true;
}

void BM_Sequential(benchmark::State& state) {
  backup();  // made before the timing starts
  for (auto _ : state)
    if (!verify_once(state, &tessary::verify_backup_impl)) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * backup().bytes));
}

void BM_Parallel(benchmark::State& state) {
  backup();
  for (auto _ : state)
    if (!verify_once(state, &tessary::verify_backup_parallel_impl)) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * backup().bytes));
}

void BM_Speedup(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  backup();
  Clock::duration sequential{}, parallel{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!verify_once(state, &tessary::verify_backup_impl)) return;
    auto t1 = Clock::now();
    if (!verify_once(state, &tessary::verify_backup_parallel_impl)) return;
    sequential += t1 - t0;
    parallel += Clock::now() - t1;
  }
  // A ratio of the summed times, not a mean of per-iteration ratios: 20 s sequential against 6.25
  // s parallel gives 3.2.
  state.counters["speedup"] =
      std::chrono::duration<double>(sequential) / std::chrono::duration<double>(parallel);
}

// Wall time is reported because the main thread's CPU time would leave out work done on other
// threads.
BENCHMARK(BM_Sequential)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Parallel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Speedup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
