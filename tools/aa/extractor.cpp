/*
 * Rebuilds a folder tree from an entry stream, working from one destination descriptor and one
 * path component at a time. Extractor::run() calls setup(), then entry() per header, then
 * finish(). entry() checks the path, finds its node in a tree of names, gets the parent's
 * descriptor from parent_of() and hands over to folder(), link(), hard_link() or file(), which
 * take the payload through blobs(). The node tree, the chain of open folders and the cluster table
 * carry state between entries, so a folder's entry must come before its contents. Metadata that
 * would hinder later entries is queued for finish().
 */
#include "extractor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/sha256.h"
#include "common/text.h"
#include "entry_reader.h"
#include "platform/aa_acl_blob.h"
#include "platform/aa_xat.h"
#include "platform/acl.h"
#include "platform/fd.h"
#include "platform/file_flags.h"
#include "platform/xattr.h"

namespace tessary::aatool {

namespace aa = platform::aa;
using platform::UniqueFd;

namespace {

// The blob size comes from the archive and is used for an allocation, so it is bounded first.
constexpr uint64_t kMaxXatBlob = uint64_t(16) << 20;
constexpr size_t kBlock = 4096;
// A multiple of kBlock (256 blocks), which keeps every chunk of write_data() starting on a block
// boundary of the file.
constexpr size_t kBuffer = size_t(1) << 20;

// Times for futimens/utimensat: the access time left alone, the modification time set.
struct MtimeOnly {
  explicit MtimeOnly(const aa::Timespec& t) : times{{0, UTIME_OMIT}, {time_t(t.sec), long(t.nsec)}} {}
  struct timespec times[2];
};

// Owners are never restored: every entry belongs to whoever extracts. For root that would turn an
// archived set-user-ID or set-group-ID bit into one of root's, so root gets neither bit; any other user
// can only ever hold those bits on their own files, so theirs stay as archived.
mode_t restored_mode(uint32_t mode) {
  // Asked once, at the first call, and kept for the rest of the process.
  static const bool root = ::geteuid() == 0;
  return root ? mode_t(mode) & ~mode_t(S_ISUID | S_ISGID) : mode_t(mode);
}

bool all_zero(const uint8_t* p, size_t n) {
  // Compares the range with itself shifted by one byte: if the first byte is zero and each byte
  // equals the next, all are zero. For n = 4 that is bytes 0 to 2 against 1 to 3. The n == 0 test
  // keeps p[0] from being read in an empty range.
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// The components of an archive path, or an error when one of them could leave the destination.
Result<std::vector<std::string>> safe_components(const std::string& pat) {
  auto unsafe = [&] { return fail_text(fmt::format("{}: unsafe path in the archive", shown(pat))); };
  if (pat.empty() || pat.find('\0') != std::string::npos || !text::is_valid_utf8(pat)) return unsafe();
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    size_t end = pat.find('/', pos);
    std::string part = pat.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // An empty part covers a leading, trailing or doubled slash: "/a", "a/" and "a//b" are all
    // refused.
    if (part.empty() || part == "." || part == "..") return unsafe();
    parts.push_back(std::move(part));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return parts;
}

class Extractor {
 public:
  Extractor(UniqueFd dest, std::string dest_path)
      : dest_(std::move(dest)), dest_path_(std::move(dest_path)) {}

  Status run(EntryReader& reader);

 private:
  // Device and inode number, taken when an object is made and compared when it is reached again by
  // name.
  struct Identity {
    dev_t dev;
    ino_t ino;
  };
  // One component of the archive paths seen so far: memory follows the distinct names, not the paths.
  struct Node {
    std::string name;
    Node* parent = nullptr;
    // Children live on the heap, so the viewed name stays put when the map rehashes. A node's name
    // must not change once it is inserted.
    std::unordered_map<std::string_view, std::unique_ptr<Node>> children;  // keys view the child's name
    bool seen = false;                                                     // an entry of this path was read
    std::optional<Identity> folder;                                        // a folder this run made
    Node* child(const std::string& n) const {
      auto it = children.find(n);
      return it == children.end() ? nullptr : it->second.get();
    }
  };
  // What folder() leaves for finish() to apply. The node stands in for the path and also holds the
  // identity to check on reopening.
  struct PendingDir {
    Node* node;
    mode_t mode;
    std::optional<aa::Timespec> mtime;
    std::optional<std::string> acl;  // none: nothing to apply
    std::optional<uint32_t> flags;
    bool top;
  };
  struct PendingFlags {
    Node* node;
    uint32_t flags;
  };
  // The first member of a hard-link cluster, against which hard_link() checks each later one.
  struct Cluster {
    Node* node;
    Identity id;
    uint64_t size;
    Sha256Digest sh2;  // of the data read, whether or not the archive carries it
  };
  struct Blobs {
    std::vector<aa::XattrRecord> xattrs;
    std::string acl;
    bool has_acl = false;
  };

  Status setup();
  Status entry(EntryReader& reader, const EntryInfo& e);
  Status file(EntryReader& reader, const EntryInfo& e, Node* node, int parent, bool top);
  Status hard_link(EntryReader& reader, const EntryInfo& e, const Cluster& c, int parent,
                   const std::string& name);
  Status folder(EntryReader& reader, const EntryInfo& e, Node* node, int parent, bool top);
  Status link(EntryReader& reader, const EntryInfo& e, int parent, const std::string& name);
  Status finish();

  // Reads the entry's XAT and ACL blobs, and streams DAT through on_data (which must consume it).
  template <typename OnData>
  Status blobs(EntryReader& reader, const EntryInfo& e, Blobs& out, OnData on_data);
  Status write_data(EntryReader& reader, int fd, uint64_t size, BackgroundSha256& hash);
  Status hash_data(EntryReader& reader, uint64_t size, Sha256& hash);

  // The open folder that holds the entry with these components (the destination for a top-level entry).
  Result<int> parent_of(const std::vector<std::string>& parts);
  // A folder this run made: node's name inside the open folder at (none: not a folder made here).
  Result<UniqueFd> open_made(int at, const Node* node);
  // The node of an archive path, made when it is new.
  Node* intern(const std::vector<std::string>& parts);
  static std::string path_of(const Node* node);
  Status apply_file_metadata(int fd, const EntryInfo& e, const Blobs& b, bool top);

  std::unexpected<std::string> fail(std::string_view what) const {
    return fail_text(fmt::format("{}: {}", shown(current_), what));
  }
  std::unexpected<std::string> fail_errno(int err) const { return sys_fail(shown(current_), err); }
  // A non-zero errno wins over the text, so system failures are worded alike throughout.
  std::unexpected<std::string> fail_io(const IoError& e) const {
    return e.err ? fail_errno(e.err) : fail(e.text);
  }
  std::string shown_path(const std::string& pat) const { return dest_path_ + "/" + pat; }

  UniqueFd dest_;
  std::string dest_path_;
  std::string current_;         // path of the entry being extracted, for errors
  bool dest_inherits_ = false;  // the destination hands flags or a default ACL to new entries
  mode_t umask_ = 022;
  // Stands for the destination. It has no name and no parent, which is how path_of() knows where
  // to stop.
  Node root_;
  std::vector<std::pair<const Node*, UniqueFd>> chain_;  // open folders of the last parent, one per component
  std::unordered_map<uint64_t, Cluster> clusters_;
  // In creation order, so a folder comes before the folders inside it; finish() relies on this.
  std::vector<PendingDir> pending_dirs_;
  std::vector<PendingFlags> pending_flags_;
  RawBuffer buffer_;
};

Status Extractor::setup() {
  current_ = dest_path_;
  // The mask can only be read by setting it, so it is replaced for a moment and put straight back.
  umask_ = ::umask(022);
  ::umask(umask_);
  auto flags = platform::read_flags_at(dest_.get(), "");
  if (!flags) return fail_io(flags.error());
  auto acl = platform::read_acl_text_fd(dest_.get());
  if (!acl) return fail_io(acl.error());
  dest_inherits_ = *flags != 0 || acl->find("default:") != std::string::npos;
  buffer_ = RawBuffer(kBuffer);
  return {};
}

// Makes nodes for missing ancestors too: "a/b" creates "a" with seen and folder unset, and "a/c"
// then shares that node.
Extractor::Node* Extractor::intern(const std::vector<std::string>& parts) {
  Node* n = &root_;
  for (const auto& part : parts) {
    Node* c = n->child(part);
    if (!c) {
      auto made = std::make_unique<Node>();
      made->name = part;
      made->parent = n;
      c = made.get();
      // The key must view the name inside the heap node, not the local string part, which belongs
      // to the caller. Moving the unique_ptr leaves that name where it is.
      n->children.emplace(std::string_view(c->name), std::move(made));
    }
    n = c;
  }
  return n;
}

std::string Extractor::path_of(const Node* node) {
  std::vector<const Node*> up;
  for (; node && node->parent; node = node->parent) up.push_back(node);
  std::string out;
  for (auto it = up.rbegin(); it != up.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += (*it)->name;
  }
  return out;
}

Result<UniqueFd> Extractor::open_made(int at, const Node* node) {
  // Covers a name with no node, a folder whose entry has not come yet, and a path that is a file
  // or link. "a/b" before "a" fails here.
  if (!node || !node->folder) return fail("parent is not a folder made by this extraction");
  // The name is a single component, so O_NOFOLLOW is enough to refuse a link. The identity check
  // below then catches a different folder put under the same name.
  UniqueFd fd(::openat(at, node->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return sys_fail(shown(shown_path(path_of(node))));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys_fail(shown(shown_path(path_of(node))));
  if (st.st_dev != node->folder->dev || st.st_ino != node->folder->ino)
    return fail("parent is not a folder made by this extraction");
  return fd;
}

// Reuses the part of the chain shared with the last parent. After "a/b/c/x" the chain is a, b, c;
// "a/b/y" keeps a and b, while "a/d/z" keeps a and opens d. The descriptor returned is borrowed
// from chain_ or dest_, and one from chain_ may be closed by the next call.
Result<int> Extractor::parent_of(const std::vector<std::string>& parts) {
  const size_t depth = parts.size() - 1;
  size_t keep = 0;
  const Node* n = &root_;
  while (keep < chain_.size() && keep < depth) {
    const Node* c = n->child(parts[keep]);
    if (chain_[keep].first != c) break;
    n = c;
    ++keep;
  }
  // Closes the folders that are not shared before new ones open, so at most one descriptor per
  // level is held.
  chain_.resize(keep);
  for (size_t i = keep; i < depth; ++i) {
    int at = i == 0 ? dest_.get() : chain_[i - 1].second.get();
    const Node* c = n ? n->child(parts[i]) : nullptr;
    UniqueFd fd = TRY(open_made(at, c));
    chain_.emplace_back(c, std::move(fd));
    n = c;
  }
  return depth == 0 ? dest_.get() : chain_[depth - 1].second.get();
}

template <typename OnData>
Status Extractor::blobs(EntryReader& reader, const EntryInfo& e, Blobs& out, OnData on_data) {
  // Blobs follow each other in the payload with nothing between them, so each branch must consume
  // exactly b.size bytes or the next blob would start at the wrong place.
  for (const BlobSpan& b : e.blobs) {
    if (b.key == kDAT) {
      TRY_VOID(on_data(b.size));
    } else if (b.key == kXAT) {
      if (b.size > kMaxXatBlob) return fail("extended attributes too large");
      std::vector<uint8_t> bytes(size_t(b.size));
      TRY_VOID(reader.read_payload(bytes));
      auto records = aa::decode_xat(bytes);
      if (!records) return fail(records.error());
      for (auto& r : *records) out.xattrs.push_back(std::move(r));
    } else if (b.key == kACL) {
      if (b.size > aa::kMaxAclBlobSize) return fail("ACL too large");
      std::vector<uint8_t> bytes(size_t(b.size));
      TRY_VOID(reader.read_payload(bytes));
      auto blob = aa::AclBlob::from_encoded(bytes);
      if (!blob) return fail(blob.error());
      out.acl = blob->text();
      out.has_acl = true;
    }
  }
  return {};
}

// Writes neighbouring non-zero blocks with one run of pwrite and skips zero blocks. For a data, a
// zero and a data block, it writes 0 to 4096, skips to 8192 and writes up to 12288. The hash still
// takes every byte, zeros included.
Status Extractor::write_data(EntryReader& reader, int fd, uint64_t size, BackgroundSha256& hash) {
  uint64_t pos = 0, written_end = 0;
  while (pos < size) {
    const size_t chunk = size_t(std::min<uint64_t>(size - pos, buffer_.size()));
    TRY_VOID(reader.read_payload({buffer_.data(), chunk}));
    hash.update(buffer_.data(), chunk);
    // Runs of zero blocks stay holes; pos is a multiple of the block size here.
    size_t i = 0;
    while (i < chunk) {
      // The last block of the file may be shorter than kBlock.
      size_t n = std::min(kBlock, chunk - i);
      if (all_zero(buffer_.data() + i, n)) {
        i += n;
        continue;
      }
      size_t j = i + n;
      while (j < chunk) {
        size_t m = std::min(kBlock, chunk - j);
        if (all_zero(buffer_.data() + j, m)) break;
        j += m;
      }
      for (size_t done = i; done < j;) {
        // pwrite may write less than asked; the loop goes on from done, and an interrupted call is
        // repeated with done unchanged.
        ssize_t w = ::pwrite(fd, buffer_.data() + done, j - done, off_t(pos + done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail_errno(errno);
        }
        done += size_t(w);
      }
      // The end of the last real write. If it stays short of size, the file ends in a hole and its
      // length has to be set.
      written_end = pos + j;
      i = j;
    }
    pos += chunk;
  }
  // A trailing hole still needs the file's full length.
  if (written_end < size && ::ftruncate(fd, off_t(size)) != 0) return fail_errno(errno);
  return {};
}

// Drains and hashes the data of a later hard-link member without writing it.
Status Extractor::hash_data(EntryReader& reader, uint64_t size, Sha256& hash) {
  while (size > 0) {
    const size_t chunk = size_t(std::min<uint64_t>(size, buffer_.size()));
    TRY_VOID(reader.read_payload({buffer_.data(), chunk}));
    hash.update(buffer_.data(), chunk);
    size -= chunk;
  }
  return {};
}

// Runs after the data is written, since writes would move the modification time and may clear
// set-ID bits. The mode follows the ACL because the two share permission bits.
Status Extractor::apply_file_metadata(int fd, const EntryInfo& e, const Blobs& b, bool top) {
  for (const auto& x : b.xattrs)
    if (auto r = platform::set_xattr_fd(fd, x.name, x.value); !r) return fail_io(r.error());
  // Under a destination that hands things down, a top-level entry without an ACL blob gets here
  // too, with b.acl empty.
  if (b.has_acl || (top && dest_inherits_))
    if (auto r = platform::apply_acl_text_fd(fd, b.acl); !r) return fail_io(r.error());
  // The file was created with 0600, so the umask default has to be worked out here: 022 gives
  // 0644.
  const mode_t mode = e.mode ? restored_mode(*e.mode) : (0666 & ~umask_);
  if (::fchmod(fd, mode) != 0) return fail_errno(errno);
  if (e.mtime) {
    if (::futimens(fd, MtimeOnly(*e.mtime).times) != 0) return fail_errno(errno);
  }
  return {};
}

Status Extractor::file(EntryReader& reader, const EntryInfo& e, Node* node, int parent, bool top) {
  const std::string& name = node->name;
  // O_EXCL makes an existing name an error, even when it is a link. Mode 0600 keeps the contents
  // private until the final mode is set.
  UniqueFd fd(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail_errno(errno);
  BackgroundSha256 hash;  // hashes while the next piece is read and written
  Blobs b;
  TRY_VOID(blobs(reader, e, b, [&](uint64_t size) { return write_data(reader, fd.get(), size, hash); }));
  const Sha256Digest digest = hash.finish();
  // An entry without DAT is compared with the digest of no bytes. On a mismatch the file stays
  // behind with mode 0600 and no metadata.
  if (e.sh2 && *e.sh2 != digest) return fail("data does not match its SHA-256 digest");
  TRY_VOID(apply_file_metadata(fd.get(), e, b, top));
  // Zero flags need a write only where the new file may have inherited some from the destination.
  if (e.flags && (*e.flags != 0 || (top && dest_inherits_))) {
    // Through the descriptor open for writing, which works whatever the mode; flags that would refuse a
    // later hard link wait until the end.
    if (*e.flags & (platform::kUfImmutable | platform::kUfAppend))
      pending_flags_.push_back({node, *e.flags});
    else if (auto r = platform::write_flags_fd(fd.get(), *e.flags); !r)
      return fail_io(r.error());
  }
  // Registered last, so later members can link only to a file that was fully written and checked.
  // The digest stored is the computed one, as the entry may carry none.
  if (e.cluster) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
    clusters_.emplace(*e.cluster, Cluster{node, {st.st_dev, st.st_ino}, e.dat.value_or(0), digest});
  }
  return {};
}

// Makes a further name for a cluster's first file. The payload is still read and must hash to the
// same digest. The name shares the inode to which file() applied the metadata, so this entry's own
// is decoded but not applied.
Status Extractor::hard_link(EntryReader& reader, const EntryInfo& e, const Cluster& c, int parent,
                            const std::string& name) {
  // Compares the header's claims first, which can refuse the entry before its data is read.
  if (e.dat.value_or(0) != c.size || (e.sh2 && *e.sh2 != c.sh2))
    return fail("hard link differs from its first member");
  Sha256 hash;
  Blobs b;
  TRY_VOID(blobs(reader, e, b, [&](uint64_t size) { return hash_data(reader, size, hash); }));
  const Sha256Digest digest = hash.finish();
  if (e.sh2 && *e.sh2 != digest) return fail("data does not match its SHA-256 digest");
  if (digest != c.sh2) return fail("hard link differs from its first member");
  // Its own descriptors: parent lives in chain_.
  std::vector<const Node*> up;
  // parent_of() is not used for this walk because it could trim chain_ and close parent. For a
  // first member "a/b/f" the list is b, a, and the reverse loop opens a, then b.
  for (const Node* n = c.node->parent; n != &root_; n = n->parent) up.push_back(n);
  UniqueFd source_dir;
  int at = dest_.get();
  for (auto it = up.rbegin(); it != up.rend(); ++it) {
    // open_made() uses the old descriptor through at before the assignment closes it.
    source_dir = TRY(open_made(at, *it));
    at = source_dir.get();
  }
  struct stat st {};
  if (::fstatat(at, c.node->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
  if (st.st_dev != c.id.dev || st.st_ino != c.id.ino) return fail("hard link target was replaced");
  // With flags 0, linkat does not follow a link found under the source name.
  if (::linkat(at, c.node->name.c_str(), parent, name.c_str(), 0) != 0) return fail_errno(errno);
  return {};
}

Status Extractor::folder(EntryReader& reader, const EntryInfo& e, Node* node, int parent, bool top) {
  const std::string& name = node->name;
  // An existing folder is an error, not a merge. Mode 0700 lets this run fill the folder whatever
  // its archived mode is.
  if (::mkdirat(parent, name.c_str(), 0700) != 0) return fail_errno(errno);
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
  // Taken from the open descriptor. From here on open_made() accepts this node as a parent.
  node->folder = Identity{st.st_dev, st.st_ino};
  Blobs b;
  TRY_VOID(blobs(reader, e, b, [&](uint64_t) -> Status { return fail("folder with data"); }));
  for (const auto& x : b.xattrs)
    if (auto r = platform::set_xattr_fd(fd.get(), x.name, x.value); !r) return fail_io(r.error());
  // ACL, mode and times wait until the contents exist: a default ACL would pass on to them, a read-only
  // mode would keep them out, and each new entry changes the folder's times.
  const mode_t mode = e.mode ? restored_mode(*e.mode) : (0777 & ~umask_);
  // None means leave the ACL alone; an empty text is still applied, which a top-level folder may
  // need.
  std::optional<std::string> acl;
  if (b.has_acl || (top && dest_inherits_)) acl = b.acl;
  pending_dirs_.push_back({node, mode, e.mtime, std::move(acl), e.flags, top});
  return {};
}

Status Extractor::link(EntryReader& reader, const EntryInfo& e, int parent, const std::string& name) {
  Blobs b;
  TRY_VOID(blobs(reader, e, b, [&](uint64_t) -> Status { return fail("link with data"); }));
  // Links hold no attributes, ACLs or flags here.
  if (!b.xattrs.empty() || (b.has_acl && !b.acl.empty()) || (e.flags && *e.flags != 0))
    return fail_errno(EOPNOTSUPP);
  // entry() has made sure that a target is present and has no NUL, at which c_str() would cut it
  // short. The target is stored as it stands; folders are opened with O_NOFOLLOW, so no later
  // entry passes through it.
  if (::symlinkat(e.link->c_str(), parent, name.c_str()) != 0) return fail_errno(errno);
  if (e.mtime) {
    // Set by name without following, so the time lands on the link itself and not on its target.
    if (::utimensat(parent, name.c_str(), MtimeOnly(*e.mtime).times, AT_SYMLINK_NOFOLLOW) != 0)
      return fail_errno(errno);
  }
  return {};
}

Status Extractor::entry(EntryReader& reader, const EntryInfo& e) {
  // Set before the checks, so their errors name this entry.
  current_ = shown_path(e.path);
  const auto parts = TRY(safe_components(e.path));
  Node* node = intern(parts);
  // Having a node is not enough to be a duplicate, since intern() also makes nodes for ancestors.
  if (node->seen) return fail("entry appears twice in the archive");
  node->seen = true;
  switch (e.type) {
    case 'D':
    case 'F':
    case 'L':
      break;
    default:
      return fail(fmt::format("unsupported entry type {}", shown(std::string(1, e.type))));
  }
  // Works both ways: a link without a target fails as well as a target on a file or folder.
  if ((e.type == 'L') != e.link.has_value()) return fail("link target on an entry that is not a link");
  if (e.cluster && e.type != 'F') return fail("hard-link cluster on an entry that is not a file");
  if (e.dat && e.type != 'F') return fail("data on an entry that is not a file");
  if (e.link && e.link->find('\0') != std::string::npos) return fail("link target with a NUL byte");
  // Asked for only once the entry has passed the checks above; the descriptor is used before
  // parent_of() is called again.
  const int parent = TRY(parent_of(parts));
  const bool top = parts.size() == 1;
  if (e.type == 'D') return folder(reader, e, node, parent, top);
  if (e.type == 'L') return link(reader, e, parent, parts.back());
  if (e.cluster) {
    // A cluster number not seen before falls through to file(), which writes the data and
    // registers it.
    if (auto it = clusters_.find(*e.cluster); it != clusters_.end())
      return hard_link(reader, e, it->second, parent, parts.back());
  }
  return file(reader, e, node, parent, top);
}

// File flags go first, while the folders still have mode 0700 and can be entered. An archived
// folder mode could bar the way to them.
Status Extractor::finish() {
  for (const auto& p : pending_flags_) {
    current_ = shown_path(path_of(p.node));
    const auto parts = TRY(safe_components(path_of(p.node)));
    const int parent = TRY(parent_of(parts));
    // The file already has its final mode, which may deny reading; O_PATH needs no permission on
    // the file itself.
    UniqueFd fd(::openat(parent, parts.back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail_errno(errno);
    if (auto r = platform::write_flags_fd(fd.get(), p.flags); !r) return fail_io(r.error());
  }
  // Deepest last made first: a folder is finished only after everything inside it.
  for (auto it = pending_dirs_.rbegin(); it != pending_dirs_.rend(); ++it) {
    const std::string pat = path_of(it->node);
    current_ = shown_path(pat);
    const auto parts = TRY(safe_components(pat));
    const int parent = TRY(parent_of(parts));
    UniqueFd fd = TRY(open_made(parent, it->node));
    if (it->acl)
      if (auto r = platform::apply_acl_text_fd(fd.get(), *it->acl); !r) return fail_io(r.error());
    if (::fchmod(fd.get(), it->mode) != 0) return fail_errno(errno);
    if (it->mtime) {
      if (::futimens(fd.get(), MtimeOnly(*it->mtime).times) != 0) return fail_errno(errno);
    }
    // Last for each folder, because an immutable flag would refuse the ACL, mode and time changes
    // above.
    if (it->flags && (*it->flags != 0 || (it->top && dest_inherits_)))
      if (auto r = platform::write_flags_fd(fd.get(), *it->flags); !r) return fail_io(r.error());
  }
  chain_.clear();
  return {};
}

Status Extractor::run(EntryReader& reader) {
  TRY_VOID(setup());
  for (;;) {
    auto next = TRY(reader.next());
    if (!next) break;
    TRY_VOID(entry(reader, *next));
  }
  return finish();
}

}  // namespace

Status extract_archive(Source& in, const std::string& dest) {
  // The destination itself may be reached through a link, as O_NOFOLLOW is not given. Later work
  // goes through this descriptor, and the text of dest serves only for messages.
  UniqueFd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return sys_fail(shown(dest));
  EntryReader reader(in);
  Extractor x(std::move(fd), dest);
  return x.run(reader);
}

}  // namespace tessary::aatool
