// The profile store: every BackupConfig and the active profile's id, kept in ~/.tessary/config.json,
// and the profile commands. Each operation loads the file afresh and, when it changes something,
// writes it whole with atomic_write after all its checks have passed, so a failure leaves the file as
// it was. An older single-profile file is migrated and written back by the first load. Synchronous;
// readers on other threads see the old or the new file whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "store/backup_config.h"

namespace tessary {

struct ProfileStore {
  uint32_t version = 1;
  std::string active_profile_id = "standard";
  std::vector<BackupConfig> profiles{BackupConfig::defaults()};

  // version, active_profile_id, profiles (each with its 22 keys).
  [[nodiscard]] Json to_json() const;
  // The file's whole text: pretty, no final line break.
  [[nodiscard]] std::string to_file_text() const;
};

struct ProfileSummary {
  std::string id;
  std::string name;
  bool active = false;

  [[nodiscard]] Json to_json() const;
  bool operator==(const ProfileSummary&) const = default;
};

// Which tools of the Homebrew and App Store inventories this machine has.
struct InventoryTools {
  bool homebrew = true;
  bool mas = true;
};
using InventoryToolProbe = InventoryTools (*)();

// The inventory library installs its tool lookups here wherever it is linked; without a probe the default
// record's values hold. Not thread-safe against loads; meant to be set before main and by tests.
void set_inventory_tool_probe(InventoryToolProbe probe);

// The store used while no configuration file exists: the default store, with each inventory on only when
// the probe finds its tool, so that a first backup does not fail on a tool the user never had.
[[nodiscard]] ProfileStore first_run_store();

// {home}/.tessary/config.json, or .tessary/config.json when no home folder is known.
[[nodiscard]] std::string get_config_path();

// The store from the file (the default store when there is none), with every invariant checked.
[[nodiscard]] Result<ProfileStore> load_profile_store();
[[nodiscard]] Status save_profile_store(const ProfileStore& store);

// Fills an empty id and a blank name, then checks id, name and throttle rate.
[[nodiscard]] Status normalize_profile(BackupConfig& profile);
// 1 to 80 characters after trimming white space.
[[nodiscard]] Status validate_profile_name(std::string_view name);

// "profil-{nanoseconds since the epoch}-{pid}".
[[nodiscard]] std::string profile_id_base();
// base, or base followed by "-2", "-3", ... when a stored profile already has it.
[[nodiscard]] std::string unique_profile_id(const ProfileStore& store, std::string_view base);

// The profile commands.
[[nodiscard]] Result<std::vector<ProfileSummary>> list_profiles();
[[nodiscard]] Result<BackupConfig> select_profile(std::string_view profile_id);
// Appends the new profile; the active profile stays as it is.
[[nodiscard]] Result<BackupConfig> create_profile(std::string_view name, bool copy_current);
[[nodiscard]] Status rename_profile(std::string_view profile_id, std::string_view name);
[[nodiscard]] Status delete_profile(std::string_view profile_id);
[[nodiscard]] Result<BackupConfig> load_config();
[[nodiscard]] Status save_config(BackupConfig config);

}  // namespace tessary
