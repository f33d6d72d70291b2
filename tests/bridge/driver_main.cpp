// The command-line driver: sends one command with a JSON object of arguments to the dispatcher, prints
// every event as one JSON line {"event", "payload"} and the answer last as {"ok", "value"|"error"}, and
// exits 0 on a value, 1 on an error answer, 2 on a usage error.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "app/call.h"
#include "app/dispatcher.h"
#include "common/json.h"

namespace {

std::mutex out_mutex;

void print_line(const tessary::Json& line) {
  std::lock_guard lock(out_mutex);
  fmt::print("{}\n", tessary::json::compact(line));
  std::fflush(stdout);
}

class PrintingWindow final : public tessary::EventSink {
 public:
  void emit(std::string_view event, const tessary::Json& payload) override {
    print_line(tessary::Json{{"event", std::string(event)}, {"payload", payload}});
  }
};

class DriverApp final : public tessary::app::AppHandle {
 public:
  std::expected<void, std::string> show_help_window() override {
    return std::unexpected(std::string("no window in the command-line driver"));
  }
  void exit(int status) override { exit_status = status; }
  std::optional<int> exit_status;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2 || argc > 3) {
    std::fputs("usage: tessary-cli COMMAND [JSON-ARGUMENTS]\n", stderr);
    return 2;
  }
  tessary::Json args = tessary::Json::object();
  if (argc == 3) {
    auto parsed = tessary::json::parse(argv[2]);
    if (!parsed) {
      fmt::print(stderr, "tessary-cli: arguments: {}\n", parsed.error());
      return 2;
    }
    args = std::move(*parsed);
  }

  std::promise<std::expected<tessary::Json, std::string>> answered;
  auto answer = answered.get_future();
  auto app = std::make_shared<DriverApp>();
  tessary::app::Call call{
      argv[1], std::move(args), std::make_shared<PrintingWindow>(), app,
      [&answered](std::expected<tessary::Json, std::string> a) { answered.set_value(std::move(a)); }};
  const std::string name = call.name;
  if (!tessary::app::dispatch(std::move(call)))
    answered.set_value(std::unexpected(tessary::app::not_found_text(name)));

  auto result = answer.get();
  if (result) {
    print_line(tessary::Json{{"ok", true}, {"value", *result}});
  } else {
    print_line(tessary::Json{{"ok", false}, {"error", result.error()}});
  }
  // Pool threads of a finished command may still wind down; the answer is out.
  std::_Exit(result ? app->exit_status.value_or(0) : 1);
}
