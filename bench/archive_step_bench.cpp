// The archive step of one source as the backup run takes it: the pre-flight scan, then a new verified
// archive (build with stream proof, rescan, publish), then the reuse of that archive for the unchanged
// source (hard link or copy, stream check, rescan). Prints each stage's time and the peak memory.
// Usage: archive_step_bench TREE OUTPUT_FOLDER (on the volume the archives go to)
// bench/archive_step_bench.sh runs it on a generated tree beside tar | zstd -T0 plus sha256sum.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "archive/scanner.h"
#include "backup/archive_step.h"
#include "common/path.h"
#include "services/work_progress.h"
#include "timing.h"

namespace {

using namespace tessary;
using bench::Clock;
using bench::max_rss_mib;
using bench::seconds_since;

int failed(const char* stage, const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", stage, error.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: archive_step_bench TREE OUTPUT_FOLDER\n");
    return 2;
  }
  const std::string tree = paths::normalize(argv[1]);
  const std::string out = argv[2];
  const std::string root = paths::file_name(tree).value_or("tree");
  auto session = work_progress::Session::with_sink([](const std::string&, bool) {});

  auto t0 = Clock::now();
  auto manifest = backup::snapshot_with_phase(tree, "Quelldateien lesen und prüfen");
  if (!manifest) return failed("scan", manifest.error().message);
  const double scan_s = seconds_since(t0);

  const std::string first = out + "/first.aarset";
  auto t1 = Clock::now();
  if (auto r = backup::create_verified_archive_from_snapshot(tree, first, *manifest); !r)
    return failed("new", r.error());
  const double new_s = seconds_since(t1);

  const std::string second = out + "/second.aarset";
  auto t2 = Clock::now();
  auto copied = backup::reuse_archive(first, second);
  if (!copied) return failed("reuse", copied.error());
  if (auto r = backup::verify_archive_source(second, root, *manifest); !r)
    return failed("reuse check", r.error());
  if (auto r = backup::ensure_unchanged(tree, *manifest); !r) return failed("rescan", r.error());
  const double reuse_s = seconds_since(t2);

  struct stat st {};
  ::stat(first.c_str(), &st);
  uint64_t bytes = 0;
  for (const auto& e : *manifest) bytes += e.s;
  fmt::print("tree: {} entries, {:.1f} MB of file data; archive {} bytes\n", manifest->size(),
             static_cast<double>(bytes) / 1e6, st.st_size);
  fmt::print("pre-flight scan: {:.3f} s\n", scan_s);
  fmt::print("new archive (build, proof, rescan, publish): {:.3f} s\n", new_s);
  fmt::print("scan + new archive: {:.3f} s\n", scan_s + new_s);
  fmt::print("reuse ({}, stream check, rescan): {:.3f} s\n", *copied ? "copy" : "hard link", reuse_s);
  fmt::print("peak memory: {:.1f} MiB (largest child {:.1f} MiB)\n", max_rss_mib(RUSAGE_SELF),
             max_rss_mib(RUSAGE_CHILDREN));
  return 0;
}
