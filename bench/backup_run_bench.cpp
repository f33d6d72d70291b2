// One whole backup run in this process, as the create_backup command makes it: `backup_run_bench TARGET
// SOURCE...`. The first call writes a profile for TARGET (its own mount point as the target volume; no
// inventories, no application settings) into $HOME/.tessary/config.json; later calls reuse it, so a
// second call is the incremental re-run. Prints the backup's timestamp and its new and reused bytes.
// bench/backup_run_bench.sh times it beside restic and tar | zstd -T0 plus sha256sum.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "store/profiles.h"

namespace {

class Discard final : public tessary::EventSink {
 public:
  void emit(std::string_view, const tessary::Json&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tessary;
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 3) {
    std::fprintf(stderr, "usage: backup_run_bench TARGET SOURCE...\n");
    return 2;
  }
  const std::string target = argv[1];
  const std::vector<std::string> sources(argv + 2, argv + argc);
  auto config = load_config();
  if (!config || config->target_volume != target) {
    ProfileStore store;
    BackupConfig& c = store.profiles.front();
    c.target_volume = target;
    c.directories = sources;
    c.backup_homebrew = c.backup_mas = c.backup_vscode_settings = false;
    c.backup_chatgpt_settings = c.backup_codex_settings = false;
    if (auto ok = save_profile_store(store); !ok)
      return std::fprintf(stderr, "config: %s\n", ok.error().c_str()), 1;
  }
  auto r = backup::create_backup_impl(target, sources, std::make_shared<Discard>(), true, std::nullopt,
                                      "standard");
  if (!r) return std::fprintf(stderr, "backup: %s\n", r.error().c_str()), 1;
  fmt::print("backup {}: {} new bytes, {} reused bytes\n", r->timestamp, r->new_archive_size_bytes,
             r->reused_archive_size_bytes);
  return 0;
}
