// One command call from the page, as the shell (or the test bridge) hands it to the dispatcher.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "common/json.h"
#include "services/window.h"

namespace tessary::app {

// The running application as the commands that need it see it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Opens (or focuses) the help window.
  virtual std::expected<void, std::string> show_help_window() = 0;
  // Ends the process with the given status once the current call has been answered.
  virtual void exit(int status) = 0;
};

// Answers a call once: a JSON value on success, or one error text.
using Responder = std::function<void(std::expected<Json, std::string>)>;

struct Call {
  std::string name;
  Json args;            // one JSON object; only the keys a command reads are looked up
  WindowHandle window;  // the calling window: events of the command go there, in order with the answer
  std::shared_ptr<AppHandle> app;
  Responder respond;
};

// Runs or starts the named command. False when the name is not one of the application's commands:
// then nothing was answered and the caller answers "Command {name} not found".
bool dispatch(Call call);

}  // namespace tessary::app
