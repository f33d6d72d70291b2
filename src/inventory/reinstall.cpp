/*
 * Turns a backup's inventory texts back into installed software by running the user's `mas`,
 * `brew` and VS Code commands. Each restore function reads and validates its list, returns 0 when
 * it is empty and only then looks up the tool, so an empty list succeeds even where the tool is
 * missing. Installers go through install, which turns the outcome into a Status. App Store and
 * extension ids are spread over threads by run_batches, while Homebrew entries run one after
 * another. The counters and failure texts are touched only by the calling thread, so they need no
 * lock.
 */
#include "inventory/reinstall.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "common/fd_io.h"
#include "common/path.h"
#include "common/text.h"
#include "inventory/collectors.h"
#include "inventory/tool_lookup.h"
#include "inventory/unicode_scan.h"
#include "platform/fd.h"
#include "services/cancel.h"
#include "services/private_dir.h"
#include "services/process.h"

namespace tessary {

namespace {

using std::chrono::seconds;

constexpr const char* kRestoreLog = "restore-log";
constexpr const char* kBeerPrefix = "\xF0\x9F\x8D\xBA ";
constexpr size_t kMasBatch = 4;
constexpr size_t kExtensionBatch = 6;

void log_line(const WindowHandle& window, const std::string& line) {
  if (window) window->emit(kRestoreLog, Json(line));
}

// Runs one installer and judges it by label. With a cancel flag set the installer is not started.
Status install(Command command, seconds limit, const WindowHandle& window, std::string_view label) {
  // Checking here, once per item, lets a cancelled run still walk through its remaining items:
  // each returns this error at once and is recorded, so the call ends as a failure and not as a
  // short success count.
  if (any_cancelled()) return fail_text(kVorgangAbgebrochen);
  const std::string prefix = window ? kBeerPrefix : "";
  ChildOutput out =
      TRY(run_child(std::move(command), limit, window, window ? kRestoreLog : "", prefix, 1, {}));
  return restore::require_success(label, out);
}

std::string join_failures(const std::vector<std::string>& failures) {
  return fmt::format("{}", fmt::join(failures, "; "));
}

// Runs job for every item, width items at a time on threads of their own; a batch starts only when
// every thread of the previous one has ended. Results are taken in start order. Fails only when a
// thread cannot be created (after joining those already started).
Status run_batches(const std::vector<std::string>& items, size_t width,
                   const std::function<Status(const std::string&)>& job, std::string_view abnormal,
                   uint64_t& done, std::vector<std::string>& failures,
                   const std::function<void()>& after_batch) {
  // With 10 items and a width of 4 the batches start at 0, 4 and 8 and hold 4, 4 and 2 items; an
  // empty list runs no batch.
  for (size_t first = 0; first < items.size(); first += width) {
    const size_t count = std::min(width, items.size() - first);
    // One slot per thread, sized before the first thread starts and not resized afterwards, so the
    // references the threads hold stay valid and no two threads write the same slot.
    std::vector<std::optional<Status>> results(count);
    std::vector<std::thread> threads;
    std::optional<std::string> spawn_error;
    for (size_t i = 0; i < count; ++i) {
      try {
        // The item is copied into the thread, while job and slot are references; they outlive the
        // thread because every started thread is joined below.
        threads.emplace_back([&job, &slot = results[i], item = items[first + i]] {
          // An exception that left a thread function would end the whole process through
          // std::terminate. Swallowed here, it leaves the slot empty, which the tally below
          // reports with the abnormal text.
          try {
            slot = job(item);
          } catch (...) {
          }
        });
      } catch (const std::exception& e) {
        spawn_error = fmt::format("Cannot start worker thread: {}", e.what());
        break;
      }
    }
    // This must come before the error return: destroying a std::thread that is still joinable
    // calls std::terminate. The join also makes the results written by the threads visible here.
    for (std::thread& t : threads) t.join();
    if (spawn_error) return fail_text(*spawn_error);
    for (std::optional<Status>& r : results) {
      if (!r)
        failures.emplace_back(abnormal);
      else if (*r)
        ++done;
      else
        failures.push_back(std::move(r->error()));
    }
    after_batch();
  }
  return {};
}

// The first white-space separated word of every line of `mas list`.
std::set<std::string> installed_mas_ids(std::string_view listing) {
  std::set<std::string> ids;
  // split_lines returns views into this string, so it has to stay alive for the whole loop.
  std::string decoded = text::lossy_utf8(listing);
  for (std::string_view line : restore::split_lines(decoded)) {
    std::string_view rest = inventory::trim_start(line);
    if (rest.empty()) continue;
    inventory::Found ws = inventory::find_white_space(rest);
    // For "  123 Name (1.0)" trim_start leaves "123 Name (1.0)", the first space is at offset 3
    // and "123" is stored; a line of one word has no white space after it and is stored whole.
    ids.emplace(rest.substr(0, ws.offset == inventory::kNotFound ? rest.npos : ws.offset));
  }
  return ids;
}

// O_EXCL fails if the name already exists instead of reusing that file, O_NOFOLLOW refuses a link
// as the last path part, and mode 0600 keeps the file to its owner.
Status write_brewfile(const std::string& path, std::string_view content) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail_text(IoError::last().text);
  auto written = files::write_all(fd.get(), content);
  if (!written) return fail_text(written.error().text);
  return {};
}

}  // namespace

