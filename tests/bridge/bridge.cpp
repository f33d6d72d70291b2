#include "bridge.h"

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "app/dispatcher.h"
#include "services/path_checks.h"

namespace tessary::bridge {
namespace {

// Sent with the files of the page. Scripts may come only from the page's own origin and not
// inline, which is why the bridge script is linked by address instead of being written into the
// HTML.
constexpr const char* kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-src 'none'";
constexpr const char* kScriptPath = "/__tessary__/bridge.js";
// Carries the token for requests to which the page cannot add a header, such as those for its
// scripts and styles.
constexpr const char* kTokenCookie = "tessary_token";
// Upper bound on messages kept for polling. A page that falls further behind loses the oldest
// ones.
constexpr size_t kStreamKeep = 200000;
// Longest time a poll stays open without news. It also bounds the wait for a hold to be reached
// and for progress events to be delivered.
constexpr auto kPollWait = std::chrono::seconds(15);

// Template filled in by bridge_script(). The random client name lets a page ignore answers meant
// for another page or for itself before a reload. A call is entered in pending before it is
// posted, because its answer arrives by poll and may overtake the reply to the post. The poll
// position moves on with each message just before it is handled, so the next request also confirms
// what has arrived. After a failed poll the loop pauses 250 ms and asks again from the same
// position.
constexpr const char* kScript = R"JS((() => {
  const token = "@TOKEN@";
  const client = Math.random().toString(36).slice(2) + Date.now().toString(36);
  let after = @AFTER@;
  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();
  const headers = { "Content-Type": "application/json", "X-Tessary-Token": token };

  async function post(path, body) {
    const response = await fetch(path, { method: "POST", headers, body: JSON.stringify(body) });
    let data = null;
    try { data = await response.json(); } catch (_) { data = null; }
    if (!response.ok) {
      throw data && typeof data.error === "string" ? data.error : `bridge: HTTP ${response.status}`;
    }
    return data;
  }

  function deliver(message) {
    if (message.kind === "answer") {
      if (message.client !== client) return;
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (message.ok) call.resolve(message.value); else call.reject(message.error);
    } else if (message.kind === "event") {
      const handlers = listeners.get(message.event);
      if (!handlers) return;
      for (const handler of [...handlers.values()]) {
        try { handler({ event: message.event, payload: message.payload }); } catch (e) { console.error(e); }
      }
    }
  }

  async function pump() {
    for (;;) {
      try {
        const response = await fetch(`/__tessary__/poll?after=${after}`,
                                     { headers: { "X-Tessary-Token": token }, cache: "no-store" });
        if (!response.ok) throw new Error(`poll: HTTP ${response.status}`);
        const data = await response.json();
        for (const message of data.messages) { after = message.seq; deliver(message); }
      } catch (_) {
        await new Promise((resolve) => setTimeout(resolve, 250));
      }
    }
  }
  pump();

  let nextListener = 1;
  window.__TESSARY__ = {
    invoke(command, args) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        post("/__tessary__/invoke", { client, id, command, args: args ?? {} }).catch((e) => {
          pending.delete(id);
          reject(e);
        });
      });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Map());
      const key = nextListener++;
      listeners.get(event).set(key, handler);
      return Promise.resolve(() => { const handlers = listeners.get(event); if (handlers) handlers.delete(key); });
    },
    async plugin(plugin, operation, args) {
      const data = await post("/__tessary__/plugin", { plugin, operation, args: args ?? {} });
      return data.value;
    },
  };
})();
)JS";

// Two 32-bit draws fill one 64-bit number, and padding to 16 digits keeps leading zeros, so the
// result has 4 * 16 = 64 hex digits whatever the values.
std::string random_token() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:016x}", (uint64_t{rd()} << 32) | rd());
  return out;
}

