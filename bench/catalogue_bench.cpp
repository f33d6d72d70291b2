// list_backups on a target with 500 backups of 12 archives each, half of them with a valid receipt,
// beside its floor: reading and parsing every metadata.json once. list_backups runs on the main
// thread, so it must stay well under a second; the ratio to the floor shows what the listing adds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/path.h"
#include "store/catalogue.h"
#include "store/verification_state.h"

namespace {

using namespace tessary;

constexpr int kBackups = 500;
constexpr int kArchives = 12;

void write(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A short write counts as a failure and ends the program, so a half-built target is never
  // measured.
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

// Gives each index its own folder name: 20 hours to a day, 10 days to a month, so 200 names per
// month. Index 499 becomes 20240305-190000. BM_LoadEveryMetadataOnce rebuilds the paths from the
// same indexes, so the mapping must stay free of duplicates.
std::string timestamp(int i) {
  return fmt::format("2024{:02}{:02}-{:02}0000", 1 + i / 200, 1 + (i / 20) % 10, i % 20);
}

struct Target {
  std::string path;
  Target() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X characters in place, which is why it gets the string's own
    // writable buffer.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/catalogue-bench-XXXXXX";
    if (!::mkdtemp(templ.data())) std::abort();
    path = templ;
    for (int b = 0; b < kBackups; ++b) {
      BackupMetadata m;
      m.profile_id = "standard";
      m.profile_name = "Standard";
      m.timestamp = timestamp(b);
      m.hash_algorithm = "sha256";
      const std::string dir = path + "/tessary/data/" + m.timestamp;
      std::filesystem::create_directories(dir);
      for (int a = 0; a < kArchives; ++a) {
        const std::string archive = fmt::format("source-{}-{}.aarset", a, std::string(64, 'c'));
        m.items.push_back(
            {fmt::format("~/Folder {}", a), archive, std::string(64, 'd'), 1000u + a, 5000u + a});
        m.total_source_size_bytes += 5000u + a;
        // One byte on disk is enough here, although the metadata records sizes from 1000 bytes up.
        write(paths::join(dir, archive), "x");
      }
      m.start_time = "01.03.2024 14:05:09";
      m.end_time = "01.03.2024 15:05:09";
      m.duration_seconds = 3600;
      m.incremental_stats_version = 1;
      write(dir + "/metadata.json", metadata_pretty(m));
      // Even indexes get a receipt, 250 of the 500; BM_ListBackups checks for that number, so the
      // two conditions must change together.
      if (b % 2 == 0) {
        auto before = verification_state::begin(dir, m);
        if (!before || !verification_state::record_success(dir, m, *before)) std::abort();
      }
    }
  }
  ~Target() { std::filesystem::remove_all(path); }
};

// Built on the first call, which both benchmarks make before their timed loop, then shared. Its
// destructor removes the folder at normal program exit.
Target& target() {
  static Target t;
  return t;
}

void BM_ListBackups(benchmark::State& state) {
  const std::string& t = target().path;
  for (auto _ : state) {
    auto list = list_backups(t);
    // An incomplete listing, or one with the wrong number of verified backups, would give a
    // meaningless time, so either stops the program.
    if (!list || list->size() != kBackups) std::abort();
    const auto verified =
        std::count_if(list->begin(), list->end(), [](const auto& i) { return i.hash_verified; });
    if (verified != kBackups / 2) std::abort();
    benchmark::DoNotOptimize(list);
  }
  state.counters["backups"] = kBackups;
}
BENCHMARK(BM_ListBackups)->Unit(benchmark::kMillisecond)->MinTime(2);

// The floor leaves out finding the folders: the paths are computed from the index, so the
// directory is not read.
void BM_LoadEveryMetadataOnce(benchmark::State& state) {
  const std::string& t = target().path;
  for (auto _ : state) {
    for (int b = 0; b < kBackups; ++b) {
      auto m = load_backup_metadata(t + "/tessary/data/" + timestamp(b) + "/metadata.json");
      if (!m) std::abort();
      benchmark::DoNotOptimize(m);
    }
  }
}
BENCHMARK(BM_LoadEveryMetadataOnce)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
