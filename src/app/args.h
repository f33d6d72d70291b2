// Reading one command's arguments from the page's JSON object by their camel-case keys. Each read
// either yields the value or the argument error of the call: "invalid args `{key}` for command
// `{command}`: {reason}". Callers read in the command's order and stop at the first error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "store/backup_config.h"
#include "store/license_data.h"

namespace tessary::app {

class ArgReader {
 public:
  ArgReader(std::string_view command, const Json& args) : command_(command), args_(args) {}

  [[nodiscard]] Result<std::string> text(std::string_view key) const;
  [[nodiscard]] Result<bool> boolean(std::string_view key) const;
  [[nodiscard]] Result<uint32_t> u32(std::string_view key) const;
  [[nodiscard]] Result<int32_t> i32(std::string_view key) const;
  [[nodiscard]] Result<uint64_t> u64(std::string_view key) const;
  [[nodiscard]] Result<std::vector<std::string>> texts(std::string_view key) const;
  [[nodiscard]] Result<BackupConfig> config(std::string_view key) const;
  [[nodiscard]] Result<std::vector<AppLicenseEntry>> licenses(std::string_view key) const;

  // Absent or null gives none; any other value is read as the required kind.
  [[nodiscard]] Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view key) const;
  [[nodiscard]] Result<std::optional<uint32_t>> optional_u32(std::string_view key) const;
  [[nodiscard]] Result<std::optional<uint64_t>> optional_u64(std::string_view key) const;

  // The argument error for key with the given reason.
  [[nodiscard]] std::string error(std::string_view key, std::string_view reason) const;

 private:
  // The value under key, or the missing-key error.
  [[nodiscard]] Result<const Json*> required(std::string_view key) const;
  [[nodiscard]] bool present(std::string_view key) const;

  std::string command_;
  const Json& args_;
};

// A short description of a JSON value for the reason of an argument error ("a string \"x\"", "null").
[[nodiscard]] std::string describe_json(const Json& value);

}  // namespace tessary::app
