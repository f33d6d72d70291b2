#include "services/private_dir.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "common/c_path.h"
#include "common/path.h"
#include "common/text.h"
#include "platform/temp_dir.h"
#include "services/throttle.h"
#include "services/work_progress.h"

namespace tessary::restore {

namespace {

constexpr int kAttempts = 100;

// The system clock counts nanoseconds in 64 bits, so every time it gives fits.
std::int64_t now_nanos() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

IoResult<PrivateDir> PrivateDir::create_io(std::string_view parent, std::string_view prefix) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::uint64_t seq = TEMP_SEQUENCE.fetch_add(1);
    const std::string name = fmt::format("{}-{}-{}-{}", prefix, ::getpid(), now_nanos(), seq);
    std::string path = paths::join(parent, name);
    if (auto ok = check_c_path(path); !ok) return std::unexpected(ok.error());
    if (::mkdir(path.c_str(), 0700) == 0) return PrivateDir(std::move(path));
    if (errno != EEXIST) return std::unexpected(IoError::last());
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

Result<PrivateDir> PrivateDir::create(std::string_view parent, std::string_view prefix) {
  auto dir = create_io(parent, prefix);
  if (dir) return std::move(*dir);
  if (dir.error().kind == IoErrorKind::AlreadyExists) return fail_text("Cannot allocate staging directory");
  return fail_text("Cannot create staging directory: " + dir.error().text);
}

Result<PrivateDir> PrivateDir::temp() {
  return create(platform::temp_dir(), "tessary");
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) (void)work_progress::cleanup(path_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PrivateDir::~PrivateDir() {
  if (!path_.empty()) (void)work_progress::cleanup(path_);
}

std::string PrivateDir::keep() && {
  return std::exchange(path_, {});
}

}  // namespace tessary::restore

namespace tessary::work_progress {

IoStatus cleanup(const std::string& folder) {
  auto phase =
      Phase::enter(has_failure() ? "Temporäre Dateien nach Fehler aufräumen" : "Temporäre Dateien aufräumen");
  const std::string shown = text::lossy_utf8(folder);
  detail(fmt::format("Ordner: {}", shown), true);
  auto removed = throttle::remove_dir_all(folder);
  if (!removed && !removed.error().not_found()) {
    detail(fmt::format("Aufräumen fehlgeschlagen: {}: {}", shown, removed.error().text), true);
    return removed;
  }
  return {};
}

}  // namespace tessary::work_progress