Result<uint64_t> restore_mas_apps(const std::string& backup_dir, const std::string& archive,
                                  bool /*overwrite*/, const WindowHandle& window) {
  std::string text = TRY(restore::read_inventory(paths::join(backup_dir, archive), kMasAppsFile));
  std::vector<std::string> ids = TRY(restore::mas_ids(text));
  if (ids.empty()) return 0;
  auto mas = find_homebrew_command("mas");
  if (!mas) return fail_text("Mac App Store command 'mas' not installed");
  ChildOutput listing = TRY(run_with_timeout(Command(*mas, {"list"}), seconds(60)));
  TRY_VOID(restore::require_success("mas list", listing));
  const std::set<std::string> installed = installed_mas_ids(listing.stdout_bytes);
  std::vector<std::string> missing;
  // Ids are compared as text, and the missing ones are moved out of ids, which must not be read
  // after this loop.
  for (std::string& id : ids)
    if (!installed.contains(id)) missing.push_back(std::move(id));
  if (missing.empty()) return 0;

  const size_t total = missing.size();
  uint64_t done = 0;
  std::vector<std::string> failures;
  // The workers pass no window, so installer output is not forwarded from several threads at once;
  // progress comes from the callback below, which run_batches calls between batches.
  auto job = [&mas](const std::string& id) {
    return install(Command(*mas, {"install", id}), seconds(900), nullptr, fmt::format("MAS {}", id));
  };
  TRY_VOID(run_batches(missing, kMasBatch, job, "MAS worker failed", done, failures, [&] {
    log_line(window, fmt::format("MAS: {}/{} installed, {} failed", done, total, failures.size()));
  }));
  if (!failures.empty())
    return fail_text(fmt::format("{}/{} MAS apps installed; {}", done, total, join_failures(failures)));
  return done;
}

Result<uint64_t> restore_homebrew_packages(const std::string& backup_dir, const std::string& archive,
                                           bool overwrite, const WindowHandle& window) {
  std::string text = TRY(restore::read_inventory(paths::join(backup_dir, archive), kHomebrewPackagesFile));
  std::vector<restore::BrewEntry> entries = TRY(restore::brew_entries(text));
  if (entries.empty()) return 0;
  auto brew = find_brew_path();
  if (!brew) return fail_text("Homebrew not installed");
  log_line(window, "Installing Brewfile package names. Bundle service/link options are not applied.");
  return restore::install_brew_entries(*brew, entries, overwrite, window);
}

Result<uint64_t> restore_vscode_extensions(const std::string& backup_dir, const std::string& archive,
                                           bool overwrite) {
  std::string text = TRY(restore::read_inventory(paths::join(backup_dir, archive), kVscodeExtensionsFile));
  std::vector<std::string> ids = TRY(restore::extension_ids(text));
  if (ids.empty()) return 0;
  auto code = find_vscode_command_for_reinstall();
  if (!code) return fail_text("VS Code command not found");
  return restore::install_extensions(*code, ids, overwrite);
}

