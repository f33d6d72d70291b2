// The loopback test bridge: serves the page folder on 127.0.0.1 with the pages' content-security
// policy, injects the script that defines window.__TESSARY__, and carries command calls, answers and
// events over HTTP. Every request needs the run's random token (header, query or cookie) and a Host
// and, when sent, an Origin of this server. Answers and events go out through one ordered long-poll
// stream. Command calls run on the thread that calls run(), one at a time, as in the window.
// Plugin calls are answered by test stand-ins (dialog answers from a queue filled by the test); the
// updater is the real one, reading a feed on 127.0.0.1 and installing into a scratch file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "app/call.h"
#include "app/context.h"
#include "common/error.h"
#include "common/json.h"
#include "shell/updater.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tessary::bridge {

// The one ordered channel: every answer and event gets the next sequence number.
class Stream {
 public:
  void push(Json message);
  // The messages after seq `after`, waiting up to `wait` for the first one; empty when none came.
  [[nodiscard]] Json take_after(uint64_t after, std::chrono::milliseconds wait);
  [[nodiscard]] uint64_t last() const;
  // Waits up to `wait` until the page has delivered every message up to seq: the page asks for the
  // messages after the last one it delivered, so a poll with `after` >= seq says so.
  void wait_delivered(uint64_t seq, std::chrono::milliseconds wait);
  void close();

 private:
  mutable std::mutex mutex_;
  std::condition_variable added_;
  std::deque<Json> messages_;
  uint64_t first_seq_ = 1;  // sequence number of messages_.front()
  uint64_t delivered_ = 0;  // the highest `after` a poll has asked with
  std::condition_variable delivered_cv_;
  bool closed_ = false;
};

// Test holds: "answer:COMMAND" keeps the next answer of that command back, "event:NAME" stops the
// thread that emits the next such event (after sending it), "dialog:ask" stops the next question box.
// Each lasts until released.
class Holds {
 public:
  explicit Holds(Stream& stream) : stream_(stream) {}
  void arm(const std::string& key);
  // True (and disarmed) when key was armed.
  [[nodiscard]] bool take(const std::string& key);
  // Blocks until key is released.
  void wait(const std::string& key);
  void keep_answer(const std::string& key, Json message);
  void release(const std::string& key);
  void release_all();
  // Waits up to `wait` until key is held; false when it was not.
  [[nodiscard]] bool wait_held(const std::string& key, std::chrono::milliseconds wait);
  [[nodiscard]] Json held() const;

 private:
  Stream& stream_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::condition_variable caught_;
  std::set<std::string> armed_;
  std::set<std::string> waiting_;
  std::set<std::string> open_;
  std::map<std::string, Json> answers_;
};

struct Options {
  std::string dist_dir;
  std::string store_file;  // the store plugin's file; in memory only when empty
  std::string app_version = "0.0.0";
  std::function<bool(app::Call)> dispatch;  // app::dispatch when empty
  app::UpdaterSettings updater;             // endpoints on 127.0.0.1 only
  std::string update_executable;            // the scratch file updates are installed into
};

class Bridge {
 public:
  explicit Bridge(Options options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Binds a random port of 127.0.0.1 and serves on threads of its own.
  [[nodiscard]] Status start();
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& token() const { return token_; }
  // The main page's address with the token.
  [[nodiscard]] std::string url() const;

  // Runs queued command calls until quit(); returns the status given to quit.
  int run();
  void quit(int status);

  [[nodiscard]] Stream& stream() { return stream_; }

 private:
  struct PendingCall {
    std::string client;
    int64_t id = 0;
    std::string command;
    Json args;
  };
  class App;
  class Window;

  [[nodiscard]] bool allowed(const httplib::Request& req, httplib::Response& res) const;
  void serve_file(const httplib::Request& req, httplib::Response& res);
  void invoke(const httplib::Request& req, httplib::Response& res);
  [[nodiscard]] Result<Json> plugin(const std::string& plugin, const std::string& op, const Json& args);
  [[nodiscard]] Result<Json> update(const std::string& op);
  void run_call(PendingCall call);
  [[nodiscard]] std::string bridge_script() const;

  Options options_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread server_thread_;
  std::atomic<bool> listen_ended_ = false;
  Stream stream_;
  Holds holds_{stream_};
  std::shared_ptr<Window> window_;
  std::shared_ptr<App> app_;

  std::mutex calls_mutex_;
  std::condition_variable calls_added_;
  std::deque<PendingCall> calls_;
  std::optional<int> quit_status_;

  // Plugin stand-ins.
  std::mutex plugin_mutex_;
  std::deque<Json> dialog_answers_;
  std::set<std::string> writable_paths_;
  Json store_ = Json::object();
  Json records_ = Json::object();
  std::string title_ = "Tessary";

  std::mutex update_mutex_;
  std::optional<shell::updater::Release> found_;  // what the last check found
};

}  // namespace tessary::bridge
