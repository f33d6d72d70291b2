// The inventory texts of a backup as validated lists: App Store ids, VS Code extension ids and the
// Brewfile subset a restore accepts, plus the Brewfile writer for the entries handed to Homebrew
// Bundle. Every name that passes is later given to an outside tool, so nothing is guessed: a parser
// stops at the first line it refuses, with that line's error. Pure functions except read_inventory.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessary::restore {

// One accepted Brewfile line.
struct BrewEntry {
  std::string kind;  // brew, cask, tap, go, uv, npm, krew, cargo, winget, flatpak
  std::string name;
  std::map<std::string, std::string> options;  // only for the kinds that accept options

  bool operator==(const BrewEntry&) const = default;
};

// The text of file_name from a one-file inventory archive, extracted into a private temporary folder
// that is removed again; the file must be a regular file holding UTF-8.
[[nodiscard]] Result<std::string> read_inventory(const std::string& archive, std::string_view file_name);

// App Store ids of `mas list` output or Brewfile "mas" lines: ascending text order, no duplicates.
[[nodiscard]] Result<std::vector<std::string>> mas_ids(std::string_view text);

// VS Code extension ids "publisher.name", in input order, duplicates kept.
[[nodiscard]] Result<std::vector<std::string>> extension_ids(std::string_view text);

// The Brewfile's entries in line order; "mas" and "vscode" lines and comments are skipped.
[[nodiscard]] Result<std::vector<BrewEntry>> brew_entries(std::string_view text);

// s in single quotes, with backslashes doubled and single quotes escaped.
[[nodiscard]] std::string quote(std::string_view s);

// One Brewfile line per entry: "{kind} {quote(name)}[, {key}: {quote(value)}]...\n".
[[nodiscard]] std::string extension_brewfile(const std::vector<const BrewEntry*>& entries);

// The lines of text: a line ends at "\n", a "\r" before it is dropped, a last line without an end counts.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace tessary::restore
