// The fixed configuration the desktop shell starts with: identity, the one window, the pages' content
// security policy, the embedded assets, the updater's settings and the capability that says which plugin
// operations the main window's page may call, on which paths and URLs. Built once before the event loop;
// only the capability's list of paths picked in a dialog grows while the program runs (main thread).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tessary::app {

inline constexpr std::string_view kProductName = "Tessary";
inline constexpr std::string_view kVersion = "1.3.2";
inline constexpr std::string_view kIdentifier = "com.pellund.tessary";
inline constexpr std::string_view kPackageName = "tessary";
inline constexpr std::string_view kPackageDescription = "Tessary - Inventar, Backup und Restore für macOS";
inline constexpr std::string_view kPackageAuthors = "Pellund";

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Tessary";
  std::uint32_t width = 1020;
  std::uint32_t height = 720;
  std::uint32_t min_width = 960;
  std::uint32_t min_height = 660;
  bool centred = true;
  bool resizable = true;
};

// One embedded file: its request path ("/index.html") and its Brotli-compressed bytes.
struct Asset {
  std::string_view key;
  std::span<const unsigned char> compressed;
  std::size_t decoded_size = 0;
};

struct AssetTable {
  std::span<const Asset> assets;
  // "'sha256-<base64>'" of each decoded script asset.
  std::span<const std::string_view> script_hashes;

  [[nodiscard]] const Asset* find(std::string_view key) const;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // the release feed, https: only
  std::string public_key;              // base64 of the two-line key file; empty: nothing is installed
};

// The custom scheme the pages are served from: tessary://localhost/<asset>.
inline constexpr std::string_view kScheme = "tessary";
inline constexpr std::string_view kOrigin = "tessary://localhost";

// The policy sent with every page, its script sources extended by the script hashes.
[[nodiscard]] std::string content_security_policy(std::span<const std::string_view> script_hashes);

// True for a URL of one of our own pages.
[[nodiscard]] bool is_local_url(std::string_view url);

// One plugin operation call as the capability sees it.
struct PluginRequest {
  std::string_view plugin;     // "dialog", "fs", "opener", "window", ...
  std::string_view operation;  // "save", "writeTextFile", "openUrl", "setTitle", ...
  const Json& args;
  std::string_view window_label;
  bool local_page = false;
};

// Which plugin operations the main window's local page may call. The file-system scope is only the paths
// the user picked in the save dialog this run; the opener takes mailto:, tel:, http: and https: URLs and
// reveals paths below the home folder or picked in a dialog.
class Capability {
 public:
  explicit Capability(std::string home_dir);

  // Ok, or the refusal's text.
  [[nodiscard]] Status check(const PluginRequest& request) const;

  // A path the user picked in a dialog: the save dialog's path may be written, every picked path revealed.
  void allow_saved_path(std::string path);
  void allow_picked_path(std::string path);

  [[nodiscard]] static bool operation_allowed(std::string_view plugin, std::string_view operation);

 private:
  [[nodiscard]] Status check_scope(const PluginRequest& request) const;
  std::string home_;
  std::set<std::string> saved_;
  std::set<std::string> picked_;
};

struct AppContext {
  WindowConfig window;
  AssetTable assets;
  std::string csp;
  UpdaterSettings updater;
};

// The context for the given embedded assets. The updater's key is a setting; the shipped one is empty.
[[nodiscard]] AppContext build_context(AssetTable assets);

}  // namespace tessary::app
