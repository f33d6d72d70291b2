// One verified part-container build of a tree, as the backup engine makes it: the scan that gives the
// manifest (every file's SHA-256), then segmented::create. Prints the times, the throughput, the peak
// memory of this process and of the largest child (the archive tool), and the container's parts.
// Usage: container_bench TREE OUTPUT_FOLDER [--disk] [--log]
//   --disk: parts through the temporary folder; --log: the build's log lines with their times.
// bench/container_bench.sh runs it on a generated tree beside tar | zstd -T0 plus sha256sum.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "archive/ram_parts.h"
#include "archive/scanner.h"
#include "archive/segmented.h"
#include "archive/segmented_writer.h"
#include "common/path.h"
#include "platform/fd.h"
#include "services/work_progress.h"
#include "timing.h"

namespace {

using namespace tessary;
using bench::Clock;
using bench::max_rss_mib;
using bench::seconds_since;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: container_bench TREE OUTPUT_FOLDER [--disk] [--log]\n");
    return 2;
  }
  const std::string tree = paths::normalize(argv[1]);
  const std::string out = argv[2];
  std::optional<ram_parts::ScopedReadyOverride> disk;
  bool log = false;
  for (int i = 3; i < argc; ++i) {
    if (std::string(argv[i]) == "--disk") disk.emplace(false);
    if (std::string(argv[i]) == "--log") log = true;
  }
  const auto start = Clock::now();
  auto session = work_progress::Session::with_sink([&](const std::string& line, bool logged) {
    if (log && logged) fmt::print("{:8.3f} {}\n", seconds_since(start), line);
  });
  const std::string destination = out + "/tree.aarset";

  auto t0 = Clock::now();
  auto manifest = backup::scan_with_activity(tree, [](const backup::ScanActivity&) {});
  if (!manifest) {
    std::fprintf(stderr, "scan: %s\n", manifest.error().message.c_str());
    return 1;
  }
  const double scan_s = seconds_since(t0);
  uint64_t bytes = 0;
  for (const auto& e : manifest.value()) bytes += e.s;

  auto t1 = Clock::now();
  auto built = segmented::create(tree, destination, paths::file_name(tree).value_or(""), *manifest);
  const double build_s = seconds_since(t1);
  if (!built) {
    std::fprintf(stderr, "build: %s\n", built.error().c_str());
    return 1;
  }

  platform::UniqueFd fd(::open(destination.c_str(), O_RDONLY | O_CLOEXEC));
  auto index = segmented::index(fd.get());
  if (!index) {
    std::fprintf(stderr, "index: %s\n", index.error().text.c_str());
    return 1;
  }
  struct stat st {};
  ::fstat(fd.get(), &st);
  const double mb = static_cast<double>(bytes) / 1e6;
  fmt::print("mode: {}\n", disk ? "disk" : (ram_parts::ready() ? "memory" : "disk (memory not ready)"));
  fmt::print(
      "tree: {} entries, {:.1f} MB of file data; raw stream {} bytes in {} parts; container {} bytes\n",
      manifest->size(), mb, index->raw_bytes, index->parts.size(), st.st_size);
  fmt::print("scan: {:.3f} s ({:.1f} MB/s)\n", scan_s, mb / scan_s);
  fmt::print("build: {:.3f} s ({:.1f} MB/s)\n", build_s, mb / build_s);
  fmt::print("total: {:.3f} s\n", scan_s + build_s);
  fmt::print("peak memory: {:.1f} MiB (largest child {:.1f} MiB)\n", max_rss_mib(RUSAGE_SELF),
             max_rss_mib(RUSAGE_CHILDREN));
  return 0;
}
