/*
 * Brings a path's file flags to a wanted value and succeeds only when they read back as exactly
 * that value.
 */
#include "services/archive_flags.h"

#include <fmt/format.h>

#include "common/c_path.h"
#include "common/text.h"
#include "platform/file_flags.h"

namespace tessary::archive_flags {

Status set(const std::string& path, std::uint32_t wanted) {
  if (auto ok = check_c_path(path); !ok) return fail_text(ok.error().text);
  auto current = platform::read_flags(path);
  if (!current) return fail_text(current.error().text);
  if (*current == wanted) return {};
  const std::string shown = text::lossy_utf8(path);
  // The mask applies to the bits that differ, not to the whole value. From 0x80002 to 0x80000 the
  // difference is 0x2, which may be set; from 0 to 0x80000 it is 0x80000, which is refused.
  if ((*current ^ wanted) & ~kSettableMask)
    return fail_text(fmt::format(
        "{}: macOS-Systemflags wurden nicht wiederhergestellt (erwartet 0x{:08x}, vorhanden 0x{:08x})", shown,
        wanted, *current));
  if (auto r = platform::write_flags(path, wanted); !r)
    return fail_text(
        fmt::format("{}: Dateiflags 0x{:08x} wiederherstellen: {}", shown, wanted, r.error().text));
  auto after = platform::read_flags(path);
  if (!after) return fail_text(after.error().text);
  if (*after != wanted)
    return fail_text(fmt::format(
        "{}: Dateiflags stimmen nach Wiederherstellung nicht überein (erwartet 0x{:08x}, vorhanden 0x{:08x})",
        shown, wanted, *after));
  return {};
}

}  // namespace tessary::archive_flags
