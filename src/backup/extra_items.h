// The items a backup holds besides its sources, added after the source loop in this order: the software
// inventories captured at the start of the run ("homebrew-packages", "mas-apps", "vscode-extensions",
// each written to the inventory folder and archived as one file), the Homebrew download cache and the
// Safari settings (a private copy of the frozen Safari paths made with the copy tool). Every item is
// archived anew by every run, recorded in the journal and added to the run's items.
//
// Threads: the backup run's worker thread. On disk: the inventory texts, "Brewfile", the items' archives
// and journal lines; the Safari copy lives in a private temporary folder removed on every path.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "services/window.h"
#include "store/metadata.h"

namespace tessary::backup {

// The inventory texts captured at the start of a run; none for one that was not captured.
struct InventoryTexts {
  std::optional<std::string> homebrew;
  std::optional<std::string> mas;
  std::optional<std::string> vscode;
};

// The frozen path of a path of the run's freeze list.
using FrozenLookup = std::function<Result<std::string>(std::string_view)>;

struct ExtraItemsRun {
  WindowHandle window;
  std::string target;
  std::string data_dir;
  std::string inventory_dir;
  InventoryTexts inventories;
  bool homebrew_cache = false;                     // the option
  std::optional<std::string> homebrew_cache_path;  // the cache folder found, if any
  bool safari = false;                             // the option
  std::vector<std::string> safari_paths;           // the Safari paths found
  FrozenLookup frozen;
};

// The verified archive of the one file path (whose own name is name) at archive.
[[nodiscard]] Status create_file_archive(const std::string& path, std::string_view name,
                                         const std::string& archive);

// Adds the inventory items, the Homebrew cache and the Safari settings to items, in that order.
[[nodiscard]] Status add_extra_items(const ExtraItemsRun& run, std::vector<BackupItem>& items);

}  // namespace tessary::backup
