#include "tree_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/folder_read_ahead.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/text.h"
#include "platform/aa_acl_blob.h"
#include "platform/aa_header.h"
#include "platform/aa_xat.h"
#include "platform/acl.h"
#include "platform/btrfs_snapshots.h"
#include "platform/fd.h"
#include "platform/file_flags.h"
#include "platform/link_copy.h"
#include "platform/xattr.h"

namespace tessary::aatool {

namespace aa = platform::aa;
using platform::UniqueFd;

namespace {

constexpr size_t kWholeFileLimit = size_t(4) << 20;  // files up to this size are read once

std::unexpected<std::string> fail_at(std::string_view path, std::string_view what) {
  return fail_text(fmt::format("{}: {}", shown(path), what));
}

std::unexpected<std::string> io_fail(std::string_view path, const IoError& e) {
  return fail_at(path, e.err ? strerror_text(e.err) : e.text);
}

constexpr size_t kWindow = 32;  // files read ahead of the stream at most: their contents are held

// Reads from offset until buf is full or the file ends; size is the file's size as last seen.
IoResult<uint64_t> read_up_to(int fd, uint64_t offset, std::span<uint8_t> buf, uint64_t size) {
  size_t got = 0;
  while (got < buf.size()) {
    const size_t want = buf.size() - got;
    ssize_t n = ::pread(fd, buf.data() + got, want, off_t(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    got += size_t(n);
    // A short read at the size the file had saves asking again only to hear of its end.
    if (size_t(n) < want && offset + got >= size) break;
  }
  return got;
}

// The attribute blob of the open entry fd: its attributes in byte order of their names, one that vanished
// while being read left out; the second error is the encoder's.
IoResult<Result<std::vector<uint8_t>>> xat_of(int fd) {
  auto names = TRY(platform::list_xattrs_fd(fd));
  std::sort(names.begin(), names.end());
  std::vector<aa::XattrRecord> records;
  for (auto& n : names) {
    auto v = TRY(platform::get_xattr_fd(fd, n));
    if (v) records.push_back({std::move(n), std::move(*v)});
  }
  return aa::encode_xat(records);
}

// A regular file read ahead of the stream on a helper thread, as emit would read it: the status of the
// open file, its flags and attribute blob, and either its whole content (a small file) or its digest
// and the open file to stream from (a large one).
struct Prefetched {
  struct stat st {};
  uint32_t flags = 0;
  std::vector<uint8_t> xat;
  std::optional<std::vector<uint8_t>> content;
  Sha256Digest digest{};
  UniqueFd file;  // large files only
};

// Any deviation from the plain case (not a regular file, an ACL, a change, an error) leaves the file to
// the stream's own thread, which then fails with its own text where there is one.
std::unique_ptr<Prefetched> prefetch(int dirfd, const char* name, char* buffer) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return nullptr;
  auto pre = std::make_unique<Prefetched>();
  if (::fstat(fd.get(), &pre->st) != 0 || pre->st.st_ino != st.st_ino || pre->st.st_dev != st.st_dev ||
      !S_ISREG(pre->st.st_mode))
    return nullptr;
  auto flags = platform::read_flags_at(fd.get(), "");
  if (!flags) return nullptr;
  pre->flags = *flags;
  auto xat = xat_of(fd.get());
  if (!xat || !*xat) return nullptr;
  pre->xat = std::move(**xat);
  if (!platform::acl_surely_absent(fd.get(), pre->st.st_mode)) return nullptr;  // libacl stays on one thread
  const uint64_t size = uint64_t(pre->st.st_size);
  Sha256 hash;
  if (size < kWholeFileLimit + 1) {
    std::vector<uint8_t> content(size_t(size) + 1);
    auto got = read_up_to(fd.get(), 0, content, size);
    if (!got || *got != size) return nullptr;
    content.resize(size_t(size));
    hash.update(content.data(), content.size());
    pre->digest = hash.finish();
    pre->content = std::move(content);
    return pre;
  }
  uint64_t pos = 0;
  for (;;) {
    auto got = read_up_to(fd.get(), pos, {reinterpret_cast<uint8_t*>(buffer), size_t{1} << 20}, size);
    if (!got) return nullptr;
    if (*got == 0) break;
    hash.update(buffer, size_t(*got));
    pos += *got;
    if (pos > size) return nullptr;
  }
  if (pos != size) return nullptr;
  pre->digest = hash.finish();
  pre->file = std::move(fd);
  return pre;
}

class TreeWriter {
 public:
  explicit TreeWriter(Sink& out) : out_(out), buffer_(kWholeFileLimit + 1) {}

  // One entry named name inside the open folder dirfd (st: its status, not following a link); pat is its
  // archive path, shown its path for errors. A folder's contents are queued for drain().
  Status entry(int dirfd, const std::string& name, const struct stat& st, const std::string& pat,
               const std::string& shown);
  // The entry of the open folder fd itself; its contents are queued.
  Status folder(UniqueFd fd, const std::string& pat, const std::string& shown);
  // Queues the contents of the open folder fd, with archive paths prefix + name.
  Status queue(UniqueFd fd, const std::string& prefix, const std::string& shown);
  // Writes everything queued, depth first: only the folders on the current path are open.
  Status drain();

 private:
  struct Frame {
    UniqueFd fd;
    std::string prefix;  // archive path of the folder plus "/", or "" for the selection's top
    std::string shown;   // its path on disk, for errors
    std::shared_ptr<const std::vector<std::string>> names;
    size_t next = 0;
  };

  Result<std::vector<std::string>> list(int fd, const std::string& shown);
  // Writes the header, blobs and data of one entry; fd is open on it except for links. pre, when given,
  // is what a helper read of the file.
  Status emit(int fd, const struct stat& st, const std::string& pat, const std::string* link,
              const Prefetched* pre = nullptr);
  Status metadata(aa::Header& h, int fd, const struct stat& st, const Prefetched* pre);
  Status file(aa::Header& h, int fd, const struct stat& st, const Prefetched* pre);
  // The data of a large file whose digest is first: the header, then the file streamed and hashed again.
  Status stream(int fd, uint64_t size, const Sha256Digest& first,
                const std::function<Status(const Sha256Digest&)>& start);
  // Adds the XAT, ACL and (with a size) DAT blob fields, then writes the header and the XAT and ACL bytes;
  // the data follows from the caller.
  Status header_and_blobs(aa::Header& h, std::optional<uint64_t> data_size);
  // Reads from offset until buf is full or the file ends; size is the file's size as last seen.
  Result<uint64_t> read_at(int fd, uint64_t offset, std::span<uint8_t> buf, uint64_t size);
  // Header fields that do not fit fail with the entry's path.
  Status add(Status r) { return r ? r : fail_at(shown_, r.error()); }
  Status write(std::span<const uint8_t> bytes) { return out_.write(bytes); }

  Sink& out_;
  RawBuffer buffer_;
  std::map<std::pair<dev_t, ino_t>, uint64_t> clusters_;
  std::vector<uint8_t> xat_, acl_;
  std::vector<Frame> stack_;
  std::string shown_;  // the entry being written
  FolderReadAhead<Prefetched> ahead_{read_ahead_helpers(), kWindow, size_t{1} << 20, prefetch};
};

constexpr uint32_t K(const char* s) {
  return aa::key(s);
}

Result<std::vector<std::string>> TreeWriter::list(int fd, const std::string& shown) {
  int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return sys_fail(aatool::shown(shown));
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    int err = errno;
    ::close(copy);
    return sys_fail(aatool::shown(shown), err);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return sys_fail(aatool::shown(shown), err);
      break;
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Status TreeWriter::metadata(aa::Header& h, int fd, const struct stat& st, const Prefetched* pre) {
  TRY_VOID(add(h.append_uint(K("MOD"), st.st_mode & 07777)));
  uint32_t flags = 0;
  if (pre) {
    flags = pre->flags;
  } else if (fd >= 0) {
    auto f = platform::read_flags_at(fd, "");
    if (!f) return io_fail(shown_, f.error());
    flags = *f;
  }
  TRY_VOID(add(h.append_uint(K("FLG"), flags)));
  TRY_VOID(add(h.append_timespec(K("MTM"), {int64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec)})));
  xat_.clear();
  acl_.clear();
  if (pre) {
    xat_ = pre->xat;  // read ahead only without an ACL
    return {};
  }
  if (fd < 0) return {};  // links carry neither attributes nor ACLs here
  auto xat = xat_of(fd);
  if (!xat) return io_fail(shown_, xat.error());
  if (!*xat) return fail_at(shown_, xat->error());
  xat_ = std::move(**xat);
  auto acl = platform::read_acl_text_fd(fd);
  if (!acl) return io_fail(shown_, acl.error());
  if (!acl->empty()) {
    auto blob = aa::AclBlob::from_text(*acl);
    if (!blob) return fail_at(shown_, blob.error());
    acl_ = blob->encoded();
  }
  return {};
}

Result<uint64_t> TreeWriter::read_at(int fd, uint64_t offset, std::span<uint8_t> buf, uint64_t size) {
  auto got = read_up_to(fd, offset, buf, size);
  if (!got) return sys_fail(shown(shown_), got.error().err);
  return *got;
}

Status TreeWriter::file(aa::Header& h, int fd, const struct stat& st, const Prefetched* pre) {
  const uint64_t size = uint64_t(st.st_size);
  auto changed = [&] { return fail_at(shown_, "file changed while it was being archived"); };
  auto start = [&](const Sha256Digest& digest) -> Status {
    TRY_VOID(add(h.append_hash(K("SH2"), aa::HashFunction::Sha256, digest)));
    return header_and_blobs(h, size);
  };
  if (pre && pre->content) {
    TRY_VOID(start(pre->digest));
    return write(*pre->content);
  }
  Sha256 hash;
  if (pre) return stream(fd, size, pre->digest, start);
  if (size < buffer_.size()) {
    // One read: what is hashed is what is written. Reading one byte more proves the end.
    uint64_t got = TRY(read_at(fd, 0, std::span(buffer_).first(size_t(size) + 1), size));
    if (got != size) return changed();
    hash.update(buffer_.data(), size_t(size));
    TRY_VOID(start(hash.finish()));
    return write(std::span(buffer_).first(size_t(size)));
  }
  // Large files: hash first (the header needs the digest), then stream and hash again.
  uint64_t pos = 0;
  for (;;) {
    uint64_t got = TRY(read_at(fd, pos, buffer_, size));
    if (got == 0) break;
    hash.update(buffer_.data(), size_t(got));
    pos += got;
    if (pos > size) return changed();
  }
  if (pos != size) return changed();
  return stream(fd, size, hash.finish(), start);
}

Status TreeWriter::stream(int fd, uint64_t size, const Sha256Digest& first,
                          const std::function<Status(const Sha256Digest&)>& start) {
  auto changed = [&] { return fail_at(shown_, "file changed while it was being archived"); };
  TRY_VOID(start(first));
  BackgroundSha256 again;  // hashes while the next piece is read and written
  uint64_t pos = 0;
  while (pos < size) {
    size_t want = size_t(std::min<uint64_t>(size - pos, buffer_.size()));
    uint64_t got = TRY(read_at(fd, pos, std::span(buffer_).first(want), size));
    if (got != want) return changed();
    again.update(buffer_.data(), want);
    TRY_VOID(write(std::span(buffer_).first(want)));
    pos += want;
  }
  uint8_t extra;
  if (TRY(read_at(fd, pos, {&extra, 1}, size)) != 0 || again.finish() != first) return changed();
  return {};
}

Status TreeWriter::emit(int fd, const struct stat& st, const std::string& pat, const std::string* link,
                        const Prefetched* pre) {
  if (!text::is_valid_utf8(pat)) return fail_at(shown_, "name is not valid UTF-8");
  aa::Header h;
  const char type = S_ISDIR(st.st_mode) ? 'D' : S_ISREG(st.st_mode) ? 'F' : 'L';
  TRY_VOID(add(h.append_uint(K("TYP"), uint64_t(type))));
  TRY_VOID(add(h.append_string(K("PAT"), pat)));
  if (link) TRY_VOID(add(h.append_string(K("LNK"), *link)));  // the target's bytes as they are
  if (type == 'F' && st.st_nlink > 1) {
    auto [it, fresh] = clusters_.try_emplace({st.st_dev, st.st_ino}, clusters_.size() + 1);
    TRY_VOID(add(h.append_uint(K("HLC"), it->second)));
  }
  TRY_VOID(metadata(h, fd, st, pre));
  if (type == 'F') return file(h, fd, st, pre);
  return header_and_blobs(h, std::nullopt);
}

Status TreeWriter::header_and_blobs(aa::Header& h, std::optional<uint64_t> data_size) {
  if (!xat_.empty()) TRY_VOID(add(h.append_blob(K("XAT"), xat_.size())));
  if (!acl_.empty()) TRY_VOID(add(h.append_blob(K("ACL"), acl_.size())));
  if (data_size) TRY_VOID(add(h.append_blob(K("DAT"), *data_size)));
  TRY_VOID(write(h.encoded()));
  if (!xat_.empty()) TRY_VOID(write(xat_));
  if (!acl_.empty()) TRY_VOID(write(acl_));
  return {};
}

Status TreeWriter::entry(int dirfd, const std::string& name, const struct stat& st, const std::string& pat,
                         const std::string& path) {
  shown_ = path;
  if (S_ISSOCK(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode)) {
    std::string target(size_t(st.st_size) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
      if (n < 0) return sys_fail(shown(path));
      if (size_t(n) < target.size()) {
        target.resize(size_t(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    return emit(-1, st, pat, &target);
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    const char* what = S_ISFIFO(st.st_mode)  ? "a FIFO"
                       : S_ISCHR(st.st_mode) ? "a character device"
                       : S_ISBLK(st.st_mode) ? "a block device"
                                             : "an unknown entry type";
    return fail_at(path, fmt::format("{} cannot be archived", what));
  }
  const int how = S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY;
  UniqueFd fd(::openat(dirfd, name.c_str(), how | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return sys_fail(shown(path));
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return sys_fail(shown(path));
  if (now.st_ino != st.st_ino || now.st_dev != st.st_dev || (now.st_mode & S_IFMT) != (st.st_mode & S_IFMT))
    return fail_at(path, "entry changed while it was being archived");
  if (S_ISDIR(now.st_mode)) return folder(std::move(fd), pat, path);
  return emit(fd.get(), now, pat, nullptr);
}

Status TreeWriter::folder(UniqueFd fd, const std::string& pat, const std::string& path) {
  shown_ = path;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys_fail(shown(path));
  TRY_VOID(emit(fd.get(), st, pat, nullptr));
  return queue(std::move(fd), pat + "/", path);
}

Status TreeWriter::queue(UniqueFd fd, const std::string& prefix, const std::string& path) {
  std::vector<std::string> listed = TRY(list(fd.get(), path));
  // The snapshot store at a btrfs top level belongs to the snapshot tools, not to the selected tree.
  if (stack_.empty()) platform::btrfs::drop_snapshot_store(fd.get(), listed);
  auto names = std::make_shared<const std::vector<std::string>>(std::move(listed));
  if (ahead_.active()) ahead_.push(fd.get(), names);
  stack_.push_back({std::move(fd), prefix, path, std::move(names), 0});
  return {};
}

Status TreeWriter::drain() {
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    if (top.next == top.names->size()) {
      stack_.pop_back();
      if (ahead_.active() && !stack_.empty()) ahead_.pop(stack_.back().fd.get());
      continue;
    }
    const size_t index = top.next++;
    const std::string name = (*top.names)[index];
    const std::string pat = top.prefix + name;
    const std::string path = paths::join(top.shown, name);
    const int dirfd = top.fd.get();  // stays open: entry() may push, but frames are moved, not closed
    if (ahead_.active()) {
      if (std::unique_ptr<Prefetched> pre = ahead_.take(index)) {
        shown_ = path;
        const int fd = pre->file ? pre->file.get() : -1;
        TRY_VOID(emit(fd, pre->st, pat, nullptr, pre.get()));
        continue;
      }
    }
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sys_fail(shown(path));
    TRY_VOID(entry(dirfd, name, st, pat, path));
  }
  return {};
}

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

Status write_archive(const Options& options, Sink& out) {
  TreeWriter writer(out);
  UniqueFd dir(::open(options.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return sys_fail(shown(options.dir));
  switch (options.selection) {
    case Selection::Tree: {
      auto name = paths::file_name(options.dir);
      if (!name || *name == ".") return fail_at(options.dir, "the folder has no name to archive it under");
      TRY_VOID(writer.folder(std::move(dir), *name, options.dir));
      break;
    }
    case Selection::Entry: {
      if (!plain_name(options.name)) return fail_at(options.name, "not a single entry name");
      const std::string path = paths::join(options.dir, options.name);
      struct stat st {};
      if (::fstatat(dir.get(), options.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return sys_fail(shown(path));
      TRY_VOID(writer.entry(dir.get(), options.name, st, options.name, path));
      break;
    }
    case Selection::Contents:
      TRY_VOID(writer.queue(std::move(dir), "", options.dir));
      break;
  }
  TRY_VOID(writer.drain());
  return out.finish();
}

}  // namespace tessary::aatool