// Goes through all bytes instead of stopping at the first difference, so the time taken does not
// tell how much of a wrong token matched. Only a difference in length ends it early.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Splits a header such as "a=1; tessary_token=ab" at the semicolons and strips the leading blanks,
// giving "ab" for tessary_token. An absent cookie yields an empty string, the same as one with no
// value.
std::string cookie_value(const std::string& header, std::string_view name) {
  std::istringstream in(header);
  std::string part;
  while (std::getline(in, part, ';')) {
    size_t start = part.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    part = part.substr(start);
    // The length test comes first because the last condition reads the character after the name.
    // That character must be "=", otherwise tessary_token2 would match as well.
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=')
      return part.substr(name.size() + 1);
  }
  return {};
}

// Goes by the text from the last dot, so app.min.js counts as .js. The match is case-sensitive,
// and anything unknown is sent as plain bytes. serve_file() relies on the text/html result to
// decide where the bridge script goes in.
std::string content_type(const std::string& path) {
  static const std::map<std::string, std::string> types{{".html", "text/html; charset=utf-8"},
                                                        {".js", "text/javascript; charset=utf-8"},
                                                        {".css", "text/css; charset=utf-8"},
                                                        {".json", "application/json"},
                                                        {".svg", "image/svg+xml"},
                                                        {".png", "image/png"},
                                                        {".ico", "image/x-icon"},
                                                        {".woff2", "font/woff2"},
                                                        {".txt", "text/plain; charset=utf-8"}};
  size_t dot = path.rfind('.');
  if (dot != std::string::npos) {
    auto it = types.find(path.substr(dot));
    if (it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

// Replies carry changing state, so the browser must not keep them.
void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(json::compact(body), "application/json");
}

void send_error(httplib::Response& res, int status, std::string text) {
  send_json(res, status, Json{{"error", std::move(text)}});
}

// Returns nothing only when the file cannot be opened. An empty file gives an empty string.
std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Plain HTTP to 127.0.0.1 only: the test's own feed. The program itself fetches over https alone.
Result<std::string> loopback_fetch(const std::string& url, std::uint64_t limit,
                                   const shell::updater::Progress& progress) {
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  if (!url.starts_with(kLoopback))
    return fail_text(fmt::format("{}: the test bridge fetches from 127.0.0.1 only", url));
  size_t slash = url.find('/', kLoopback.size());
  httplib::Client client(url.substr(0, slash));
  client.set_read_timeout(std::chrono::minutes(5));
  std::string body;
  std::optional<std::uint64_t> total;
  bool too_large = false;
  auto res = client.Get(
      slash == std::string::npos ? "/" : url.substr(slash),
      [&](const httplib::Response& r) {
        // Without a length header the total stays empty, and the progress callback is told that
        // the size is unknown.
        if (r.status == 200 && r.has_header("Content-Length"))
          total = std::strtoull(r.get_header_value("Content-Length").c_str(), nullptr, 10);
        return true;
      },
      [&](const char* data, size_t n) {
        // Tested before the chunk is added, so the body never grows past the limit. Returning
        // false breaks off the transfer.
        if (body.size() + n > limit) {
          too_large = true;
          return false;
        }
        body.append(data, n);
        if (progress) progress(total, n);
        return true;
      });
  // Has to come before the general error check: a transfer broken off by the receiver also counts
  // as failed and would otherwise be reported as a connection error.
  if (too_large) return fail_text(fmt::format("{}: the download is too large", url));
  if (!res) return fail_text(fmt::format("{}: {}", url, httplib::to_string(res.error())));
  if (res->status != 200) return fail_text(fmt::format("{}: HTTP status {}", url, res->status));
  return body;
}

}  // namespace

// ---- Stream

void Stream::push(Json message) {
  {
    // Keeps the rule that messages_[i] has the number first_seq_ + i. With first_seq_ at 1 and two
    // messages held, the new one gets 3. Dropping from the front must therefore raise first_seq_
    // by one each time.
    std::lock_guard lock(mutex_);
    message["seq"] = first_seq_ + messages_.size();
    messages_.push_back(std::move(message));
    while (messages_.size() > kStreamKeep) {
      messages_.pop_front();
      ++first_seq_;
    }
  }
  // Wakes all waiting polls, since several pages may be reading the same stream.
  added_.notify_all();
}

// Returns the messages numbered above after, waiting for one if there is none yet. A timeout gives
// an empty array, upon which the page simply asks again.
Json Stream::take_after(uint64_t after, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // Asking for what follows a number confirms that the page has received everything up to it. The
  // mark only rises, so a late request with an older number cannot take that back.
  if (after > delivered_) {
    delivered_ = after;
    delivered_cv_.notify_all();
  }
  // The sum is the next number to be given out. With after at 5 and message 5 the newest, 6 > 6 is
  // false and the poll waits; one push makes it 7 > 6.
  auto has_new = [&] { return closed_ || first_seq_ + messages_.size() > after + 1; };
  added_.wait_for(lock, wait, has_new);
  Json out = Json::array();
  // If the messages right after the requested number have been dropped already, reading starts at
  // the oldest one kept.
  uint64_t from = after + 1 < first_seq_ ? first_seq_ : after + 1;
  for (uint64_t seq = from; seq < first_seq_ + messages_.size(); ++seq)
    out.push_back(messages_[seq - first_seq_]);
  return out;
}

// Returns when a poll has confirmed seq, when the stream closes or when the time is up. The caller
// is not told which.
void Stream::wait_delivered(uint64_t seq, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  delivered_cv_.wait_for(lock, wait, [&] { return closed_ || delivered_ >= seq; });
}

// When the queue is empty this is the number just before the next one, so a poll that starts from
// it misses nothing pushed later.
uint64_t Stream::last() const {
  std::lock_guard lock(mutex_);
  return first_seq_ + messages_.size() - 1;
}

// Ends the waits of both kinds at once, including later ones, because closed_ is never reset.
void Stream::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  added_.notify_all();
  delivered_cv_.notify_all();
}

