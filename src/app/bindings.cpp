// The production binding: every command name's slot filled with the real implementation, and the
// dispatch entry point that the shell and the test bridge call.
#include <type_traits>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "archive/verify.h"
#include "store/catalogue.h"
#include "store/license_data.h"
#include "store/profiles.h"
#include "store/resume_journal.h"

namespace tessary::app {
namespace {

template <typename T>
Json value_json(const T& v) {
  if constexpr (requires { v.to_json(); }) {
    return v.to_json();
  } else if constexpr (requires { to_json(v); }) {
    return to_json(v);
  } else {
    return Json(v);
  }
}

template <typename T>
Json value_json(const std::vector<T>& list) {
  Json out = Json::array();
  for (const T& v : list) out.push_back(value_json(v));
  return out;
}

template <typename T>
Json value_json(const std::optional<T>& v) {
  return v ? value_json(*v) : Json(nullptr);
}

// A command's result as its answer: the value's JSON, null for an empty value, or the error text.
template <typename T>
Answer answer_of(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return value_json(*r);
  }
}

Commands make_production() {
  Commands c;
  c.list_profiles = [] { return answer_of(list_profiles()); };
  c.select_profile = [](std::string id) { return answer_of(select_profile(id)); };
  c.create_profile = [](std::string name, bool copy) { return answer_of(create_profile(name, copy)); };
  c.rename_profile = [](std::string id, std::string name) { return answer_of(rename_profile(id, name)); };
  c.delete_profile = [](std::string id) { return answer_of(delete_profile(id)); };
  c.load_config = [] { return answer_of(load_config()); };
  c.save_config = [](BackupConfig config) { return answer_of(save_config(std::move(config))); };

  c.list_backups = [](std::string target) { return answer_of(list_backups(target)); };
  c.list_backup_files = [](std::string target, std::string ts, std::string profile) {
    return answer_of(list_backup_files(target, ts, profile));
  };
  c.delete_backup = [](std::string target, std::string ts, std::string profile) {
    return answer_of(delete_backup(target, ts, profile));
  };
  c.apply_retention_policy = [](std::string target, std::optional<uint64_t> keep, std::optional<uint32_t> age,
                                std::string profile) {
    return answer_of(apply_retention_policy(target, keep, age, profile));
  };
  c.list_resumable_backups = [](std::string target, std::string profile) {
    return answer_of(list_resumable_backups(target, profile));
  };
  c.discard_resumable_backup = [](std::string target, std::string ts, std::string profile) {
    return answer_of(discard_resumable_backup(target, ts, profile));
  };
  c.save_license_data = [](std::string target, std::string ts, std::vector<AppLicenseEntry> data,
                           std::string profile) { return answer_of(save_license_data(target, ts, data, profile)); };
  c.load_license_data = [](std::string target, std::string ts, std::string profile) {
    return answer_of(load_license_data(target, ts, profile));
  };

  c.verify_backup = [](WindowHandle window, std::string target, std::string ts, std::string profile) {
    return answer_of(verify_backup_impl(window, target, ts, profile));
  };
  c.verify_backup_parallel = [](WindowHandle window, std::string target, std::string ts, std::string profile) {
    return answer_of(verify_backup_parallel_impl(window, target, ts, profile));
  };
  return c;
}

}  // namespace

const Commands& production_commands() {
  static const Commands commands = make_production();
  return commands;
}

bool dispatch(Call call) { return dispatch_with(production_commands(), production_pool(), std::move(call)); }

}  // namespace tessary::app
