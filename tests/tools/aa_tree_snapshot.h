// A comparable picture of a folder tree as the archive tool must keep it: per relative path the type, mode,
// modification time (ns), size, content digest, link target, user xattrs, ACL text, BSD flags and which
// earlier path it shares its inode with.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "platform/acl.h"
#include "platform/file_flags.h"
#include "platform/link_copy.h"
#include "platform/xattr.h"
#include "support/temp_dir.h"

namespace tessary::testing {

// Equality covers every field. What does not apply to a type keeps its default, such as size and
// digest of a folder, and what could not be read gets a marker value instead of ending the walk.
struct EntryState {
  char type = '?';
  unsigned mode = 0;
  long long mtime_sec = 0;
  long mtime_nsec = 0;
  long long size = 0;
  std::string digest;
  std::string link;
  std::map<std::string, std::string> xattrs;
  std::string acl;
  unsigned flags = 0;
  // A path and not an inode number, because a copy has other inodes but must show the same
  // sharing. Empty for the first path of a group.
  std::string same_inode_as;
  bool operator==(const EntryState&) const = default;
};

// For test messages only: the digest is cut to 12 characters and xattrs appear as a count, so two
// unequal entries can print alike.
inline std::ostream& operator<<(std::ostream& os, const EntryState& e) {
  os << e.type << " mode=" << std::oct << e.mode << std::dec << " mtime=" << e.mtime_sec << "."
     << e.mtime_nsec << " size=" << e.size << " digest=" << e.digest.substr(0, 12) << " link=" << e.link
     << " acl=[" << e.acl << "] flags=" << e.flags << " inode_of=" << e.same_inode_as
     << " xattrs=" << e.xattrs.size();
  return os;
}

using TreeSnapshot = std::map<std::string, EntryState>;

// Records rel, then descends into it if it is a folder; the root itself has the key "". A path
// that lstat cannot read is left out and so shows up as a missing key.
inline void snapshot_into(const std::string& root, const std::string& rel, TreeSnapshot& out,
                          std::map<std::pair<dev_t, ino_t>, std::string>& inodes) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  EntryState e;
  e.mode = st.st_mode & 07777;
  e.mtime_sec = st.st_mtim.tv_sec;
  e.mtime_nsec = st.st_mtim.tv_nsec;
  e.flags = platform::read_flags(path).value_or(~0u);
  if (S_ISLNK(st.st_mode)) {
    e.type = 'L';
    e.link = platform::read_link(path).value_or("?");
    // The permission bits of a link are left out of the comparison, and its xattrs and ACL are not
    // read.
    e.mode = 0;
  } else {
    e.type = S_ISDIR(st.st_mode) ? 'D' : S_ISREG(st.st_mode) ? 'F' : S_ISSOCK(st.st_mode) ? 'S' : '?';
    for (const auto& n : platform::list_xattrs(path).value_or(std::vector<std::string>{"?"}))
      e.xattrs[n] = platform::get_xattr(path, n).value_or(std::nullopt).value_or("?");
    e.acl = platform::read_acl_text(path).value_or("?");
  }
  if (S_ISREG(st.st_mode)) {
    e.size = st.st_size;
    e.digest = sha256_hex(read_file(path));
    // try_emplace keeps the first path seen: for hard links a, b and c, both b and c name a.
    auto [it, fresh] = inodes.try_emplace({st.st_dev, st.st_ino}, rel);
    if (!fresh) e.same_inode_as = it->second;
  }
  out[rel] = e;
  if (!S_ISDIR(st.st_mode)) return;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* de = ::readdir(d))
      if (std::string n = de->d_name; n != "." && n != "..") names.push_back(n);
    ::closedir(d);
  }
  // readdir promises no order. Without sorting, the first path of a hard link group could differ
  // between two equal trees.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) snapshot_into(root, rel.empty() ? n : rel + "/" + n, out, inodes);
}

inline TreeSnapshot snapshot(const std::string& root) {
  TreeSnapshot out;
  // New for each snapshot, so a file hard-linked between two separately read trees is not
  // reported.
  std::map<std::pair<dev_t, ino_t>, std::string> inodes;
  snapshot_into(root, "", out, inodes);
  return out;
}

}  // namespace tessary::testing
