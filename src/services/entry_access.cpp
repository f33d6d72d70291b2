/*
 * Builds the texts for failed reads of source entries and reads an entry's ACL, passing a failed
 * read's text through work_progress on its way to the caller.
 */
#include "services/entry_access.h"

#include <fmt/format.h>

#include "common/c_path.h"
#include "common/text.h"
#include "platform/acl.h"
#include "services/cancel.h"
#include "services/protected_access.h"
#include "services/work_progress.h"

namespace tessary::backup {

namespace {

using text::shown;

}  // namespace

Result<std::string> read_acl(const std::string& path) {
  if (auto ok = check_c_path(path); !ok) return fail_text(shown(path) + ": " + ok.error().text);
  auto r = protected_access::retry([&] { return platform::read_acl_text(path); });
  if (!r) {
    // A cancel is not a failure of this entry, so its text names neither path nor step.
    std::string text = r.error().is_cancelled()
                           ? std::string(kVorgangAbgebrochen)
                           : access_error(path, "Zugriffsrechte (ACL) lesen", r.error().io);
    return work_progress::report_result(Result<std::string>(std::unexpected(std::move(text))));
  }
  return text::lossy_utf8(*r);
}

std::string access_error(std::string_view path, std::string_view step, const IoError& error) {
  std::string out = fmt::format("{}: {}: {}.", shown(path), step, error.text);
  // The text so far is a complete sentence with its period, so the hint starts with a space and
  // the system error stays in front.
  if (error.permission_denied())
    out +=
        " Zugriff durch macOS verweigert. Festplattenvollzugriff und Dateirechte für Tessary prüfen; nach "
        "einer "
        "Berechtigungsänderung die App neu starten. Die Datei wurde nicht übersprungen.";
  return out;
}

// Unlike access_error, this adds no step, closing period or permission hint.
std::string path_error(std::string_view path, const IoError& error) {
  return shown(path) + ": " + error.text;
}

EntryReadError fail(std::string_view path, std::string_view error) {
  return EntryReadError(shown(path) + ": " + std::string(error));
}

EntryReadError fail(std::string_view path, const IoError& error) {
  return fail(path, error.text);
}

}  // namespace tessary::backup