// ---- Holds

void Holds::arm(const std::string& key) {
  std::lock_guard lock(mutex_);
  armed_.insert(key);
}

// Tests and disarms in one step under the lock, so of two threads reaching the same point only one
// is caught.
bool Holds::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  return armed_.erase(key) > 0;
}

// Blocks the calling thread until release() opens the key. The key enters waiting_ first, which is
// how wait_held() learns that the point has been reached. Both marks are cleared on the way out so
// that the key can be used again.
void Holds::wait(const std::string& key) {
  std::unique_lock lock(mutex_);
  waiting_.insert(key);
  caught_.notify_all();
  released_.wait(lock, [&] { return open_.contains(key); });
  open_.erase(key);
  waiting_.erase(key);
}

// Holds an answer without holding a thread: the message is stored, and the thread that produced it
// goes on with its work.
void Holds::keep_answer(const std::string& key, Json message) {
  std::lock_guard lock(mutex_);
  answers_[key] = std::move(message);
  waiting_.insert(key);
  caught_.notify_all();
}

// True as soon as the key is held, also if it was held before the call; false when the time runs
// out.
bool Holds::wait_held(const std::string& key, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return caught_.wait_for(lock, wait, [&] { return waiting_.contains(key); });
}

// Disarms the key and lets go of whatever it holds, be it a stored answer or a blocked thread. For
// an answer the waiting mark is removed here, while a blocked thread removes its own in wait().
void Holds::release(const std::string& key) {
  std::optional<Json> answer;
  {
    std::lock_guard lock(mutex_);
    armed_.erase(key);
    if (auto it = answers_.find(key); it != answers_.end()) {
      answer = std::move(it->second);
      answers_.erase(it);
      waiting_.erase(key);
    } else if (waiting_.contains(key)) {
      // Opened only while somebody waits. An entry left over from an early release would let the
      // next wait() pass straight through.
      open_.insert(key);
    }
  }
  released_.notify_all();
  // Pushed after the lock is given up, so the mutexes of the holds and of the stream are not held
  // together.
  if (answer) stream_.push(std::move(*answer));
}

// Works on a copy of the keys, because release() takes the same mutex and changes waiting_. Keys
// that were armed but not reached are forgotten.
void Holds::release_all() {
  std::set<std::string> keys;
  {
    std::lock_guard lock(mutex_);
    keys = waiting_;
    armed_.clear();
  }
  for (const auto& key : keys) release(key);
}

