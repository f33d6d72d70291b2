/*
 * Checks a backup's archives against the sizes and SHA-256 digests in its metadata, for a whole
 * backup or for one item. Both whole-backup runs pass through prepare, which takes the operation
 * guard and opens the backup; they then compare archives with check_archive, add names the
 * metadata does not list, and have finish_success store a receipt only if nothing failed. One run
 * hashes in order on the caller's thread, the other in batches of threads that share a
 * SharedTally. The restore half checks and hashes through one open descriptor. VerifyAhead hashes
 * early on a thread, and take uses that digest only if the file is unchanged.
 */
#include "archive/verify.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>

#include "archive/archive_digest.h"
#include "common/fs_query.h"
#include "common/path.h"
#include "common/sha256.h"
#include "platform/file_flags.h"
#include "services/backup_progress.h"
#include "services/cancel.h"
#include "services/operation_guard.h"
#include "services/path_checks.h"
#include "services/throttle.h"
#include "services/work_progress.h"
#include "store/catalogue.h"
#include "store/layout.h"
#include "store/profiles.h"
#include "store/verification_state.h"

namespace tessary {

Json VerifyResult::to_json() const {
  Json j = Json::object();
  j["success"] = success;
  j["total_files"] = total_files;
  j["verified_files"] = verified_files;
  j["failed_files"] = failed_files;
  j["message"] = message;
  return j;
}

namespace {

// Upper bound on the archives the parallel run hashes at the same time, one thread each.
constexpr size_t kBatchSize = 4;

void send_log(const WindowHandle& window, const std::string& line) {
  if (window) window->emit("backup-log", Json(line));
}

// total must not be zero, since it is the divisor; both callers send from inside loops that run
// only when there are items. Integer division rounds down: 1 of 3 gives 33.
void send_progress(const WindowHandle& window, uint64_t done, uint64_t total) {
  if (!window) return;
  Json payload = Json::object();
  payload["message"] = fmt::format("{}/{} files verified", done, total);
  payload["progress"] = done * 100 / total;
  window->emit("backup-progress", payload);
}

// Clears VERIFY_CANCELLED and says so when it was set.
bool take_verify_cancel() {
  // Reading and clearing in one atomic step means a request is taken exactly once and does not
  // carry over into the next run.
  return VERIFY_CANCELLED.exchange(false);
}

std::unexpected<std::string> cancelled() {
  return fail_text("Verification cancelled");
}

// Missing is kept apart from Failed because verify_backup_impl sends no progress for a missing
// archive; both end up in failed_files.
struct ArchiveCheck {
  enum class Kind { Matched, Missing, Failed };
  Kind kind = Kind::Matched;
  std::string failure;  // the failed_files text unless matched
};

// One archive of a stored backup against its recorded digest, as both verifications check it.
ArchiveCheck check_archive(const std::string& dir, const BackupItem& item) {
  const std::string path = dir + "/" + item.archive;
  // require_archives has already seen an entry of this name, so a failure here means, for example,
  // that it vanished since or is a link that leads nowhere.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {ArchiveCheck::Kind::Missing, item.archive + ": File not found"};
  // Restore refuses an archive whose size differs from the record, so verification does too.
  if (static_cast<uint64_t>(st.st_size) != item.archive_size_bytes)
    return {ArchiveCheck::Kind::Failed, "Archive size mismatch: " + item.archive};
  // Reached only when the size fits, so an archive of the wrong length is rejected without being
  // read.
  auto digest = hash_file(path);
  if (!digest)
    return {ArchiveCheck::Kind::Failed, fmt::format("{}: Read error: {}", item.archive, digest.error())};
  if (digest_equal_ignore_case(*digest, item.hash)) return {};
  return {ArchiveCheck::Kind::Failed,
          fmt::format("{}: Hash mismatch (expected: {}, computed: {})", item.archive, item.hash.substr(0, 16),
                      digest->substr(0, 16))};
}

// Every name in the folder path (no link followed).
IoResult<std::vector<std::string>> names_in(const std::string& path) {
  platform::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(IoError::last());
  return files::entry_names(dir.get());
}

// Archives in the backup folder and manifests of the backup that the metadata does not list: a listing
// that lost an item would otherwise pass without it.

std::vector<std::string> unlisted(const std::string& root, std::string_view timestamp,
                                  const BackupMetadata& metadata) {
  std::set<std::string> listed;
  for (const auto& item : metadata.items) listed.insert(item.archive);
  std::vector<std::string> failures;
  // Keeps an unlisted backup item to one line when both its files exist: "x.aarset" in the data
  // folder and "x.aarset.json" among the manifests both reduce to "x.aarset", and the archive is
  // reported first.
  std::set<std::string> reported;
  auto report = [&](const std::string& archive, std::string_view what) {
    if (!listed.contains(archive) && reported.insert(archive).second)
      failures.push_back(fmt::format("{}: {} not listed in metadata.json", archive, what));
  };
  const std::string dir = paths::join(root, fmt::format("data/{}", timestamp));
  if (auto names = names_in(dir)) {
    for (const auto& name : *names)
      if (name.ends_with(".aarset")) report(name, "Archive");
  } else {
    // An unreadable data folder is itself a failure, because nothing could then be said about
    // stray archives in it.
    failures.push_back(fmt::format("{}: {}", timestamp, names.error().text));
  }
  const std::string manifests = paths::join(root, fmt::format("inventories/{}/manifests", timestamp));
  auto names = names_in(manifests);
  if (!names) {
    // A backup without a manifests folder is accepted; any other error in listing it counts as a
    // failure.
    if (!names.error().not_found()) failures.push_back(fmt::format("{}: {}", manifests, names.error().text));
    return failures;
  }
  // The suffix is five characters, so "x.aarset.json" yields "x.aarset", and a file called just
  // ".json" is skipped because no archive name would be left.
  for (const auto& name : *names)
    if (name.ends_with(".json") && name.size() > 5) report(name.substr(0, name.size() - 5), "Manifest");
  return failures;
}

// Before begin takes the evidence: an archive that cannot be examined is named, not just the error.
Status require_archives(const std::string& dir, const BackupMetadata& metadata) {
  // The metadata is validated before any archive name from it is joined into a path.
  TRY_VOID(validate_backup_metadata(metadata));
  for (const auto& item : metadata.items) {
    struct stat st {};
    // lstat looks at the entry itself, so a link passes here whatever it points to.
    if (::lstat(paths::join(dir, item.archive).c_str(), &st) != 0)
      return fail_text(fmt::format("{}: {}", item.archive, restore::io_error_text(IoError::last())));
  }
  return {};
}

// What both verifications hold from their set-up to their return. Members end in reverse order: the
// throttle first, then the progress session, the operation guard last.
struct Prepared {
  restore::OperationGuard guard;
  std::optional<backup::BackupProgress> progress;
  throttle::Guard throttle;
  DiskFolder folder;  // data/<timestamp>, opened without following a link
  std::string dir;    // reaches exactly that folder
  std::string root;
  std::string timestamp;
  BackupMetadata metadata;
  verification_state::Evidence evidence;
};

// Sets up either run. The guard comes first, so configuration and metadata are read while it is
// held. Any step that fails returns its error, and what was acquired so far is released by the
// destructors of the locals.
Result<Prepared> prepare(const WindowHandle& window, std::string_view target_path, std::string_view timestamp,
                         std::string_view profile_id, bool with_progress) {
  auto guard = TRY(restore::OperationGuard::acquire_with_backup_mode(false));
  std::optional<backup::BackupProgress> progress;
  if (with_progress) progress.emplace(backup::BackupProgress::attach(window));
  const BackupConfig config = TRY(load_config());
  auto throttle = TRY(throttle::activate(throttle_settings(config), target_path));
  if (auto text = throttle::describe()) send_log(window, "🌡️ " + *text);
  // The timestamp becomes a path component in profile_root's folders and in unlisted, so both
  // checks come before its first use.
  TRY_VOID(restore::validate_component(timestamp));
  TRY_VOID(validate_backup_timestamp(timestamp));
  const std::string root = TRY(profile_root(target_path, profile_id));
  FinishedBackup backup = TRY(open_finished_backup(target_path, timestamp, profile_id));
  // Taken before backup.folder is moved into the result below.
  std::string dir = backup.folder.at();
  TRY_VOID(require_archives(dir, backup.metadata));
  // begin runs before any archive is hashed; finish_success later hands this evidence to
  // record_success together with the same folder and metadata.
  auto evidence = TRY(verification_state::begin(backup.folder, backup.metadata));
  // Positional initialisation: the values must stay in the order in which Prepared declares its
  // members.
  return Prepared{std::move(guard),       std::move(progress),
                  std::move(throttle),    std::move(backup.folder),
                  std::move(dir),         root,
                  std::string(timestamp), std::move(backup.metadata),
                  std::move(evidence)};
}

// Records the receipt of a passed run; a receipt that could not be stored becomes a warning line.
Status finish_success(const Prepared& run, std::string& message) {
  // A warning only lengthens the message and the run still passes, while an error from
  // record_success replaces the whole result. Callers must therefore log the message after this
  // call.
  auto warning = TRY(verification_state::record_success(run.folder, run.metadata, run.evidence));
  if (warning) message += "\n⚠️ " + *warning;
  return {};
}

// What the workers of the parallel verification share for their lifetime.
struct SharedTally {
  // The counter is atomic and needs no lock; failures is guarded by mutex while workers run. The
  // caller's thread reads both only after run_batch has joined its workers. Within a batch,
  // failures appear in the order the threads finish.
  std::atomic<uint64_t> verified{0};
  std::mutex mutex;
  std::vector<std::string> failures;
};

// Hashes one batch, a thread per archive, and joins every thread it started before it returns, also
// when a later thread cannot be started or an earlier one failed.
Status run_batch(const std::string& dir, std::span<const BackupItem> batch, SharedTally& tally) {
  // Declared before workers, so it outlives the threads that refer to it, even if the function is
  // left by an exception and the jthread destructors do the joining.
  std::atomic<bool> abnormal{false};
  std::optional<std::string> start_failure;
  std::vector<std::jthread> workers;
  workers.reserve(batch.size());
  for (const BackupItem& item : batch) {
    try {
      // Folder and item are copied into the thread; tally and abnormal are shared by reference,
      // which holds because every worker is joined before the return.
      workers.emplace_back([dir, item, &tally, &abnormal] {
        try {
          ArchiveCheck check = check_archive(dir, item);
          if (check.kind == ArchiveCheck::Kind::Matched) {
            tally.verified.fetch_add(1);
          } else {
            std::lock_guard lock(tally.mutex);
            tally.failures.push_back(std::move(check.failure));
          }
        } catch (...) {
          // An exception that left the thread function would end the process, so it is reduced to
          // a flag that turns the batch into an error.
          abnormal.store(true);
        }
      });
    } catch (const std::system_error& e) {
      start_failure = fmt::format("Verification worker could not be started: {}", e.what());
      break;
    }
  }
  // The join must come before abnormal is read, otherwise a worker could still set it afterwards.
  for (auto& worker : workers) worker.join();
  if (start_failure) return fail_text(*start_failure);
  if (abnormal.load()) return fail_text("Verification worker failed");
  return {};
}

}  // namespace

// Mismatches, missing archives and stray names come back as a VerifyResult with success false; an
// error is returned for a failed set-up, a cancellation or a failed receipt.
Result<VerifyResult> verify_backup_impl(const WindowHandle& window, std::string_view target_path,
                                        std::string_view timestamp, std::string_view profile_id) {
  Prepared run = TRY(prepare(window, target_path, timestamp, profile_id, true));
  const auto& items = run.metadata.items;
  const uint64_t total = items.size();
  // Collected before the test for an empty backup, so metadata with no items does not pass as
  // empty while archives or manifests lie in the folders.
  std::vector<std::string> extra = unlisted(run.root, run.timestamp, run.metadata);
  if (total == 0 && extra.empty()) {
    send_log(window, "Keine Dateien im Backup zum Verifizieren.");
    return VerifyResult{true, 0, 0, {}, "Keine Dateien zum Verifizieren"};
  }

  VerifyResult result;
  result.total_files = total;
  // Counting from 1 lets i serve as the progress figure too; the item is therefore at i - 1.
  for (uint64_t i = 1; i <= total; ++i) {
    const BackupItem& item = items[i - 1];
    if (take_verify_cancel()) return cancelled();
    send_log(window, fmt::format("Verifiziere {}/{}: {}", i, total, item.archive));
    ArchiveCheck check = check_archive(run.dir, item);
    if (check.kind == ArchiveCheck::Kind::Matched)
      ++result.verified_files;
    else
      result.failed_files.push_back(std::move(check.failure));
    // Only check.failure has been moved from, so kind is still valid.
    if (check.kind != ArchiveCheck::Kind::Missing) send_progress(window, i, total);
  }
  std::ranges::move(extra, std::back_inserter(result.failed_files));

  result.success = result.failed_files.empty();
  result.message = result.success ? fmt::format("All {} files verified successfully!", total)
                                  : fmt::format("{} of {} files failed", result.failed_files.size(), total);
  // Last look before the receipt: a cancellation that arrived during the final archive must not
  // leave a recorded success.
  if (take_verify_cancel()) return cancelled();
  if (result.success) TRY_VOID(finish_success(run, result.message));
  send_log(window, result.message);
  return result;
}

Result<VerifyResult> verify_backup_parallel_impl(const WindowHandle& window, std::string_view target_path,
                                                 std::string_view timestamp, std::string_view profile_id) {
  Prepared run = TRY(prepare(window, target_path, timestamp, profile_id, false));
  const std::vector<BackupItem> items = run.metadata.items;
  const uint64_t total = items.size();
  send_log(window, fmt::format("🔍 Parallel verification of {} files...", total));

  SharedTally tally;
  uint64_t done = 0;
  // With 10 items the batches start at 0, 4 and 8 and hold 4, 4 and 2, so progress reads 40, 80
  // and 100 percent. Each batch waits for its slowest archive before the next begins.
  for (size_t start = 0; start < items.size(); start += kBatchSize) {
    if (take_verify_cancel()) return cancelled();
    const size_t count = std::min(kBatchSize, items.size() - start);
    // An error here means a worker could not start or threw, not that an archive was bad; the
    // results tallied so far are dropped.
    TRY_VOID(run_batch(run.dir, std::span(items).subspan(start, count), tally));
    done += count;
    send_progress(window, done, total);
  }
  if (take_verify_cancel()) return cancelled();

  VerifyResult result;
  result.total_files = total;
  result.verified_files = tally.verified.load();
  result.failed_files = std::move(tally.failures);
  std::ranges::move(unlisted(run.root, run.timestamp, run.metadata), std::back_inserter(result.failed_files));
  // The count is checked as well, so an item that was neither verified nor reported as failed
  // could not pass.
  result.success = result.failed_files.empty() && result.verified_files == total;
  result.message = result.success ? fmt::format("✅ All {} files verified successfully (parallel)!", total)
                                  : fmt::format("❌ {} of {} files failed", result.failed_files.size(), total);
  if (take_verify_cancel()) return cancelled();
  if (result.success) TRY_VOID(finish_success(run, result.message));
  send_log(window, result.message);
  return result;
}

namespace restore {

// The verified descriptor is dropped at once. A caller that goes on to read the archive should use
// open_verified_item, so that it reads the file that was hashed.
Status verify_item(const std::string& backup_dir, const BackupItem& item) {
  TRY(open_verified_item(backup_dir, item));
  return {};
}

namespace {

// The checks of verify_item before the digest: name, digest form, file type (no link followed), size.
Result<platform::UniqueFd> open_checked_item(const std::string& path, const BackupItem& item) {
  TRY_VOID(validate_component(item.archive));
  if (!is_sha256_hex(item.hash)) return fail_text("Invalid SHA-256 for " + item.path);
  // One open file is checked and hashed; O_NONBLOCK keeps a FIFO put in its place from blocking the open.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // With O_NOFOLLOW, open reports a link as the last path component with ELOOP.
  if (!fd && errno == ELOOP) return fail_text("Not a regular archive: " + item.archive);
  if (!fd) return fail_text(fmt::format("{}: {}", item.archive, io_error_text(IoError::last())));
  // Type and size are taken from the open descriptor, not the path, so they describe the very file
  // that gets hashed.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail_text(fmt::format("{}: {}", item.archive, io_error_text(IoError::last())));
  if (!S_ISREG(st.st_mode)) return fail_text("Not a regular archive: " + item.archive);
  if (static_cast<uint64_t>(st.st_size) != item.archive_size_bytes)
    return fail_text("Archive size mismatch: " + item.archive);
  // The flag was needed only for the open; once the file is known to be regular, the caller gets
  // an ordinary blocking descriptor.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail_text(fmt::format("{}: {}", item.archive, io_error_text(IoError::last())));
  return fd;
}

// hash_open_file takes over the descriptor it is given, so it receives a duplicate and fd stays
// open for the caller. Both share one file offset, so do not assume that fd still stands at the
// start afterwards. stop, when given, lets another thread end the hashing early.
Result<std::string> digest_of(int fd, const std::string& path, const BackupItem& item,
                              const std::atomic<bool>* stop = nullptr) {
  platform::UniqueFd hashed(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!hashed) return fail_text(fmt::format("{}: {}", item.archive, io_error_text(IoError::last())));
  return hash_open_file(std::move(hashed), path, stop);
}

Status digest_matches(const std::string& digest, const BackupItem& item) {
  if (digest.size() != 64 || !digest_equal_ignore_case(digest, item.hash))
    return fail_text("SHA-256 mismatch: " + item.archive);
  return {};
}

}  // namespace

// Returns the descriptor that was hashed, so a different file renamed onto the path afterwards
// does not change what the caller reads.
Result<platform::UniqueFd> open_verified_item(const std::string& backup_dir, const BackupItem& item) {
  const std::string path = backup_dir + "/" + item.archive;
  auto fd = TRY(open_checked_item(path, item));
  TRY_VOID(digest_matches(TRY(digest_of(fd.get(), path, item)), item));
  return fd;
}

// Starts the early hash, unless a throttle limiter applies to the path; take then does the work
// itself. The thread uses this object's members, so the object must stay in place until the thread
// is joined.
VerifyAhead::VerifyAhead(std::string backup_dir, BackupItem item)
    : backup_dir_(std::move(backup_dir)), item_(std::move(item)) {
  const std::string path = backup_dir_ + "/" + item_.archive;
  if (throttle::limiter_for(path)) return;
  try {
    // CarriedCancel is constructed on the creating thread and adopted on the new one.
    thread_ = std::thread([this, path, carried = CarriedCancel()] {
      carried.adopt();
      // Errors are not reported from here: digest_ stays empty, and take repeats the checks and
      // the hash and returns the error itself.
      auto fd = open_checked_item(path, item_);
      if (!fd || ::fstat(fd->get(), &hashed_) != 0) return;
      if (auto digest = digest_of(fd->get(), path, item_, &stop_)) {
        // Set only after a complete digest. No lock is needed because take reads these members
        // after joining the thread.
        digest_ = std::move(*digest);
        held_ = std::move(*fd);
      }
    });
  } catch (const std::system_error&) {
    // No thread: take() hashes.
  }
}

VerifyAhead::~VerifyAhead() {
  stop();
}

// The flag goes up before the join, so the wait is cut short instead of lasting for the rest of
// the archive. Calling it again, or after take has joined, is harmless because of the joinable
// test.
void VerifyAhead::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// Opens and checks the file afresh, then accepts the early digest only if the file's state equals
// the one recorded before hashing began. In every other case, including an early mismatch, it
// hashes again, so a reported mismatch comes from a fresh read.
Status VerifyAhead::take() {
  const std::string path = backup_dir_ + "/" + item_.archive;
  auto fd = TRY(open_checked_item(path, item_));
  // A cancellation stops the digest here as it would have stopped verify_item's.
  if (thread_.joinable() && !any_cancelled()) {
    struct stat now {};
    if (::fstat(fd.get(), &now) == 0) {
      auto phase = work_progress::Phase::enter("Archiv-Prüfsumme berechnen");
      thread_.join();
      // The file hashed ahead is still open, so its inode number cannot have gone to another file.
      if (digest_ && platform::same_state(hashed_, now) && digest_matches(*digest_, item_)) return {};
    }
    // If fstat failed the thread may still be running and is stopped here; after the join above
    // there is nothing left to wait for.
    stop();
  }
  // Called without stop_, which may already be set and would end this hash too.
  return digest_matches(TRY(digest_of(fd.get(), path, item_)), item_);
}

}  // namespace restore
}  // namespace tessary
