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

// Limits of a child that runs a check which might hang or take all memory on broken input.
struct ChildLimits {
  bool nobody = false;           // drop to uid/gid 65534 first
  unsigned alarm_seconds = 120;  // generous; the alarm's signal ends the child, which fails the check
  // Address space the child may take beyond what it has at the start (not applied in sanitizer builds,
  // whose shadow memory is address space too).
  unsigned long long address_space_headroom = 256ull << 20;
};

// Runs fn in a forked child under limits; its text, or none (with a test failure added) when the child
// could not drop its privileges, threw, died (an alarm, an allocation over the limit) or failed.
[[nodiscard]] std::optional<std::string> in_bounded_child(const std::function<std::string()>& fn,
                                                          const ChildLimits& limits);

// "ok", or the error text of r: a result as a text that can cross from the child to the parent.
template <typename T>
[[nodiscard]] std::string outcome(const std::expected<T, std::string>& r) {
  return r ? std::string("ok") : r.error();
}

}  // namespace tessary::testing