Json Holds::held() const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& key : waiting_) out.push_back(key);
  return out;
}

// ---- The window and the application as the commands see them

class Bridge::Window final : public EventSink {
 public:
  Window(Stream& stream, Holds& holds) : stream_(stream), holds_(holds) {}
  // The event goes out before the hold takes effect: the page already sees it while the emitting
  // thread stands still in here, so a test can look at the state in the middle of a command.
  void emit(std::string_view event, const Json& payload) override {
    stream_.push(Json{{"kind", "event"}, {"event", std::string(event)}, {"payload", payload}});
    const std::string key = fmt::format("event:{}", event);
    if (holds_.take(key)) holds_.wait(key);
  }

 private:
  Stream& stream_;
  Holds& holds_;
};

class Bridge::App final : public app::AppHandle {
 public:
  explicit App(Bridge& bridge) : bridge_(bridge) {}
  // Opens no window and only counts the request, under the lock that also guards the other
  // records.
  std::expected<void, std::string> show_help_window() override {
    std::lock_guard lock(bridge_.plugin_mutex_);
    bridge_.records_["help_windows"] = bridge_.records_.value("help_windows", 0) + 1;
    return {};
  }
  // Returns at once. run() notices the status after the current command has returned.
  void exit(int status) override { bridge_.quit(status); }

 private:
  Bridge& bridge_;
};

// ---- Bridge

Bridge::Bridge(Options options)
    : options_(std::move(options)),
      token_(random_token()),
      server_(std::make_unique<httplib::Server>()),
      window_(std::make_shared<Window>(stream_, holds_)),
      app_(std::make_shared<App>(*this)) {
  // A caller may supply its own dispatch function; without one, the commands go to the
  // application's dispatcher.
  if (!options_.dispatch) options_.dispatch = [](app::Call call) { return app::dispatch(std::move(call)); };
  // Created up front so that a test reading the records finds an empty list, not a missing key,
  // when nothing has happened.
  for (const char* key :
       {"notifications", "messages", "asks", "titles", "opened_urls", "revealed_paths", "written_files"})
    records_[key] = Json::array();
  records_["help_windows"] = 0;
  if (!options_.store_file.empty()) {
    if (auto text = read_text_file(options_.store_file)) {
      auto parsed = json::parse(*text);
      // A file that cannot be read or parsed, or that holds something other than an object, is
      // ignored and the store starts without it.
      if (parsed && parsed->is_object()) store_ = std::move(*parsed);
    }
  }
}

// The order matters. Server threads may be blocked in a hold or in a long poll, so both are woken
// before the server is stopped; otherwise join() would wait for a poll to time out, or without end
// for a hold.
Bridge::~Bridge() {
  holds_.release_all();
  stream_.close();
  if (server_) server_->stop();
  if (server_thread_.joinable()) server_thread_.join();
}

// Meaningful only after start(), which sets the port. The token in the query lets the first
// request in and makes serve_file() set the cookie for the following ones.
std::string Bridge::url() const {
  return fmt::format("http://127.0.0.1:{}/index.html?token={}", port_, token_);
}

bool Bridge::allowed(const httplib::Request& req, httplib::Response& res) const {
  const std::string host = req.get_header_value("Host");
  if (host != fmt::format("127.0.0.1:{}", port_) && host != fmt::format("localhost:{}", port_)) {
    send_error(res, 403, "foreign host");
    return false;
  }
  // Browsers leave this header out of ordinary page loads, so its absence is accepted, but a value
  // that is present must match.
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    if (origin != fmt::format("http://127.0.0.1:{}", port_) &&
        origin != fmt::format("http://localhost:{}", port_)) {
      send_error(res, 403, "foreign origin");
      return false;
    }
  }
  // The first non-empty source counts: header, then query, then cookie. A wrong token in the
  // header is not made good by a valid cookie.
  std::string given = req.get_header_value("X-Tessary-Token");
  if (given.empty() && req.has_param("token")) given = req.get_param_value("token");
  if (given.empty()) given = cookie_value(req.get_header_value("Cookie"), kTokenCookie);
  if (!same_text(given, token_)) {
    send_error(res, 401, "token required");
    return false;
  }
  return true;
}

