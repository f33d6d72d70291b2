/*
 * Decides whether a plugin call from the page may go ahead and puts together the shell's start
 * configuration. A call passes three gates in order: its window and page, a fixed table of
 * operation names, then rules on its path or URL arguments. The path rules read two sets that the
 * allow_ methods fill, so a dialog's path has to be recorded before the page asks to write or
 * reveal it. Paths are normalised both when stored and when asked about, because a saved path is
 * matched by its exact text.
 */
#include "app/context.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "common/path.h"

#ifndef TESSARY_UPDATE_ENDPOINT
#define TESSARY_UPDATE_ENDPOINT ""
#endif
#ifndef TESSARY_UPDATE_PUBKEY
#define TESSARY_UPDATE_PUBKEY ""
#endif

namespace tessary::app {

namespace {

struct PluginOps {
  std::string_view plugin;
  std::span<const std::string_view> operations;
};

constexpr std::array<std::string_view, 3> kApp = {"getVersion", "getName", "getIdentifier"};
constexpr std::array<std::string_view, 5> kDialog = {"open", "save", "message", "ask", "confirm"};
// Only what the page does with files: saving the log where the user chose.
constexpr std::array<std::string_view, 1> kFs = {"writeTextFile"};
constexpr std::array<std::string_view, 3> kNotification = {"isPermissionGranted", "requestPermission",
                                                           "send"};
constexpr std::array<std::string_view, 2> kOpener = {"openUrl", "revealItemInDir"};
// Both names pass the table, but check_scope then refuses each shell call, so their listing only
// changes the refusal's text.
constexpr std::array<std::string_view, 2> kShell = {"execute", "open"};
constexpr std::array<std::string_view, 13> kStore = {"load",    "reload", "get",   "set",  "has",
                                                     "delete",  "clear",  "reset", "keys", "values",
                                                     "entries", "length", "save"};
constexpr std::array<std::string_view, 4> kUpdater = {"check", "download", "install", "downloadAndInstall"};
// The queries, the maximisation toggle and the title setter; no size, position or other property.
constexpr std::array<std::string_view, 19> kWindow = {
    "title",         "theme",       "innerSize",      "outerSize",   "innerPosition",
    "outerPosition", "scaleFactor", "isFocused",      "isMaximized", "isMinimized",
    "isFullscreen",  "isVisible",   "isResizable",    "isDecorated", "isClosable",
    "isAlwaysOnTop", "isEnabled",   "toggleMaximize", "setTitle"};

// A plugin without a row here is refused whatever the operation. The size must follow the rows:
// one left unfilled would hold an empty name and no operations.
constexpr std::array<PluginOps, 9> kAllowed = {{
    {"app", kApp},
    {"dialog", kDialog},
    {"fs", kFs},
    {"notification", kNotification},
    {"opener", kOpener},
    {"shell", kShell},
    {"store", kStore},
    {"updater", kUpdater},
    {"window", kWindow},
}};

constexpr std::array<std::string_view, 4> kOpenerSchemes = {"mailto", "tel", "http", "https"};

std::optional<std::string> url_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    // The cast keeps bytes above 127 from becoming negative, which std::isalpha must not be given.
    unsigned char c = static_cast<unsigned char>(url[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

// An absolute path without "." or ".." components, normalised; none otherwise.
std::optional<std::string> plain_absolute(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& p = value.get_ref<const std::string&>();
  if (!paths::is_absolute(p)) return std::nullopt;
  // Tested before normalising, so a path with ".." is turned down whatever normalize would make of
  // it.
  for (const auto& c : paths::components(p))
    if (c.kind == paths::ComponentKind::ParentDir || c.kind == paths::ComponentKind::CurDir)
      return std::nullopt;
  return paths::normalize(p);
}

const Json& arg(const Json& args, const char* key) {
  // Static because the function returns a reference. A missing key and args that are no object
  // both read as null, which the callers' type checks refuse.
  static const Json kNull;
  if (!args.is_object()) return kNull;
  auto it = args.find(key);
  return it == args.end() ? kNull : *it;
}

}  // namespace

const Asset* AssetTable::find(std::string_view key) const {
  for (const auto& a : assets)
    if (a.key == key) return &a;
  return nullptr;
}

std::string content_security_policy(std::span<const std::string_view> script_hashes) {
  std::string scripts = "'self'";
  for (auto h : script_hashes) scripts += fmt::format(" {}", h);
  return fmt::format(
      "default-src 'self'; script-src {}; style-src 'self' 'unsafe-inline'; img-src 'self' {}: data:; "
      "connect-src 'none'; object-src 'none'; base-uri 'none'; frame-src 'none'",
      scripts, kScheme);
}

bool is_local_url(std::string_view url) {
  return url.size() > kOrigin.size() && url.starts_with(kOrigin) && url[kOrigin.size()] == '/';
}

Capability::Capability(std::string home_dir) : home_(paths::normalize(home_dir)) {}

bool Capability::operation_allowed(std::string_view plugin, std::string_view operation) {
  for (const auto& p : kAllowed)
    if (p.plugin == plugin) return std::ranges::find(p.operations, operation) != p.operations.end();
  return false;
}

void Capability::allow_saved_path(std::string path) {
  path = paths::normalize(path);
  picked_.insert(path);
  saved_.insert(std::move(path));
}

void Capability::allow_picked_path(std::string path) {
  picked_.insert(paths::normalize(path));
}

Status Capability::check(const PluginRequest& r) const {
  if (r.window_label != "main" || !r.local_page)
    return fail_text(fmt::format("{}.{} not allowed in this window", r.plugin, r.operation));
  if (!operation_allowed(r.plugin, r.operation))
    return fail_text(fmt::format("{}.{} not allowed", r.plugin, r.operation));
  // Must come last: check_scope lets through an operation it has no rule for.
  return check_scope(r);
}

Status Capability::check_scope(const PluginRequest& r) const {
  if (r.plugin == "fs") {
    auto path = plain_absolute(arg(r.args, "path"));
    // An exact match, so choosing a file does not open its folder or neighbours.
    if (!path || !saved_.contains(*path))
      return fail_text("path not allowed: only a file chosen in the save dialog may be written");
    return {};
  }
  if (r.plugin == "shell") return fail_text("shell scope allows no program");
  if (r.plugin == "opener" && r.operation == "openUrl") {
    const Json& url = arg(r.args, "url");
    auto scheme = url.is_string() ? url_scheme(url.get_ref<const std::string&>()) : std::nullopt;
    if (!scheme || std::ranges::find(kOpenerSchemes, *scheme) == kOpenerSchemes.end())
      return fail_text("url not allowed: only mailto:, tel:, http: and https: may be opened");
    return {};
  }
  if (r.plugin == "opener" && r.operation == "revealItemInDir") {
    auto path = plain_absolute(arg(r.args, "path"));
    // A home of "/" would cover each absolute path, so it does not count. Picked paths are matched
    // as prefixes, so a picked folder also covers what lies below it.
    bool ok = path && ((!home_.empty() && home_ != "/" && paths::starts_with(*path, home_)) ||
                       std::ranges::any_of(
                           picked_, [&](const std::string& p) { return paths::starts_with(*path, p); }));
    if (!ok) return fail_text("path not allowed: only the home folder and picked paths may be revealed");
    return {};
  }
  return {};
}

AppContext build_context(AssetTable assets) {
  AppContext ctx;
  // Only spans are copied, so the arrays behind the table must outlive the context; csp is an
  // owned string.
  ctx.assets = assets;
  ctx.csp = content_security_policy(assets.script_hashes);
  if (std::string_view endpoint = TESSARY_UPDATE_ENDPOINT; !endpoint.empty())
    ctx.updater.endpoints.emplace_back(endpoint);
  ctx.updater.public_key = TESSARY_UPDATE_PUBKEY;
  return ctx;
}

}  // namespace tessary::app
