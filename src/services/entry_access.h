// The texts of failed reads of source entries, and the ACL read that reports them. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tessary::backup {

// The error of one entry of a tree scan.
struct EntryReadError {
  std::string message;
  EntryReadError() = default;
  explicit EntryReadError(std::string text) : message(std::move(text)) {}
};

// The entry's ACL text (empty: none), read without following a link through the locked-screen retry.
// Failures ("Vorgang abgebrochen", or the access_error text for "Zugriffsrechte (ACL) lesen") are also
// reported as the thread's failed work step.
[[nodiscard]] Result<std::string> read_acl(const std::string& path);

// "{path}: {step}: {io error}." and, for a permission refusal, the Full Disk Access hint.
[[nodiscard]] std::string access_error(std::string_view path, std::string_view step, const IoError& error);

// "{path}: {error text}".
[[nodiscard]] std::string path_error(std::string_view path, const IoError& error);

// "{path}: {error}".
[[nodiscard]] EntryReadError fail(std::string_view path, std::string_view error);
[[nodiscard]] EntryReadError fail(std::string_view path, const IoError& error);

}  // namespace tessary::backup
