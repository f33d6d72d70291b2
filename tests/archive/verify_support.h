// A stored backup for the verification tests: archives with real contents and digests below a profile
// root on a test target, a home folder with the default profile, and a window that can act when it
// sees a given log line (to change the backup or cancel while a verification runs).
#pragma once

#include <dirent.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/sha256.h"
#include "platform/home_dir.h"
#include "services/cancel.h"
#include "services/window.h"
#include "store/metadata.h"
#include "support/backup_tree.h"
#include "support/temp_dir.h"

namespace tessary::testing {

inline constexpr const char* kStamp = "20260101-120000";

// Records every event; on the first "backup-log" line equal to a key, runs that key's action on the
// emitting thread before the verification goes on.
class HookedWindow final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload});
      if (event == "backup-log" && payload.is_string()) {
        auto it = hooks_.find(payload.get<std::string>());
        if (it != hooks_.end()) action = std::exchange(it->second, nullptr);
      }
    }
    if (action) action();
  }
  void on_log(const std::string& line, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    hooks_[line] = std::move(action);
  }
  std::vector<std::string> logs() const { return of("backup-log"); }
  // The "backup-progress" payloads as compact JSON.
  std::vector<std::string> progress() const { return of("backup-progress"); }

 private:
  std::vector<std::string> of(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [event, payload] : events_)
      if (event == name) out.push_back(payload.is_string() ? payload.get<std::string>() : payload.dump());
    return out;
  }
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  std::map<std::string, std::function<void()>> hooks_;
};

// The default profile (no config file) in a fresh home, a target and one backup on it.
class StoredBackup {
 public:
  StoredBackup() {
    BACKUP_CANCELLED = false;
    VERIFY_CANCELLED = false;
  }

  // Writes archives with these contents (a0.aarset, a1.aarset, ...) and their metadata.json.
  BackupMetadata write(const std::vector<std::string>& contents) {
    BackupMetadata m = backup_record(kStamp, "standard", static_cast<int>(contents.size()));
    m.total_source_size_bytes = 0;
    for (size_t i = 0; i < contents.size(); ++i) {
      m.items[i].hash = sha256_hex(contents[i]);
      m.items[i].archive_size_bytes = contents[i].size();
    }
    write_backup(root(), m);
    for (size_t i = 0; i < contents.size(); ++i) write_file(archive(m.items[i].archive), contents[i]);
    metadata = m;
    return m;
  }
  void rewrite_metadata() { write_file(dir() + "/metadata.json", metadata_pretty(metadata)); }

  [[nodiscard]] std::string target_path() const { return target.path(); }
  [[nodiscard]] std::string root() const { return target.path() + "/tessary"; }
  [[nodiscard]] std::string dir() const { return root() + "/data/" + kStamp; }
  [[nodiscard]] std::string archive(const std::string& name) const { return dir() + "/" + name; }
  [[nodiscard]] std::string receipt() const { return dir() + "/.verification.json"; }

  TempDir home;
  platform::ScopedHomeDir home_scope{home.path()};
  TempDir target;
  BackupMetadata metadata;
};

// The number of threads of this process.
inline size_t thread_count() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace tessary::testing