// Sets up the routes, binds a port and starts the server thread. It returns only when the server
// accepts requests or has ended.
Status Bridge::start() {
  auto& svr = *server_;
  // An open poll occupies a thread for up to 15 seconds, and a held event or question does so
  // until released. The pool needs room beside them for the requests that do the releasing. The
  // server takes ownership of the pool.
  svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return allowed(req, res) ? httplib::Server::HandlerResponse::Unhandled
                             : httplib::Server::HandlerResponse::Handled;
  });
  // Built anew on each request, because the starting position in the stream changes.
  svr.Get(kScriptPath, [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(bridge_script(), "text/javascript; charset=utf-8");
  });
  svr.Get("/__tessary__/poll", [this](const httplib::Request& req, httplib::Response& res) {
    uint64_t after = 0;
    // Without the parameter the reading starts at the oldest message kept.
    if (req.has_param("after")) after = std::strtoull(req.get_param_value("after").c_str(), nullptr, 10);
    send_json(res, 200, Json{{"messages", stream_.take_after(after, kPollWait)}});
  });
  svr.Post("/__tessary__/invoke",
           [this](const httplib::Request& req, httplib::Response& res) { invoke(req, res); });
  svr.Post("/__tessary__/plugin", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = json::parse(req.body);
    if (!body || !body->is_object()) return send_error(res, 400, "bad request");
    const std::string name = body->value("plugin", "");
    const std::string op = body->value("operation", "");
    // Has to happen before plugin() takes its mutex. A question held under that lock would also
    // block the records and the queueing of dialog answers.
    if (name == "dialog" && op == "ask" && holds_.take("dialog:ask")) holds_.wait("dialog:ask");
    // The updater has a path of its own because it downloads and emits events that may be held.
    // Inside plugin() it would keep the plugin lock all that time.
    auto value = name == "updater"
                     ? update(op)
                     : plugin(name, op, body->contains("args") ? (*body)["args"] : Json::object());
    // The updater's progress events reach the page before its answer, as in the window.
    if (name == "updater") stream_.wait_delivered(stream_.last(), kPollWait);
    if (!value) return send_error(res, 400, value.error());
    send_json(res, 200, Json{{"value", *value}});
  });
  // Queues the reply for a coming dialog. Replies are used up in the order they were posted, one
  // for each open, save or ask.
  svr.Post("/__test__/dialog", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = json::parse(req.body);
    if (!body) return send_error(res, 400, body.error());
    std::lock_guard lock(plugin_mutex_);
    dialog_answers_.push_back(std::move(*body));
    send_json(res, 200, nullptr);
  });
  svr.Get("/__test__/records", [this](const httplib::Request&, httplib::Response& res) {
    Json records;
    {
      std::lock_guard lock(plugin_mutex_);
      records = records_;
    }
    // Added outside the block, so the plugin lock is not kept while the holds take theirs.
    records["held"] = holds_.held();
    send_json(res, 200, records);
  });
  // Turns a body such as {"event": "updater-progress"} into the key "event:updater-progress", the
  // form that emit() and run_call() build. The body must have exactly one entry, and its value
  // must be a string.
  auto hold_key = [](const httplib::Request& req) -> std::optional<std::string> {
    auto body = json::parse(req.body);
    if (!body || !body->is_object() || body->size() != 1) return std::nullopt;
    auto entry = body->items().begin();
    const std::string kind = entry.key();
    const Json& name = entry.value();
    if ((kind != "answer" && kind != "event" && kind != "dialog") || !name.is_string()) return std::nullopt;
    return fmt::format("{}:{}", kind, name.get<std::string>());
  };
  svr.Post("/__test__/hold", [this, hold_key](const httplib::Request& req, httplib::Response& res) {
    auto key = hold_key(req);
    if (!key) return send_error(res, 400, "bad request");
    holds_.arm(*key);
    send_json(res, 200, nullptr);
  });
  svr.Post("/__test__/held", [this, hold_key](const httplib::Request& req, httplib::Response& res) {
    auto key = hold_key(req);
    if (!key) return send_error(res, 400, "bad request");
    // Answers true once the point is reached, or false after 15 seconds. Waiting for true before a
    // release matters, since releasing a key that is only armed just disarms it.
    send_json(res, 200, holds_.wait_held(*key, kPollWait));
  });
  svr.Post("/__test__/release", [this, hold_key](const httplib::Request& req, httplib::Response& res) {
    auto key = hold_key(req);
    if (!key) return send_error(res, 400, "bad request");
    holds_.release(*key);
    send_json(res, 200, nullptr);
  });
  svr.Post("/__test__/quit", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, nullptr);
    quit(0);
  });
  // Must be registered last: the server tries the patterns in order, and this one matches any
  // path.
  svr.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve_file(req, res); });

  // The system picks a free port. Binding happens before the thread starts, so a failure can still
  // be returned to the caller and url() is valid afterwards.
  port_ = svr.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return fail_text("cannot bind a port of 127.0.0.1");
  server_thread_ = std::thread([this] {
    server_->listen_after_bind();
    // Lets the wait below end even if listening fails at once and the server never reports that it
    // runs.
    listen_ended_ = true;
  });
  // stop() ends only a server that has begun to accept: wait for that, so a bridge dropped at once ends.
  while (!server_->is_running() && !listen_ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

// Fills the two marks in the template. The position is the newest message at this moment: if that
// is 41, the first poll asks for what follows 41, so a freshly loaded page gets no old events but
// misses none that come after.
std::string Bridge::bridge_script() const {
  std::string script = kScript;
  auto replace = [&](std::string_view key, const std::string& value) {
    size_t at = script.find(key);
    if (at != std::string::npos) script.replace(at, key.size(), value);
  };
  replace("@TOKEN@", token_);
  replace("@AFTER@", std::to_string(const_cast<Stream&>(stream_).last()));
  return script;
}

void Bridge::serve_file(const httplib::Request& req, httplib::Response& res) {
  std::string rel = req.path == "/" ? "index.html" : req.path.substr(1);
  // Only plain names below the page folder: no "..", ".", empty or odd components.
  std::istringstream parts(rel);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (!restore::validate_component(part)) return send_error(res, 404, "not found");
  }
  // Reading by parts yields no empty part after a final slash, so "assets/" passes the loop and
  // has to be refused here.
  if (rel.empty() || rel.back() == '/') return send_error(res, 404, "not found");
  auto body = read_text_file(options_.dist_dir + "/" + rel);
  if (!body) return send_error(res, 404, "not found");
  const std::string type = content_type(rel);
  if (type.starts_with("text/html")) {
    // Placed right behind the opening head tag so that the bridge exists before the page's own
    // scripts run. A page without a head gets it at the very start.
    const std::string tag = fmt::format("<script src=\"{}\"></script>", kScriptPath);
    size_t head = body->find("<head");
    size_t at = head == std::string::npos ? std::string::npos : body->find('>', head);
    if (at == std::string::npos) {
      body->insert(0, tag);
    } else {
      body->insert(at + 1, tag);
    }
    if (req.has_param("token"))
      res.set_header("Set-Cookie",
                     fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kTokenCookie, token_));
  }
  res.set_header("Content-Security-Policy", kCsp);
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(*body), type);
}