namespace restore {

namespace {

// Whether `brew list --formula|--cask --versions <name>` ran, succeeded and printed something.
bool brew_installed(const std::string& brew, const BrewEntry& entry) {
  // After a cancel the probe is skipped and the entry counts as not installed; the install call
  // that follows then refuses it, so it is still recorded.
  if (any_cancelled()) return false;
  const std::string kind_flag = entry.kind == "cask" ? "--cask" : "--formula";
  auto probe = run_with_timeout(Command(brew, {"list", kind_flag, "--versions", entry.name}), seconds(60));
  return probe && probe->status.success() && !probe->stdout_bytes.empty();
}

}  // namespace

Result<uint64_t> install_brew_entries(const std::string& brew, const std::vector<BrewEntry>& entries,
                                      bool overwrite, const WindowHandle& window) {
  uint64_t done = 0;
  std::vector<std::string> failures;
  std::vector<const BrewEntry*> bundle;
  auto record = [&](const Status& outcome) {
    if (outcome)
      ++done;
    else
      failures.push_back(outcome.error());
  };
  constexpr seconds kBrewLimit(7200);
  for (const BrewEntry& entry : entries) {
    const std::string label = fmt::format("brew {}", entry.name);
    if (entry.kind == "tap") {
      record(install(Command(brew, {"tap", entry.name}), kBrewLimit, window, label));
    } else if (entry.kind == "brew" || entry.kind == "cask") {
      const std::string kind_flag = entry.kind == "cask" ? "--cask" : "--formula";
      const bool installed = brew_installed(brew, entry);
      // A skipped entry counts neither as done nor as failed: of three formulae with one already
      // installed, the result without overwrite is at most 2.
      if (installed && !overwrite) continue;
      const char* verb = installed ? "reinstall" : "install";
      record(install(Command(brew, {verb, kind_flag, entry.name}), kBrewLimit, window, label));
    } else {
      bundle.push_back(&entry);
    }
  }

  if (!bundle.empty()) {
    // The folder object has to live until the Bundle run has ended, because brew reads the
    // Brewfile from it.
    PrivateDir folder = TRY(PrivateDir::temp());
    const std::string brewfile = paths::join(folder.path(), "Brewfile");
    TRY_VOID(write_brewfile(brewfile, extension_brewfile(bundle)));
    Command command(brew,
                    {"bundle", "install", "--file", brewfile, overwrite ? "--upgrade" : "--no-upgrade"});
    command.set_env("HOMEBREW_NO_AUTO_UPDATE", "1");
    Status outcome = install(std::move(command), kBrewLimit, window, "Homebrew Bundle packages");
    // Bundle gives one outcome for all its entries. With 2 formulae done and 3 bundled entries,
    // success makes 5; failure leaves 2 and adds a single failure text, however many of the 3 were
    // installed.
    if (outcome)
      done += bundle.size();
    else
      failures.push_back(outcome.error());
  }

  if (!failures.empty())
    return fail_text(fmt::format("{} Homebrew entries completed; {}", done, join_failures(failures)));
  return done;
}

Result<uint64_t> install_extensions(const std::string& code, const std::vector<std::string>& ids,
                                    bool force) {
  if (ids.empty()) return 0;
  uint64_t done = 0;
  std::vector<std::string> failures;
  auto job = [&code, force](const std::string& id) {
    Command command(code, {"--install-extension", id});
    if (force) command.arg("--force");
    return install(std::move(command), seconds(900), nullptr, id);
  };
  TRY_VOID(run_batches(ids, kExtensionBatch, job, "Extension worker failed", done, failures, [] {}));
  if (!failures.empty())
    return fail_text(
        fmt::format("{}/{} extensions installed; {}", done, ids.size(), join_failures(failures)));
  return done;
}

}  // namespace restore

}  // namespace tessary
