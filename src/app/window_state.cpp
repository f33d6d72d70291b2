/*
 * Reads and writes the main window's geometry as a small JSON file and carries out the page's
 * requests to relaunch, open help or settings and find the home folder. A save formats the four
 * numbers and replaces the file; a load reads the text and accepts it only if parse_window_state
 * finds a complete record in range. Relaunching works out what to start from the executable's
 * path, hands it to start_open and only then asks the application to exit.
 */
#include "app/window_state.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include "common/file_read.h"
#include "common/path.h"
#include "common/text.h"
#include "platform/home_dir.h"
#include "platform/tool_path.h"
#include "services/cancel.h"
#include "services/durable.h"
#include "services/process.h"

namespace tessary::app {

namespace {

constexpr std::string_view kStateFolder = "Library/Application Support/com.pellund.tessary";
constexpr std::string_view kNoHome = "Could not determine home directory";

std::string state_path_below(std::string_view base) {
  return paths::join(paths::join(base, kStateFolder), "window_state.json");
}

// Narrows without wrapping: -1 passes, while 2147483648, one above the maximum, gives none.
std::optional<std::int32_t> as_i32(const Json& v) {
  auto n = json::as_i64(v);
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*n);
}

// The order is width, height, x, y, the same as in the array form. One unusable value rejects the
// whole record, so no partly filled state gets out.
std::optional<WindowState> from_fields(const Json& w, const Json& h, const Json& x, const Json& y) {
  auto width = json::as_u32(w);
  auto height = json::as_u32(h);
  auto left = as_i32(x);
  auto top = as_i32(y);
  if (!width || !height || !left || !top) return std::nullopt;
  return WindowState{*width, *height, *left, *top};
}

}  // namespace

// Success means only that the child was started; its exit status is dropped.
Status start_open(std::vector<std::string> args) {
  auto pid = spawn_child(Command(platform::tool_path(platform::Tool::Open), std::move(args)), -1,
                         STDOUT_FILENO, STDERR_FILENO, ProcessGroup::Inherit);
  if (!pid) return fail_text(os_error_text(pid.error()));
  // The detached thread waits for the child so that it does not remain a zombie, and retries when
  // a signal interrupts the wait. It captures the pid by value because this function has returned
  // by then.
  std::thread([p = *pid] {
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// Only this function falls back to /tmp; loading and saving look up the home folder themselves and
// stop without one.
std::string get_window_state_path() {
  return state_path_below(platform::find_home_dir().value_or("/tmp"));
}

std::optional<WindowState> parse_window_state(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  bool duplicate = false;
  std::set<std::string> seen;
  // The parser would quietly keep one of two equal keys, so the callback records them. Depth 1 is
  // the outermost object: {"x":1,"x":2} is rejected, but a repeat inside a nested value is not
  // noticed. Returning true keeps the parsed value.
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (duplicate) return std::nullopt;
  if (value.is_array()) {
    // For example, [1200, 800, 0, 25] is width 1200, height 800, x 0 and y 25.
    if (value.size() != 4) return std::nullopt;
    return from_fields(value[0], value[1], value[2], value[3]);
  }
  if (!value.is_object()) return std::nullopt;
  // Checked first because indexing a non-const object with a missing key would insert a null.
  for (const char* key : {"width", "height", "x", "y"})
    if (!value.contains(key)) return std::nullopt;
  return from_fields(value["width"], value["height"], value["x"], value["y"]);
}

std::string format_window_state(const WindowState& s) {
  // Doubled braces are how fmt writes a literal brace.
  return fmt::format("{{\n  \"width\": {},\n  \"height\": {},\n  \"x\": {},\n  \"y\": {}\n}}", s.width,
                     s.height, s.x, s.y);
}

Json window_state_json(const std::optional<WindowState>& state) {
  if (!state) return nullptr;
  Json out = Json::object();
  out["width"] = state->width;
  out["height"] = state->height;
  out["x"] = state->x;
  out["y"] = state->y;
  return out;
}

std::optional<WindowState> get_window_state() {
  auto home = platform::find_home_dir();
  if (!home) return std::nullopt;
  auto text = files::read_all(state_path_below(*home));
  if (!text) return std::nullopt;
  return parse_window_state(*text);
}

Status save_window_state(std::uint32_t width, std::uint32_t height, std::int32_t x, std::int32_t y) {
  auto home = platform::find_home_dir();
  if (!home) return fail_text(std::string(kNoHome));
  std::string path = state_path_below(*home);
  std::string folder = *paths::parent(path);
  std::error_code ignored;
  // The error is not looked at here; if the folder is still missing, the write below fails and
  // reports it.
  std::filesystem::create_directories(folder, ignored);
  return backup::atomic_write(path, format_window_state({width, height, x, y}));
}

Status show_help_window(AppHandle& app) {
  return app.show_help_window();
}

// Climbs three levels: /Applications/Tessary.app/Contents/MacOS/tessary gives MacOS, then
// Contents, then Tessary.app, which is returned. /usr/local/bin/tessary climbs to /usr, which has
// no extension, so the executable's own path is returned.
Result<std::string> restart_target(std::string_view exe) {
  std::string bundle(exe);
  for (int i = 0; i < 3; ++i) {
    auto up = paths::parent(bundle);
    if (!up || up->empty())
      return fail_text(fmt::format("Cannot determine .app bundle from executable path: {}", exe));
    bundle = *up;
  }
  auto name = paths::file_name(bundle).value_or("");
  auto dot = name.rfind('.');
  // The dot must not come first, so a folder named just ".app" does not count as a bundle.
  if (dot != std::string::npos && dot > 0) {
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "app") return bundle;
  }
  return std::string(exe);
}

Status restart_app(AppHandle& app) {
  if (restore::ACTIVE_DISK_OPERATION.load()) return fail_text("Another operation is still running");
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail_text(os_error_text(ec.value()));
  std::string target = TRY(restart_target(exe.string()));
  TRY_VOID(start_open({"-n", target}));
  // Reached only once the new instance's start has succeeded; on an earlier error this instance
  // keeps running.
  app.exit(0);
  return {};
}

Status open_privacy_settings() {
#if defined(__APPLE__)
  return start_open({"x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"});
#else
  return {};
#endif
}

Result<std::string> get_home_dir() {
  auto home = platform::find_home_dir();
  if (!home) return fail_text(std::string(kNoHome));
  return text::lossy_utf8(*home);
}

}  // namespace tessary::app
