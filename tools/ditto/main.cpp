// Stand-in for the copy tool: `ditto SOURCE DESTINATION` copies a file, a link or a folder tree with its
// metadata: permission bits, owner (when permitted), access and modification times with nanoseconds,
// extended attributes, ACLs and BSD flags. Links are copied as links, never followed, and files hard-linked
// to each other inside the source stay hard-linked in the copy. A folder source is copied into
// DESTINATION, which is created when missing; a file or link source becomes DESTINATION, or goes into it
// when DESTINATION is an existing folder. Times and flags of a folder are set after its contents, so an
// immutable or append-only entry is finished last. Exits 0 on success, 1 with "ditto: {path}: {error}" on
// standard error otherwise; what was copied up to a failure stays.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/path.h"
#include "platform/acl.h"
#include "platform/fd.h"
#include "platform/file_flags.h"
#include "platform/folder_walk.h"
#include "platform/link_copy.h"
#include "platform/xattr.h"

namespace tessary {
namespace {

using platform::UniqueFd;

struct Failure {
  std::string path;
  std::string text;
};

using Step = std::expected<void, Failure>;

std::unexpected<Failure> failed(const std::string& path, const IoError& e) {
  return std::unexpected(Failure{path, e.text});
}
std::unexpected<Failure> failed_now(const std::string& path) {
  return failed(path, IoError::last());
}

class Copier {
 public:
  Step copy(const std::string& source, const std::string& dest) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) return failed_now(source);
    if (S_ISDIR(st.st_mode)) return copy_dir(source, dest, st);
    if (S_ISREG(st.st_mode)) return copy_file(source, dest, st);
    if (S_ISLNK(st.st_mode)) {
      if (auto r = platform::copy_link(source, dest); !r) return failed(dest, r.error());
      return {};
    }
    return std::unexpected(Failure{source, "unsupported file type"});
  }

 private:
  // Extended attributes and the ACL of source onto the open dest.
  static Step copy_attributes(const std::string& source, int src_fd, const std::string& dest, int dest_fd) {
    auto names = platform::list_xattrs_fd(src_fd);
    if (!names) return failed(source, names.error());
    for (const auto& name : *names) {
      auto value = platform::get_xattr_fd(src_fd, name);
      if (!value) return failed(source, value.error());
      if (!*value) continue;
      if (auto r = platform::set_xattr_fd(dest_fd, name, **value); !r) return failed(dest, r.error());
    }
    auto acl = platform::read_acl_text_fd(src_fd);
    if (!acl) return failed(source, acl.error());
    if (!acl->empty())
      if (auto r = platform::apply_acl_text_fd(dest_fd, *acl); !r) return failed(dest, r.error());
    return {};
  }

  // Mode, owner and times; flags last, since immutable or append-only forbid the rest.
  static Step finish(const std::string& source, int src_fd, const std::string& dest, int dest_fd,
                     const struct stat& st) {
    if (::fchown(dest_fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) return failed_now(dest);
    if (::fchmod(dest_fd, st.st_mode & 07777) != 0) return failed_now(dest);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(dest_fd, times) != 0) return failed_now(dest);
    auto flags = platform::read_flags_at(src_fd, "");
    if (!flags) return failed(source, flags.error());
    if (*flags)
      if (auto r = platform::write_flags_fd(dest_fd, *flags); !r) return failed(dest, r.error());
    return {};
  }

  Step copy_file(const std::string& source, const std::string& dest, const struct stat& st) {
    if (st.st_nlink > 1) {
      auto [it, fresh] = copied_.emplace(std::pair{st.st_dev, st.st_ino}, dest);
      if (!fresh) {
        if (::link(it->second.c_str(), dest.c_str()) != 0) return failed_now(dest);
        return {};
      }
    }
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return failed_now(source);
    UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return failed_now(dest);
    for (;;) {
      ssize_t n = ::sendfile(out.get(), in.get(), nullptr, size_t{1} << 30);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed_now(dest);
      if (n == 0) break;
    }
    TRY_VOID(copy_attributes(source, in.get(), dest, out.get()));
    TRY_VOID(finish(source, in.get(), dest, out.get(), st));
    if (::close(out.release()) != 0) return failed_now(dest);
    return {};
  }

  Step copy_dir(const std::string& source, const std::string& dest, const struct stat& st) {
    if (::mkdir(dest.c_str(), 0700) != 0) {
      struct stat existing {};
      if (errno != EEXIST || ::lstat(dest.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode))
        return failed(dest, IoError::from_errno(errno == 0 ? EEXIST : errno));
    }
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return failed_now(source);
    auto listed = platform::folder_names_of(in.get());
    if (!listed) return failed(source, listed.error());
    std::vector<std::string> names = std::move(*listed);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) TRY_VOID(copy(paths::join(source, name), paths::join(dest, name)));
    UniqueFd out(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out) return failed_now(dest);
    TRY_VOID(copy_attributes(source, in.get(), dest, out.get()));
    return finish(source, in.get(), dest, out.get(), st);
  }

  std::map<std::pair<dev_t, ino_t>, std::string> copied_;
};

int run(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: ditto source destination\n", stderr);
    return 1;
  }
  const std::string source = argv[1];
  std::string dest = argv[2];
  struct stat src {};
  struct stat dst {};
  if (::lstat(source.c_str(), &src) == 0 && !S_ISDIR(src.st_mode) && ::stat(dest.c_str(), &dst) == 0 &&
      S_ISDIR(dst.st_mode))
    dest = paths::join(dest, paths::file_name(source).value_or("unknown"));
  Copier copier;
  if (auto r = copier.copy(source, dest); !r) {
    std::fprintf(stderr, "ditto: %s: %s\n", r.error().path.c_str(), r.error().text.c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tessary

int main(int argc, char** argv) {
  return tessary::run(argc, argv);
}
