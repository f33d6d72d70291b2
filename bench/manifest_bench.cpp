// Saving, loading and matching a manifest of 1,000,000 entries: wall time per operation, and the process's
// peak resident memory during it (VmHWM, reset before each operation) compared with the records' own size.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/manifests.h"

namespace {

using tessary::DigestText;
using tessary::ManifestEntry;

constexpr size_t kEntries = 1'000'000;

// Builds 1000 folders of 1000 files each; entry 2500, for example, lies in "Kunde 2". The values
// depend on the index alone, so each benchmark works on equal records.
std::vector<ManifestEntry> make_entries() {
  std::vector<ManifestEntry> out;
  out.reserve(kEntries);
  for (size_t i = 0; i < kEntries; ++i) {
    ManifestEntry e;
    e.p = "Projekte/Kunde " + std::to_string(i / 1000) + "/Unterlagen/Datei-" + std::to_string(i) + ".pdf";
    e.s = i * 37;
    e.kind = "file";
    // One hex digit repeated 64 times, chosen by the index: entry 26 gets 64 times "a". This is
    // the form that heap_size counts as held in place.
    e.hash = std::string(64, "0123456789abcdef"[i % 16]);
    e.mode = 0100644;
    e.uid = 501;
    e.gid = 20;
    e.m = 1700000000 + static_cast<int64_t>(i);
    e.mn = static_cast<int64_t>(i % 1000000000);
    e.c = e.m;
    e.cn = e.mn;
    e.dev = 16777230;
    e.ino = 9000000 + i;
    // Every tenth entry, 100,000 in all, carries an extended attribute, so the rare fields take
    // part in the measured size.
    if (i % 10 == 0) e.xattrs["com.apple.quarantine"] = std::string(64, 'e');
    out.push_back(std::move(e));
  }
  return out;
}

// Assumes the libstdc++ string, which keeps up to 15 characters inside the object. A longer one
// owns a block of its capacity plus the terminator: capacity 40 counts as 41 bytes.
size_t heap_size(const std::string& s) {
  return s.capacity() > 15 ? s.capacity() + 1 : 0;
}

// A digest's 64 lower-case hex digits are held in place; any other text as a string.
size_t heap_size(const DigestText& d) {
  const std::string text = d.str();
  const bool packed = text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
  return packed ? 0 : heap_size(text);
}

// What the records occupy: the vector's slots and every heap block they own.
size_t records_size(const std::vector<ManifestEntry>& entries) {
  // Counts capacity, not size, since reserved but unused slots take memory too.
  size_t total = entries.capacity() * sizeof(ManifestEntry);
  for (const auto& e : entries) {
    total += heap_size(e.p) + heap_size(e.kind) + heap_size(e.hash);
    // The rare fields hold a block of their own when set.
    if (!e.acl.empty()) total += sizeof(std::string) + heap_size(e.acl.get());
    if (e.link) total += sizeof(std::vector<uint8_t>) + e.link->capacity();
    if (!e.xattrs.empty()) total += sizeof(e.xattrs.get());
    for (const auto& [k, v] : e.xattrs) total += 32 + 2 * sizeof(std::string) + heap_size(k) + heap_size(v);
  }
  return total;
}

// Returns the number after the key, which must include the colon. For "VmHWM:   2048 kB", stol
// skips the blanks, reads 2048 and stops at the unit. The result is -1 if no line starts with the
// key.
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

// The peak restarts at the memory resident now, not at zero. Free heap pages are therefore handed
// back first; otherwise leftovers of an earlier pass would count towards the next one.
void reset_peak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The process id keeps parallel runs apart. The benchmarks in this process share the one folder,
// and each removes it at its end.
std::string work_dir() {
  std::string dir = std::filesystem::temp_directory_path() / ("manifest-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// The entries stay in memory while they are saved, so the peak includes them. The part of
// peak_per_records above 1 is roughly what saving and the rest of the process add.
void BM_SaveManifest(benchmark::State& state) {
  auto entries = make_entries();
  double records = static_cast<double>(records_size(entries));
  std::string dir = work_dir();
  double peak = 0;
  for (auto _ : state) {
    reset_peak();
    auto ok = tessary::save_manifest(dir, "docs.aarset", entries);
    if (!ok) state.SkipWithError(ok.error().c_str());
    // The kernel reports kilobytes, hence the factor 1024. Each pass overwrites the value, so the
    // counter shows the last one.
    peak = static_cast<double>(status_kb("VmHWM:")) * 1024;
  }
  state.counters["records_MiB"] = records / (1 << 20);
  state.counters["peak_MiB"] = peak / (1 << 20);
  state.counters["peak_per_records"] = peak / records;
  state.counters["file_MiB"] =
      static_cast<double>(std::filesystem::file_size(dir + "/manifests/docs.aarset.json")) / (1 << 20);
  std::filesystem::remove_all(dir);
}

void BM_LoadManifest(benchmark::State& state) {
  std::string dir = work_dir();
  double records = 0;
  {
    // This scope frees the generated entries before the first load. If they lived on, the peak
    // would hold two sets of records.
    auto entries = make_entries();
    records = static_cast<double>(records_size(entries));
    if (!tessary::save_manifest(dir, "docs.aarset", entries)) state.SkipWithError("save failed");
  }
  double peak = 0;
  size_t count = 0;
  for (auto _ : state) {
    reset_peak();
    auto loaded = tessary::load_manifest(dir, "docs.aarset");
    peak = static_cast<double>(status_kb("VmHWM:")) * 1024;
    if (!loaded)
      state.SkipWithError("load failed");
    else
      count = loaded->size();
    // Freeing a million records is kept out of the load time, yet must happen before the next
    // reset_peak, which could not otherwise return their memory.
    state.PauseTiming();
    loaded.reset();
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(count);
  state.counters["records_MiB"] = records / (1 << 20);
  state.counters["peak_MiB"] = peak / (1 << 20);
  state.counters["peak_per_records"] = peak / records;
  std::filesystem::remove_all(dir);
}

// An unchanged re-run's comparison of its scan with the stored manifest, one record at a time.
void BM_MatchManifest(benchmark::State& state) {
  std::string dir = work_dir();
  auto entries = make_entries();
  if (!tessary::save_manifest(dir, "docs.aarset", entries)) state.SkipWithError("save failed");
  // Compares whole records. The entries are the very ones just saved, so a mismatch is reported as
  // an error.
  auto same = [](ManifestEntry& record, const ManifestEntry& entry) { return record == entry; };
  for (auto _ : state)
    if (!tessary::manifest_matches(dir, "docs.aarset", entries, same)) state.SkipWithError("no match");
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_SaveManifest)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadManifest)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchManifest)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
