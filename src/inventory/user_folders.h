// The home folders of the machine's users, for the dialog that adds another account's folder to a
// backup. Reads only.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"

namespace tessary {

struct UserFolder {
  std::string name;
  std::string path;
  bool readable = false;
  bool is_current_user = false;

  [[nodiscard]] Json to_json() const;  // keys name, path, readable, is_current_user
  bool operator==(const UserFolder&) const = default;
};

// The folders of the users root (links followed; "Shared", "Guest" and dot names left out), the
// current user's first, then by name in byte order. Never fails.
[[nodiscard]] std::vector<UserFolder> list_user_folders();

}  // namespace tessary
