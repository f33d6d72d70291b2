// Listing and extracting archive files through the archive tool, with the archive's bytes on its input.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "archive/apple_archive.h"
#include "archive/segmented_reader.h"
#include "common/text.h"
#include "platform/file_flags.h"
#include "platform/tool_path.h"
#include "services/durable.h"
#include "services/path_checks.h"
#include "services/work_progress.h"

namespace tessary::apple_archive {

namespace {

constexpr auto kToolTimeout = std::chrono::seconds(86400);
constexpr uint64_t kExtractMargin = uint64_t{2} << 30;

Result<std::string> read_magic(const std::string& archive) {
  platform::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_text(IoError::last().text);
  char magic[4];
  size_t got = 0;
  while (got < sizeof magic) {
    ssize_t n = ::read(fd.get(), magic + got, sizeof magic - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_text(IoError::last().text);
    if (n == 0)
      return fail_text(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer").text);
    got += static_cast<size_t>(n);
  }
  return std::string(magic, sizeof magic);
}

// A directory (not a link to one) with nothing in it.
Status require_empty_dir(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail_text(IoError::last().text);
  constexpr const char* kText = "Extraction requires an empty private directory";
  if (!S_ISDIR(st.st_mode)) return fail_text(kText);
  DIR* d = ::opendir(path.c_str());
  if (!d) return fail_text(IoError::last().text);
  bool empty = true;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  int err = errno;
  ::closedir(d);
  if (empty && err != 0) return fail_text(os_error_text(err));
  if (!empty) return fail_text(kText);
  return {};
}

}  // namespace

Result<ChildOutput> read_command(Command command, const std::string& archive) {
  ChildOptions options;
  options.input = TRY(segmented::open(archive));
  command.set_env("LC_ALL", "C");
  return run_child(std::move(command), kToolTimeout, nullptr, "", "", 1, std::move(options));
}

Result<ArchiveIndex> inspect(const std::string& archive) {
  auto phase = work_progress::Phase::enter("AppleArchive-Struktur prüfen");
  std::string magic = TRY(read_magic(archive));
  if (magic != "pbze" && magic != "TSY2")
    return fail_text(
        "Dieses Backup benötigt AppleArchive mit LZFSE (.aarset oder .aar). TAR-Archive werden in dieser "
        "Version "
        "nicht unterstützt.");
  // The listing is parsed as it arrives. A parse error waits until the tool has ended: its own failure is
  // the one reported; the parser holds nothing more once it has failed.
  // A failure message shows the listing's first bytes only.
  constexpr size_t kShownListing = size_t(64) << 10;
  ListingParser parser(kMaxListingEntry);
  std::string head;
  ChildOptions options;
  options.input = TRY(segmented::open(archive));
  options.stdout_consumer = [&](std::string_view bytes) {
    head.append(bytes.substr(0, kShownListing - std::min(kShownListing, head.size())));
    (void)parser.feed(bytes);
    return Status{};
  };
  Command command(platform::tool_path(platform::Tool::Aa), {"list", "-list-format", "json"});
  command.set_env("LC_ALL", "C");
  ChildOutput out = TRY(run_child(std::move(command), kToolTimeout, nullptr, "", "", 1, std::move(options)));
  out.stdout_bytes = std::move(head);
  TRY_VOID(restore::require_success("AppleArchive index", out));
  if (!out.stderr_bytes.empty())
    return fail_text(fmt::format("AppleArchive index: {}", text::lossy_utf8(out.stderr_bytes)));
  std::vector<Entry> entries = TRY(parser.finish());
  return validate(entries);
}

Status extract(const std::string& archive, const std::string& destination,
               std::optional<std::string_view> root) {
  ArchiveIndex index = TRY(inspect(archive));
  if (root) {
    std::set<std::string> names;
    for (const auto& [path, entry] : index) names.insert(path);
    TRY_VOID(restore::require_root(names, *root));
  }
  TRY_VOID(require_empty_dir(destination));
  uint64_t need = kExtractMargin;
  for (const auto& [path, entry] : index)
    if (__builtin_add_overflow(need, entry.dat, &need)) return fail_text("Archive size overflow");
  TRY_VOID(backup::require_free_space(destination, need));

  auto phase = work_progress::Phase::enter("AppleArchive entpacken und macOS-Metadaten wiederherstellen");
  Command command(platform::tool_path(platform::Tool::Aa),
                  {"extract", "-d", destination, "-exclude-field", "uid,gid", "-no-ignore-eperm",
                   "-enable-holes", "-afsc", "lzfse"});
  ChildOutput out = TRY(read_command(std::move(command), archive));
  TRY_VOID(work_progress::report_result(restore::require_success("AppleArchive extraction", out)));
  if (!out.stderr_bytes.empty())
    return fail_text(fmt::format("AppleArchive meldet: {}", text::lossy_utf8(out.stderr_bytes)));
  for (const auto& [path, entry] : index) {
    if (!entry.flg) continue;
    std::string full = paths::join(destination, path);
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) return fail_text(IoError::last().text);
    auto found = platform::read_flags(full);
    if (!found) return fail_text(found.error().text);
    if (*found != *entry.flg)
      return fail_text(fmt::format(
          "{}: AppleArchive-Dateiflags nicht wiederhergestellt (erwartet 0x{:08x}, vorhanden 0x{:08x})",
          text::lossy_utf8(full), *entry.flg, *found));
  }
  return {};
}

}  // namespace tessary::apple_archive