// Only accepts the call: the reply 202 says that it is queued, and the result follows later
// through the stream under the same client and id.
void Bridge::invoke(const httplib::Request& req, httplib::Response& res) {
  auto body = json::parse(req.body);
  // The object test must come first, as the lookups by key need an object. A missing key reads as
  // null there and so fails its type test.
  if (!body || !body->is_object() || !(*body)["command"].is_string() || !(*body)["id"].is_number_integer())
    return send_error(res, 400, "bad request");
  PendingCall call;
  call.client = body->value("client", "");
  call.id = (*body)["id"].get<int64_t>();
  call.command = (*body)["command"].get<std::string>();
  call.args = body->contains("args") ? (*body)["args"] : Json::object();
  {
    std::lock_guard lock(calls_mutex_);
    calls_.push_back(std::move(call));
  }
  calls_added_.notify_one();
  send_json(res, 202, nullptr);
}

void Bridge::run_call(PendingCall pending) {
  // Captures its values by copy, so it stays usable if a command answers after run_call() has
  // returned. It turns a result or an error into one message for the page that asked.
  auto respond = [this, client = pending.client, id = pending.id,
                  hold = "answer:" + pending.command](std::expected<Json, std::string> answer) {
    Json message{{"kind", "answer"}, {"client", client}, {"id", id}, {"ok", answer.has_value()}};
    if (answer) {
      message["value"] = std::move(*answer);
    } else {
      message["error"] = std::move(answer).error();
    }
    // A held answer is stored instead of blocking this thread, so commands behind it still run and
    // their answers can overtake it.
    if (holds_.take(hold))
      holds_.keep_answer(hold, std::move(message));
    else
      stream_.push(std::move(message));
  };
  app::Call call{pending.command, std::move(pending.args), window_, app_, respond};
  // A false return stands for an unknown command. The page then gets an error as the answer
  // instead of waiting without end.
  if (!options_.dispatch(std::move(call))) respond(std::unexpected(app::not_found_text(pending.command)));
}

