// The checks a backup passes before it reads any file's contents: the selected sources themselves
// (usable absolute paths, each once, present, readable at the top, not special files, not overlapping
// the target), the overlap of one source with the target, and a readability walk over every entry of
// the frozen trees (status, open, one byte, extended attributes, ACL). The first and the last collect
// every problem before they answer. Runs on the calling thread, which alone reports to its work
// progress and keeps the problem lines; the walk lets four helper threads probe ahead of it. Reads the
// cancel flags; writes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/home_dir.h"

namespace tessary::backup {

using platform::expand_home;

[[nodiscard]] Status validate_selected_sources(const std::vector<std::string>& selections,
                                               const std::string& target, const std::string& home);

// Fails with "Backup-Ziel und Quelldaten dürfen nicht ineinander liegen" when the target lies in the
// source, or the source in the target's "tessary" folder. A source that is a link is the link itself.
[[nodiscard]] Status validate_source_target(const std::string& source, const std::string& target);

// The problem lines name each entry below shown_as[i], the user's own path of sources[i] (sources[i]
// itself when shown_as is shorter).
[[nodiscard]] Status validate_source_access(const std::vector<std::string>& sources, const std::string& home,
                                            const std::vector<std::string>& shown_as = {});

// The problem line of the entry rel in folder dir (named entry in the text), or none when it is readable.
[[nodiscard]] std::optional<std::string> probe_entry_access(int dir, const std::string& rel,
                                                            const std::string& entry, bool is_root);

}  // namespace tessary::backup
