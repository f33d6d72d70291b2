// The shell's plugins as the page's bridge reaches them: opener, dialogs, file system, shell, notifications,
// key-value store and updater (registered in that order), plus the window and application queries. Every
// call is first checked against the main window's capability. Main thread; a plugin that works on another
// thread answers through post_to_ui.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "shell/updater.h"

namespace tessary::shell {

class Shell;

using PluginReply = std::function<void(Result<Json>)>;
using PluginOperation =
    std::function<void(const std::string& operation, const Json& args, PluginReply reply)>;

class Plugins {
 public:
  explicit Plugins(Shell& shell);

  // Answers reply exactly once: the capability's refusal, "unknown plugin operation", or the result.
  void call(const std::string& plugin, const std::string& operation, const Json& args,
            const std::string& window_label, bool local_page, PluginReply reply);

  [[nodiscard]] const std::vector<std::string>& registration_order() const { return order_; }

 private:
  void add(std::string name, PluginOperation op);
  void opener(const std::string& op, const Json& args, PluginReply reply);
  void dialog(const std::string& op, const Json& args, PluginReply reply);
  void fs(const std::string& op, const Json& args, PluginReply reply);
  void notification(const std::string& op, const Json& args, PluginReply reply);
  void store(const std::string& op, const Json& args, PluginReply reply);
  void update(const std::string& op, const Json& args, PluginReply reply);
  void window(const std::string& op, const Json& args, PluginReply reply);
  void application(const std::string& op, const Json& args, PluginReply reply);

  Shell& shell_;
  std::map<std::string, PluginOperation> table_;
  std::vector<std::string> order_;
  Json store_ = Json::object();
  // The release the last check found; shared with the check's thread.
  struct ReleaseSlot {
    std::mutex mutex;
    std::optional<updater::Release> release;
  };
  std::shared_ptr<ReleaseSlot> found_ = std::make_shared<ReleaseSlot>();
};

}  // namespace tessary::shell
