/*
 * Answers from the query installed in g_query if there is one, and otherwise asks logind over the
 * system bus about the session that session_id() finds. The override is process-wide:
 * ScopedScreenLock swaps its query in and the earlier one back out, so nested overrides must end
 * in the reverse order of their creation.
 */
#include "platform/screen_lock.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/override_slot.h"

namespace tessary::platform {

namespace {

OverrideSlot<ScopedScreenLock::Query> g_query;

std::optional<std::string> session_id() {
  char* id = nullptr;
  if (sd_pid_get_session(0, &id) >= 0 && id) {
    std::string s = id;
    std::free(id);
    return s;
  }
  // No session of its own, as for a process started by the user's service manager: fall back on
  // the display session.
  std::free(id);
  id = nullptr;
  if (sd_uid_get_display(getuid(), &id) >= 0 && id) {
    std::string s = id;
    std::free(id);
    return s;
  }
  std::free(id);
  return std::nullopt;
}

std::optional<bool> logind_locked_hint() {
  auto id = session_id();
  if (!id) return std::nullopt;
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return std::nullopt;
  char* object = nullptr;
  std::optional<bool> result;
  if (sd_bus_path_encode("/org/freedesktop/login1/session", id->c_str(), &object) >= 0) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // sd-bus writes a 'b' value as a whole int, so a bool would be too small here.
    int value = 0;
    if (sd_bus_get_property_trivial(bus, "org.freedesktop.login1", object, "org.freedesktop.login1.Session",
                                    "LockedHint", &error, 'b', &value) >= 0)
      result = value != 0;
    sd_bus_error_free(&error);
    std::free(object);
  }
  sd_bus_unref(bus);
  return result;
}

}  // namespace

std::optional<bool> screen_locked() {
  if (auto query = g_query.get()) return (*query)();
  return logind_locked_hint();
}

ScopedScreenLock::ScopedScreenLock(Query query) {
  previous_ = g_query.exchange(std::move(query));
}

ScopedScreenLock::~ScopedScreenLock() {
  g_query.exchange(std::move(previous_));
}

}  // namespace tessary::platform
