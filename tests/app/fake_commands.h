// Commands whose every slot records the call (its name and the arguments it got, as JSON) and answers
// with the command's name, and a way to run one call through the dispatcher and wait for its answer.
#pragma once

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/blocking_pool.h"
#include "app/call.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "support/recording_sink.h"

namespace tessary::testing {

// Lets tests see what the dispatcher passes to a command without running the real one. The slots
// filled by recording_commands turn their arguments into JSON through the shown overloads, add a
// ReachedCall to one CallLog and answer with their own name. call_once sends a call with an
// Answers object as its receiver and blocks until the first answer. The log and the receiver each
// hold a mutex, since slots and answers may run on pool threads. The slots keep a reference to the
// log, so it must outlive the commands.
struct ReachedCall {
  std::string name;
  Json args;
};

class CallLog {
 public:
  void add(ReachedCall call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy, so the caller can walk it without the lock while slots go on adding.
  [[nodiscard]] std::vector<ReachedCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ReachedCall> calls_;
};

inline Json shown(const std::string& v) {
  return v;
}
inline Json shown(bool v) {
  return v;
}
inline Json shown(uint32_t v) {
  return v;
}
inline Json shown(int32_t v) {
  return v;
}
inline Json shown(uint64_t v) {
  return v;
}
inline Json shown(const app::Texts& v) {
  return v;
}
inline Json shown(const BackupConfig& v) {
  return v.to_json();
}
inline Json shown(const std::vector<AppLicenseEntry>& v) {
  return to_json(v);
}
// A handle has no lasting JSON form, so just its presence is recorded.
inline Json shown(const WindowHandle& v) {
  return v ? "window" : "no window";
}
inline Json shown(const std::shared_ptr<app::AppHandle>& v) {
  return v ? "app" : "no app";
}
// An absent value becomes null and so stays distinct from an empty text.
template <typename T>
Json shown(const std::optional<T>& v) {
  return v ? shown(*v) : Json(nullptr);
}

// The slot's signature gives A..., and each parameter type picks its shown overload. The overloads
// must stand above this template: for types such as bool or std::string a later one would not be
// found.
template <typename... A>
void record_into(std::function<app::Answer(A...)>& slot, std::string name, CallLog& log) {
  slot = [name, &log](A... a) -> app::Answer {
    // Starting from an array makes a slot without parameters record [] instead of null; the fold
    // then pushes in parameter order.
    Json args = Json::array();
    (args.push_back(shown(a)), ...);
    log.add({name, args});
    return Json(name);
  };
}

// clang-format off
#define TESSARY_SEAM_SLOTS(X) \
  X(list_profiles) \
  X(select_profile) \
  X(create_profile) \
  X(rename_profile) \
  X(delete_profile) \
  X(load_config) \
  X(save_config) \
  X(check_homebrew) \
  X(check_mas) \
  X(get_mas_apps) \
  X(get_brew_packages) \
  X(get_vscode_extensions) \
  X(get_manual_apps) \
  X(get_manual_apps_from_backup) \
  X(get_app_settings_sources) \
  X(list_user_folders) \
  X(get_home_dir) \
  X(check_read_permission) \
  X(check_full_disk_access) \
  X(get_external_volumes) \
  X(detect_backup_volume) \
  X(dry_run_backup) \
  X(list_backups) \
  X(list_backup_files) \
  X(delete_backup) \
  X(apply_retention_policy) \
  X(list_resumable_backups) \
  X(discard_resumable_backup) \
  X(save_license_data) \
  X(load_license_data) \
  X(create_backup) \
  X(restore_items) \
  X(test_restore_item) \
  X(quick_restore_essentials) \
  X(verify_backup) \
  X(verify_backup_parallel) \
  X(open_privacy_settings) \
  X(show_help_window) \
  X(restart_app) \
  X(get_window_state) \
  X(save_window_state)
// clang-format on

inline app::Commands recording_commands(CallLog& log) {
  app::Commands c;
// For list_profiles this gives record_into(c.list_profiles, "list_profiles", log), so the recorded
// name is the field's own.
#define TESSARY_RECORD(field) record_into(c.field, #field, log);
  TESSARY_SEAM_SLOTS(TESSARY_RECORD)
#undef TESSARY_RECORD
  return c;
}

class NoApp final : public app::AppHandle {
 public:
  std::expected<void, std::string> show_help_window() override { return {}; }
  // Does nothing, so a command that ends the application leaves the test process running.
  void exit(int) override {}
};

// One call's answers; more than one is a fault the tests look for.
struct Answers {
  std::mutex mutex;
  std::condition_variable added;
  std::vector<app::Answer> got;

  app::Responder responder() {
    return [this](app::Answer a) {
      {
        std::lock_guard lock(mutex);
        got.push_back(std::move(a));
      }
      added.notify_all();
    };
  }
  app::Answer wait() {
    std::unique_lock lock(mutex);
    // The predicate covers an answer that came before the wait began. There is no time limit: a
    // call that is never answered hangs the test.
    added.wait(lock, [this] { return !got.empty(); });
    return got.front();
  }
};

// The answer of one call; a name the dispatcher does not handle answers with the not-found text.
inline app::Answer call_once(const app::Commands& commands, app::BlockingPool& pool, std::string name,
                             Json args, WindowHandle window = nullptr) {
  Answers answers;
  app::Call call{name, std::move(args), std::move(window), std::make_shared<NoApp>(), answers.responder()};
  // name is copied into the call above, not moved, because the refusal text needs it here.
  if (!app::dispatch_with(commands, pool, std::move(call))) return std::unexpected(app::not_found_text(name));
  return answers.wait();
}

}  // namespace tessary::testing
