// Runs a check as an unprivileged user: in a forked child that drops to uid/gid 65534 with no
// supplementary groups, so permission refusals are real even when the tests run as root. The child
// gets the parent's memory as a copy; what it changes stays in the child. Paths it uses must be
// reachable for uid 65534 (a TempDir is 0700 until a test opens it up with chmod).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace tessary::testing {

inline constexpr unsigned kNobody = 65534;

// The text fn returned in the child; none (with a test failure added) when the child could not drop its
// privileges, threw, or died.
[[nodiscard]] std::optional<std::string> as_nobody(const std::function<std::string()>& fn);

// "ok", or the error text of r: a result as a text that can cross from the child to the parent.
template <typename T>
[[nodiscard]] std::string outcome(const std::expected<T, std::string>& r) {
  return r ? std::string("ok") : r.error();
}

}  // namespace tessary::testing