// Carries out queued calls in order of arrival on the caller's thread, and returns the exit status
// once quit() has set one. The lock is released before a call runs, so the page can queue more in
// the meantime.
int Bridge::run() {
  for (;;) {
    PendingCall call;
    {
      std::unique_lock lock(calls_mutex_);
      calls_added_.wait(lock, [this] { return quit_status_ || !calls_.empty(); });
      // Checked before the queue, so calls still waiting when the program quits are dropped.
      if (quit_status_) return *quit_status_;
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    run_call(std::move(call));
  }
}

// The holds are released first because the thread in run() may itself be stopped in an emitted
// event and would never get to see the status. If quit() is called more than once, the first
// status stays.
void Bridge::quit(int status) {
  holds_.release_all();
  {
    std::lock_guard lock(calls_mutex_);
    if (!quit_status_) quit_status_ = status;
  }
  calls_added_.notify_all();
}

// Answers the page's plugin operations without a desktop, under one lock for the whole operation.
// What a user would have seen is written to the records, and dialogs take the replies that the
// test has queued.
Result<Json> Bridge::plugin(const std::string& plugin, const std::string& op, const Json& args) {
  std::lock_guard lock(plugin_mutex_);
  // A missing argument, or one that is not a string, reads as empty text.
  auto text_arg = [&](const char* key) {
    return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
  };
  // With no reply queued the dialog behaves as if cancelled: null for a path, false for a
  // question.
  auto next_dialog_answer = [&](Json fallback) {
    if (dialog_answers_.empty()) return fallback;
    Json v = std::move(dialog_answers_.front());
    dialog_answers_.pop_front();
    return v;
  };
  const std::string name = plugin + "." + op;
  if (name == "dialog.open") return next_dialog_answer(nullptr);
  if (name == "dialog.save") {
    Json v = next_dialog_answer(nullptr);
    // Choosing a path in the save dialog is what permits writing to it later. A cancelled dialog
    // returns null and permits nothing.
    if (v.is_string()) writable_paths_.insert(v.get<std::string>());
    return v;
  }
  if (name == "dialog.ask") {
    records_["asks"].push_back(args);
    return next_dialog_answer(false);
  }
  if (name == "dialog.message") {
    records_["messages"].push_back(args);
    return nullptr;
  }
  if (name == "fs.writeTextFile") {
    const std::string path = text_arg("path");
    if (!writable_paths_.contains(path)) return fail_text(fmt::format("forbidden path: {}", path));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text_arg("contents");
    // Flushing brings out errors that buffering would hide until the stream is destroyed. It also
    // catches a file that could not be opened, since that stream has already failed.
    if (!out.flush()) return fail_text(fmt::format("cannot write {}", path));
    records_["written_files"].push_back(path);
    return nullptr;
  }
  if (name == "store.get") {
    const std::string key = text_arg("key");
    return store_.contains(key) ? store_[key] : Json(nullptr);
  }
  if (name == "store.set") {
    // Changes memory only; the file is rewritten by store.save.
    store_[text_arg("key")] = args.contains("value") ? args["value"] : Json(nullptr);
    return nullptr;
  }
  if (name == "store.save") {
    // With no store file configured, saving succeeds and writes nothing.
    if (!options_.store_file.empty()) {
      std::ofstream out(options_.store_file, std::ios::binary | std::ios::trunc);
      out << json::pretty(store_);
      if (!out.flush()) return fail_text(fmt::format("cannot write {}", options_.store_file));
    }
    return nullptr;
  }
  if (name == "notification.isPermissionGranted") return true;
  if (name == "notification.requestPermission") return "granted";
  if (name == "notification.send") {
    records_["notifications"].push_back(args);
    return nullptr;
  }
  if (name == "opener.openUrl") {
    records_["opened_urls"].push_back(text_arg("url"));
    return nullptr;
  }
  if (name == "opener.revealItemInDir") {
    records_["revealed_paths"].push_back(text_arg("path"));
    return nullptr;
  }
  if (name == "window.title") return title_;
  if (name == "window.setTitle") {
    title_ = text_arg("title");
    records_["titles"].push_back(title_);
    return nullptr;
  }
  // There is no real window behind these, so size, position and scale are fixed answers.
  if (name == "window.innerSize") return Json{{"width", 1020}, {"height", 800}};
  if (name == "window.outerPosition") return Json{{"x", 0}, {"y", 0}};
  if (name == "window.scaleFactor") return 1;
  if (name == "window.isMaximized") return false;
  if (name == "app.getVersion") return options_.app_version;
  if (name == "app.getName") return "Tessary";
  return fail_text(fmt::format("unknown plugin operation {}", name));
}

}  // namespace tessary::bridge

