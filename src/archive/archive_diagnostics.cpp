/*
 * Fetches what the system log holds about one run of a tool process and reduces it to a short
 * appendix for an error text. failure_details sets the time window and the predicate, runs the log
 * tool and hands its JSON to details_from_log, which tests process, sender and level again on each
 * record and joins the distinct messages. A cancelled run, a failed log tool or output that is no
 * JSON array gives an empty text instead of an error.
 */
#include "archive/archive_diagnostics.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <vector>

#include "common/json.h"
#include "platform/tool_path.h"
#include "services/cancel.h"
#include "services/process.h"

namespace tessary::archive_diagnostics {

namespace {

constexpr std::string_view kSender = "/libAppleArchive.dylib";

// The result points into record, so it is good only as long as the parsed log. A missing key and a
// value that is no string both give null, and the caller skips the record.
const std::string* text_field(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

std::string details_from_log(std::string_view log_json, uint32_t pid) {
  auto parsed = json::parse(log_json);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> collected;
  size_t used = 0;
  for (const Json& record : *parsed) {
    if (!record.is_object()) continue;
    auto id = record.find("processID");
    if (id == record.end() || !id->is_number_integer()) continue;
    std::optional<uint64_t> n = json::as_u64(*id);
    if (!n || *n != pid) continue;
    const std::string* sender = text_field(record, "senderImagePath");
    if (!sender || sender->size() < kSender.size() || !sender->ends_with(kSender)) continue;
    const std::string* type = text_field(record, "messageType");
    if (!type || (*type != "Error" && *type != "Fault")) continue;
    const std::string* message = text_field(record, "eventMessage");
    if (!message) continue;
    bool seen = false;
    for (const auto& c : collected) seen = seen || c == *message;
    if (seen) continue;
    // The first message that does not fit ends the collection, even if a shorter one follows. Each
    // kept message is charged one byte more for its separator: a first message of 16384 bytes
    // still fits, then used is 16385 and nothing can follow.
    if (used + message->size() > kMessageBudget) break;
    collected.push_back(*message);
    used += message->size() + 1;
  }
  if (collected.empty()) return {};
  std::string out = "\nAppleArchive-Systemdiagnose:\n";
  for (size_t i = 0; i < collected.size(); ++i) {
    if (i) out += '\n';
    out += collected[i];
  }
  return out;
}

std::string failure_details(uint32_t pid, timefmt::SystemTime started_at) {
  if (any_cancelled()) return {};
  using std::chrono::seconds;
  // One second more on either side keeps records at the edges of the run inside the window.
  std::string start = timefmt::local(started_at - seconds(1), timefmt::kLogDateTime);
  std::string end = timefmt::local(std::chrono::system_clock::now() + seconds(1), timefmt::kLogDateTime);
  std::string predicate = fmt::format(
      "processIdentifier == {} AND senderImagePath ENDSWITH '/libAppleArchive.dylib' AND "
      "(logType == 'Error' OR logType == 'Fault')",
      pid);
  Command command(platform::tool_path(platform::Tool::Log),
                  {"show", "--style", "json", "--start", start, "--end", end, "--predicate", predicate});
  command.set_env("LC_ALL", "C");
  auto run = run_child(std::move(command), seconds(10), nullptr, "", "", 1, ChildOptions{});
  if (!run || !run->status.success()) return {};
  return details_from_log(run->stdout_bytes, pid);
}

}  // namespace tessary::archive_diagnostics
