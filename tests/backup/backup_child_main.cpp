// A backup run in a process of its own, for tests that kill it: `backup_child TARGET PROFILE RESUME DIR...`
// (RESUME "-" for a new backup). Every event goes to standard output as one line "{event}\t{payload}";
// the last line is "ok\t{timestamp}" or "error\t{text}".
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "backup/backup.h"

namespace {

class PrintingSink final : public tessary::EventSink {
 public:
  void emit(std::string_view event, const tessary::Json& payload) override {
    print(event, payload.dump(-1, ' ', false, tessary::Json::error_handler_t::replace));
  }
  void print(std::string_view tag, const std::string& text) {
    std::lock_guard lock(mutex_);
    std::printf("%.*s\t%s\n", static_cast<int>(tag.size()), tag.data(), text.c_str());
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 4) return 2;
  const std::string resume = argv[3];
  std::vector<std::string> dirs(argv + 4, argv + argc);
  auto sink = std::make_shared<PrintingSink>();
  auto r = tessary::backup::create_backup_impl(argv[1], dirs, sink, true,
                                               resume == "-" ? std::nullopt : std::optional(resume), argv[2]);
  if (!r) {
    sink->print("error", r.error());
    return 1;
  }
  sink->print("ok", r->timestamp);
  return 0;
}