namespace tessary::bridge {

Result<Json> Bridge::update(const std::string& op) {
  namespace updater = shell::updater;
  if (op == "check") {
    auto found = TRY(updater::check(options_.updater, options_.app_version, loopback_fetch));
    std::lock_guard lock(update_mutex_);
    // Remembered for a later downloadAndInstall. A check that finds nothing clears an earlier
    // find, so an outdated release cannot be installed afterwards.
    found_ = found;
    return found ? updater::release_json(*found) : Json(nullptr);
  }
  if (op == "downloadAndInstall") {
    // Copied under the lock, so the lock is not kept during the download and another check can run
    // meanwhile.
    std::optional<updater::Release> release;
    {
      std::lock_guard lock(update_mutex_);
      release = found_;
    }
    if (!release) return fail_text("No update has been found to install");
    if (options_.update_executable.empty()) return fail_text("No scratch executable to install into");
    bool started = false;
    // The total becomes known only with the response, so Started is sent along with the first
    // chunk. Two chunks give Started, Progress, Progress, and then Finished from below. An unknown
    // total is sent as null.
    auto progress = [&](std::optional<std::uint64_t> total, std::uint64_t chunk) {
      if (!started) {
        started = true;
        window_->emit("updater-progress", Json{{"event", "Started"},
                                               {"data", {{"contentLength", total ? Json(*total) : Json()}}}});
      }
      // This is the size of the current chunk, not a running sum; the page has to add them up.
      window_->emit("updater-progress", Json{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
    };
    TRY_VOID(updater::download_and_install(options_.updater, *release, loopback_fetch,
                                           options_.update_executable, progress));
    // Reached only if the installation succeeded. After a failure the page gets the error without
    // a Finished event.
    window_->emit("updater-progress", Json{{"event", "Finished"}, {"data", Json::object()}});
    return Json(nullptr);
  }
  return fail_text(fmt::format("unknown plugin operation updater.{}", op));
}

}  // namespace tessary::bridge
