/*
 * Turns a command call by name into one answer. dispatch_with looks the name up in a constant
 * table, lets the row's prepare function read and check the arguments on the calling thread, and
 * gets back a body with its values bound in. Sync bodies run right there; Async ones go to the
 * pool, whose completion answers later from another thread. A bad argument, a failed body and an
 * exception escaping a body all end as an error text through the same helper. The cancel and reset
 * commands work on global flags instead of a slot in Commands.
 */
#include "app/dispatcher.h"

#include <fmt/format.h>

#include <array>
#include <exception>

#include "app/args.h"
#include "services/cancel.h"
#include "services/path_checks.h"
#include "store/layout.h"

namespace tessary::app {
namespace {

// Reads a command's arguments and gives the body that runs it.
using Prepare = Result<TaskBody> (*)(const Commands&, const Call&, const ArgReader&);

// One row of the command table. fault_prefix is null for Sync rows and must not be null for Async
// ones, since dispatch_with builds a string from it; an empty text means no prefix.
struct Entry {
  CommandInfo info;
  const char* fault_prefix;  // long commands: the answer's prefix when the body does not complete
  Prepare prepare;
};

// The body that calls fn with the read arguments.
template <typename Fn, typename... Args>
TaskBody body_of(const Fn& fn, std::string_view name, Args... args) {
  // An empty slot still yields a body, so its refusal takes the same way as other errors. As
  // prepare has read the arguments before, a bad argument is reported ahead of the missing slot.
  if (!fn) {
    std::string text = fmt::format("Command {} is not available", name);
    return [text] { return Answer(std::unexpected(text)); };
  }
  // Function and arguments are copied into the body, so it needs neither the Commands nor the Call
  // when a pool thread runs it later. Running it moves the arguments out, which needs mutable and
  // means a body can run only once with its values.
  return [fn, ... args = std::move(args)]() mutable { return fn(std::move(args)...); };
}

// Timestamps name one folder of the target.
Status check_timestamp(const std::string& timestamp) {
  return restore::validate_component(timestamp);
}

// A command that deletes or writes below a backup must be given a backup's name.
Status check_backup_timestamp(const std::string& timestamp) {
  TRY_VOID(check_timestamp(timestamp));
  return validate_backup_timestamp(timestamp);
}

// Only raises the flag and answers at once; it does not wait for the backup to stop. As a Sync
// command it does not queue behind jobs in the pool.
Answer cancel_backup() {
  BACKUP_CANCELLED.store(true);
  return Json(nullptr);
}

Answer cancel_operation() {
  BACKUP_CANCELLED.store(true);
  VERIFY_CANCELLED.store(true);
  return Json(nullptr);
}

Answer reset_operation_state() {
  // Refused while a disk operation is active, because lowering the flags then could wipe out a
  // cancel it has not seen yet.
  if (restore::ACTIVE_DISK_OPERATION.load()) return fail_text(kAnotherOperationRunning);
  BACKUP_CANCELLED.store(false);
  VERIFY_CANCELLED.store(false);
  return Json(nullptr);
}

// The field's name serves as both slot and text, so the two cannot differ. The lambda captures
// nothing, which lets it convert to the Prepare function pointer.
#define TESSARY_NO_ARGS(field)                                               \
  [](const Commands& c, const Call&, const ArgReader&) -> Result<TaskBody> { \
    return body_of(c.field, #field);                                         \
  }

// target, timestamp, profile: the shape of many commands about one backup; check is the timestamp's check.
#define TESSARY_BACKUP_ARGS_CHECKED(field, check)                              \
  [](const Commands& c, const Call&, const ArgReader& a) -> Result<TaskBody> { \
    auto target = TRY(a.text("targetPath"));                                   \
    auto timestamp = TRY(a.text("timestamp"));                                 \
    auto profile = TRY(a.text("profileId"));                                   \
    TRY_VOID(check(timestamp));                                                \
    return body_of(c.field, #field, target, timestamp, profile);               \
  }
#define TESSARY_BACKUP_ARGS(field) TESSARY_BACKUP_ARGS_CHECKED(field, check_timestamp)
// The same for a command that deletes or writes below the backup.
#define TESSARY_CHANGING_BACKUP_ARGS(field) TESSARY_BACKUP_ARGS_CHECKED(field, check_backup_timestamp)

// Differs from the macros above in passing the calling window first, the order the verify slots
// take. The timestamp goes through the strict check.
#define TESSARY_VERIFY_ARGS(field)                                                  \
  [](const Commands& c, const Call& call, const ArgReader& a) -> Result<TaskBody> { \
    auto target = TRY(a.text("targetPath"));                                        \
    auto timestamp = TRY(a.text("timestamp"));                                      \
    auto profile = TRY(a.text("profileId"));                                        \
    TRY_VOID(check_backup_timestamp(timestamp));                                    \
    return body_of(c.field, #field, call.window, target, timestamp, profile);       \
  }

// Each row ties a name and mode to its argument reader. TRY leaves at the first failure, so the
// order of the reads decides which error is reported. The size must equal the number of rows: more
// rows do not compile, fewer leave rows with a null prepare.
const std::array<Entry, 44> kTable{{
    {{"list_profiles", Mode::Sync}, nullptr, TESSARY_NO_ARGS(list_profiles)},
    {{"select_profile", Mode::Sync},
     nullptr,
     [](const Commands& c, const Call&, const ArgReader& a) -> Result<TaskBody> {
       auto id = TRY(a.text("profileId"));
       return body_of(c.select_profile, "select_profile", id);
     }},
    {{"create_profile", Mode::Sync},
     nullptr,
     [](const Commands& c, const Call&, const ArgReader& a) -> Result<TaskBody> {
       auto name = TRY(a.text("name"));
       auto copy = TRY(a.boolean("copyCurrent"));
       return body_of(c.create_profile, "create_profile", name, copy);
     }},
    {{"rename_profile", Mode::Sync},
     nullptr,
     [](const Commands& c, const Call&, const ArgReader& a) -> Result<TaskBody> {
       auto id = TRY(a.text("profileId"));
       auto name = TRY(a.text("name"));
       return body_of(c.rename_profile, "rename_profile", id, name);
     }},
    {{"delete_profile", Mode::Sync},
     nullptr,
     [](const Commands& c, const Call&, const ArgReader& a) -> Result<TaskBody> {
       auto id = TRY(a.text("profileId"));
       return body_of(c.delete_profile, "delete_profile", id);
     }},
    {{"load_config", Mode::Sync}, nullptr, TESSARY_NO_ARGS(load_config)},
    {{"save_config", Mode::Sync},
     nullptr,
     [](const Commands& c, const Call&, const ArgReader& a) -> Result<TaskBody> {
       auto config = TRY(a.config("config"));
       return body_of(c.save_config, "save_config", config);
     }},
    {{"check_homebrew", Mode::Sync}, nullptr, TESSARY_NO_ARGS(check_homebrew)},
    {{"check_mas", Mode::Sync}, nullptr, TESSARY_NO_ARGS(check_mas)},
    {{"get_mas_apps", Mode::Sync}, nullptr, TESSARY_NO_ARGS(get_mas_apps)},
    {{"get_brew_packages", Mode::Sync}, nullptr, TESSARY_NO_ARGS(get_brew_packages)},
    {{"get_vscode_extensions", Mode::Sync}, nullptr, TESSARY_NO_ARGS(get_vscode_extensions)},
    {{"get_manual_apps", Mode::Sync}, nullptr, TESSARY_NO_ARGS(get_manual_apps)},
    {{"get_manual_apps_from_backup", Mode::Sync}, nullptr, TESSARY_BACKUP_ARGS(get_manual_apps_from_backup)},
    {{"get_app_settings_sources", Mode::Async}, "", TESSARY_NO_ARGS(get_app_settings_sources)},
    {{"list_user_folders", Mode::Sync}, nullptr, TESSARY_NO_ARGS(list_user_folders)},
    {{"get_home_dir", Mode::Sync}, nullptr, TESSARY_NO_ARGS(get_home_dir)},
    {{"check_read_permission", Mode::Sync},
     nullptr,
     [](const Commands& c, const Call&, const ArgReader& a) -> Result<TaskBody> {
       auto path = TRY(a.text("path"));
       return body_of(c.check_read_permission, "check_read_permission", path);
     }},
    {{"check_full_disk_access", Mode::Sync}, nullptr, TESSARY_NO_ARGS(check_full_disk_access)},
    {{"get_external_volumes", Mode::Sync}, nullptr, TESSARY_NO_ARGS(get_external_volumes)},
    {{"detect_backup_volume", Mode::Sync}, nullptr, TESSARY_NO_ARGS(detect_backup_volume)},
    {{"dry_run_backup", Mode::Sync},
     nullptr,
     [](const Commands& c, const Call&, const ArgReader& a) -> Result<TaskBody> {
       auto target = TRY(a.text("targetPath"));
       auto dirs = TRY(a.texts("directories"));
       return body_of(c.dry_run_backup, "dry_run_backup", target, dirs);
     }},
    {{"list_backups", Mode::Sync},
     nullptr,
     [](const Commands& c, const Call&, const ArgReader& a) -> Result<TaskBody> {
       auto target = TRY(a.text("targetPath"));
       return body_of(c.list_backups, "list_backups", target);
     }},
    {{"list_backup_files", Mode::Sync}, nullptr, TESSARY_BACKUP_ARGS(list_backup_files)},
    {{"delete_backup", Mode::Sync}, nullptr, TESSARY_CHANGING_BACKUP_ARGS(delete_backup)},
    {{"apply_retention_policy", Mode::Sync},
     nullptr,
     [](const Commands& c, const Call&, const ArgReader& a) -> Result<TaskBody> {
       auto target = TRY(a.text("targetPath"));
       // Either limit may be absent and is passed on as an empty optional; no default is filled in
       // here. The widths differ, 64 and 32 bits, as in the slot.
       auto keep_last = TRY(a.optional_u64("keepLast"));
       auto max_age = TRY(a.optional_u32("maxAgeDays"));
       auto profile = TRY(a.text("profileId"));
       return body_of(c.apply_retention_policy, "apply_retention_policy", target, keep_last, max_age,
                      profile);
     }},
    {{"list_resumable_backups", Mode::Sync},
     nullptr,
     [](const Commands& c, const Call&, const ArgReader& a) -> Result<TaskBody> {
       auto target = TRY(a.text("targetPath"));
       auto profile = TRY(a.text("profileId"));
       return body_of(c.list_resumable_backups, "list_resumable_backups", target, profile);
     }},
    {{"discard_resumable_backup", Mode::Sync},
     nullptr,
     TESSARY_CHANGING_BACKUP_ARGS(discard_resumable_backup)},
    {{"save_license_data", Mode::Sync},
     nullptr,
     [](const Commands& c, const Call&, const ArgReader& a) -> Result<TaskBody> {
       auto target = TRY(a.text("targetPath"));
       auto timestamp = TRY(a.text("timestamp"));
       auto data = TRY(a.licenses("data"));
       auto profile = TRY(a.text("profileId"));
       // Comes after the reads, so unreadable license data is reported before a bad timestamp. The
       // strict check applies because this command writes below the backup.
       TRY_VOID(check_backup_timestamp(timestamp));
       return body_of(c.save_license_data, "save_license_data", target, timestamp, data, profile);
     }},
    {{"load_license_data", Mode::Sync}, nullptr, TESSARY_BACKUP_ARGS(load_license_data)},
    {{"create_backup", Mode::Async},
     "Backup task join error: ",
     [](const Commands& c, const Call& call, const ArgReader& a) -> Result<TaskBody> {
       auto target = TRY(a.text("targetPath"));
       auto dirs = TRY(a.texts("directories"));
       auto incremental = TRY(a.optional_boolean("incremental"));
       auto resume = TRY(a.optional_text("resumeTimestamp"));
       auto profile = TRY(a.text("profileId"));
       // The window is copied into the body so that the operation can send its events after this
       // call has returned.
       return body_of(c.create_backup, "create_backup", target, dirs, call.window, incremental, resume,
                      profile);
     }},
    {{"restore_items", Mode::Async},
     "Restore task join error: ",
     [](const Commands& c, const Call& call, const ArgReader& a) -> Result<TaskBody> {
       auto target = TRY(a.text("targetPath"));
       auto timestamp = TRY(a.text("timestamp"));
       auto items = TRY(a.texts("items"));
       auto overwrite = TRY(a.boolean("overwrite"));
       auto profile = TRY(a.text("profileId"));
       TRY_VOID(check_timestamp(timestamp));
       return body_of(c.restore_items, "restore_items", target, timestamp, items, overwrite, call.window,
                      profile);
     }},
    {{"test_restore_item", Mode::Async},
     "Test-Restore task join error: ",
     [](const Commands& c, const Call& call, const ArgReader& a) -> Result<TaskBody> {
       auto target = TRY(a.text("targetPath"));
       auto timestamp = TRY(a.text("timestamp"));
       auto item = TRY(a.text("itemPath"));
       auto dest = TRY(a.text("destDir"));
       auto profile = TRY(a.text("profileId"));
       TRY_VOID(check_timestamp(timestamp));
       // Four strings in a row: the compiler would accept them in a wrong order, so keep to the
       // order of the slot in Commands.
       return body_of(c.test_restore_item, "test_restore_item", target, timestamp, item, dest, call.window,
                      profile);
     }},
    {{"quick_restore_essentials", Mode::Async},
     "Quick restore task failed: ",
     [](const Commands& c, const Call& call, const ArgReader& a) -> Result<TaskBody> {
       auto target = TRY(a.text("targetPath"));
       auto timestamp = TRY(a.text("timestamp"));
       auto profile = TRY(a.text("profileId"));
       TRY_VOID(check_timestamp(timestamp));
       return body_of(c.quick_restore_essentials, "quick_restore_essentials", target, timestamp, call.window,
                      profile);
     }},
    {{"verify_backup", Mode::Async}, "Verify task join error: ", TESSARY_VERIFY_ARGS(verify_backup)},
    {{"verify_backup_parallel", Mode::Async},
     "Verify task join error: ",
     TESSARY_VERIFY_ARGS(verify_backup_parallel)},
    {{"cancel_backup", Mode::Sync},
     nullptr,
     [](const Commands&, const Call&, const ArgReader&) -> Result<TaskBody> {
       // The cancel and reset rows have no slot in Commands, so they work the same with the
       // production binding and with a test's.
       return TaskBody(cancel_backup);
     }},
    {{"cancel_operation", Mode::Sync},
     nullptr,
     [](const Commands&, const Call&, const ArgReader&) -> Result<TaskBody> {
       return TaskBody(cancel_operation);
     }},
    {{"reset_operation_state", Mode::Sync},
     nullptr,
     [](const Commands&, const Call&, const ArgReader&) -> Result<TaskBody> {
       return TaskBody(reset_operation_state);
     }},
    {{"open_privacy_settings", Mode::Sync}, nullptr, TESSARY_NO_ARGS(open_privacy_settings)},
    {{"show_help_window", Mode::Sync},
     nullptr,
     [](const Commands& c, const Call& call, const ArgReader&) -> Result<TaskBody> {
       return body_of(c.show_help_window, "show_help_window", call.app);
     }},
    {{"restart_app", Mode::Sync},
     nullptr,
     [](const Commands& c, const Call& call, const ArgReader&) -> Result<TaskBody> {
       return body_of(c.restart_app, "restart_app", call.app);
     }},
    {{"get_window_state", Mode::Sync}, nullptr, TESSARY_NO_ARGS(get_window_state)},
    {{"save_window_state", Mode::Sync},
     nullptr,
     [](const Commands& c, const Call&, const ArgReader& a) -> Result<TaskBody> {
       auto width = TRY(a.u32("width"));
       auto height = TRY(a.u32("height"));
       // Signed, unlike the size, because a window left of or above the main screen's origin has
       // negative coordinates.
       auto x = TRY(a.i32("x"));
       auto y = TRY(a.i32("y"));
       return body_of(c.save_window_state, "save_window_state", width, height, x, y);
     }},
}};

#undef TESSARY_NO_ARGS
#undef TESSARY_BACKUP_ARGS
#undef TESSARY_VERIFY_ARGS

// The info column copied out, so command_list can give a contiguous span without the prepare
// functions. It must stay below kTable, which it reads while being initialised, and its size may
// not be smaller than the table's, or the loop would write out of bounds.
const std::array<CommandInfo, 44> kInfos = [] {
  std::array<CommandInfo, 44> infos{};
  for (size_t i = 0; i < kTable.size(); ++i) infos[i] = kTable[i].info;
  return infos;
}();

const Entry* find(std::string_view name) {
  for (const Entry& e : kTable)
    if (e.info.name == name) return &e;
  return nullptr;
}

// A synchronous command's escaping exception becomes its error answer instead of reaching the shell.
Answer run_here(const TaskBody& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    // The bare text with no prefix: an exception saying "boom" answers "boom".
    return fail_text(e.what());
  } catch (...) {
    return fail_text("unknown failure");
  }
}

// A call without a responder is run but gets no answer. Exceptions from the responder are dropped
// here, since one leaving a noexcept function would end the process.
void answer(const Responder& respond, Answer a) noexcept {
  try {
    if (respond) respond(std::move(a));
  } catch (...) {
  }
}

}  // namespace

std::span<const CommandInfo> command_list() {
  return kInfos;
}

std::string not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

BlockingPool& production_pool() {
  // Created on first use and not deleted, so the pool's destructor, which waits for running
  // bodies, does not run at exit. 512 bounds the threads; they are started only as jobs need them.
  static auto* pool = new BlockingPool(512);
  return *pool;
}

bool dispatch_with(const Commands& commands, BlockingPool& pool, Call call) {
  const Entry* entry = find(call.name);
  // Nothing has been answered at this point, so the caller still can; each later return is true
  // and leaves the answer to this function.
  if (!entry) return false;
  ArgReader reader(call.name, call.args);
  Result<TaskBody> body;
  try {
    body = entry->prepare(commands, call, reader);
  } catch (const std::exception& e) {
    body = fail_text(e.what());
  }
  if (!body) {
    answer(call.respond, std::unexpected(std::move(body).error()));
    return true;
  }
  if (entry->info.mode == Mode::Sync) {
    answer(call.respond, run_here(*body));
    return true;
  }
  // Read only after the Sync branch, as Sync rows hold a null here.
  std::string prefix = entry->fault_prefix;
  pool.spawn(std::move(*body), [respond = std::move(call.respond), prefix](TaskOutcome outcome) {
    // Two layers: the outer one tells whether the body completed, the inner one is its own result.
    // A command's own error therefore goes out without the prefix.
    if (outcome) {
      answer(respond, std::move(*outcome));
    } else {
      // If job 3 is a create_backup that throws "boom", the page gets: Backup task join error:
      // task 3 failed with a fault: "boom".
      answer(respond, fail_text(prefix + outcome.error().text()));
    }
  });
  return true;
}

}  // namespace tessary::app
