/*
 * Finds the home folder from the override, then HOME, then the password entry of the real user id;
 * g_mutex guards the override, which ScopedHomeDir swaps in and out.
 */
#include "platform/home_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/path.h"

namespace tessary::platform {

namespace {

std::mutex g_mutex;
std::optional<std::string> g_home_override;

}  // namespace

std::optional<std::string> find_home_dir() {
  {
    std::lock_guard lock(g_mutex);
    if (g_home_override) return g_home_override;
  }
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it states no limit. The entry's strings live in this buffer, so the
  // result is copied out before it goes.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

std::string home_dir() {
  return find_home_dir().value_or("/");
}

std::string expand_home(std::string_view text, std::string_view home) {
  if (text == "~") return std::string(home);
  if (text.starts_with("~/")) return paths::join(home, text.substr(2));
  return std::string(text);
}

// Each object keeps the value it replaced, so nested ones must end in reverse order; an empty
// previous_ brings back the normal lookup.
ScopedHomeDir::ScopedHomeDir(std::string path) {
  std::lock_guard lock(g_mutex);
  previous_ = std::move(g_home_override);
  g_home_override = std::move(path);
}

ScopedHomeDir::~ScopedHomeDir() {
  std::lock_guard lock(g_mutex);
  g_home_override = std::move(previous_);
}

}  // namespace tessary::platform
