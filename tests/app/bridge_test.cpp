// The loopback bridge: who may talk to it, what it serves, the one ordered stream and the plugin
// stand-ins.
#include "bridge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "fake_commands.h"
#include "support/temp_dir.h"

namespace tessary::bridge {
namespace {

using testing::TempDir;
using testing::write_file;

// Each test gets its own bridge, started in SetUp with fake commands and a temporary page folder,
// and talks to it over real HTTP on loopback. The test body plays the page: it posts calls and
// reads the answers back through the poll route.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The page needs a head with a title, because the page test checks that the script tag lands
    // between the two.
    write_file(dist_ / "index.html",
               "<!doctype html><html><head><title>T</title></head><body></body></html>");
    write_file(dist_ / "assets/app.js", "console.log('page');");
    // This folder lies outside the served one, and its file is the target of the path that climbs
    // out with "..".
    write_file(secret_ / "secret.txt", "secret");
    // Echoes the target on success and fails on an empty one, so a single fake yields both kinds
    // of answer.
    commands_.list_backups = [](std::string target) -> app::Answer {
      if (target.empty()) return std::unexpected(std::string("no target"));
      return Json::array({target});
    };
    // Emits i = 0, 1, 2 under the caller's id before returning that id. The stream test relies on
    // exactly three events that all precede the answer.
    commands_.verify_backup_parallel = [](WindowHandle w, std::string, std::string,
                                          std::string id) -> app::Answer {
      for (int i = 0; i < 3; ++i) w->emit("backup-progress", Json{{"id", id}, {"i", i}});
      return Json(id);
    };
    Options options;
    options.dist_dir = dist_.path();
    // The callback reaches commands_ and pool_ through `this`, so both have to stay alive for as
    // long as the bridge can dispatch.
    options.dispatch = [this](app::Call call) {
      return app::dispatch_with(commands_, pool_, std::move(call));
    };
    bridge_ = std::make_unique<Bridge>(options);
    ASSERT_TRUE(bridge_->start());
    // run() holds this thread until TearDown calls quit(), which leaves the test's own thread free
    // to act as the client.
    main_ = std::thread([this] { bridge_->run(); });
  }
  void TearDown() override {
    // The order matters: quit() lets run() return, join() waits for that, and only then is the
    // bridge destroyed. Resetting it earlier would pull the object from under the running thread,
    // and a thread still joinable at destruction ends the process.
    bridge_->quit(0);
    main_.join();
    bridge_.reset();
  }

  httplib::Client client() { return httplib::Client("127.0.0.1", bridge_->port()); }
  httplib::Headers with_token() { return {{"X-Tessary-Token", bridge_->token()}}; }

  // The result converts to false when no response came at all, so callers test it before they look
  // at the status.
  httplib::Result post(const std::string& path, const Json& body) {
    auto c = client();
    return c.Post(path.c_str(), with_token(), json::compact(body), "application/json");
  }

  // The body is parsed whatever the status, so a refused call's "error" can be examined in the
  // same way as a successful call's "value".
  Json plugin(const std::string& plugin, const std::string& op, Json args, int* status = nullptr) {
    auto r =
        post("/__tessary__/plugin", Json{{"plugin", plugin}, {"operation", op}, {"args", std::move(args)}});
    EXPECT_TRUE(r);
    if (status) *status = r->status;
    return Json::parse(r->body);
  }

  // Stream messages until `answers` answers have come.
  std::vector<Json> poll_answers(size_t answers) {
    std::vector<Json> got;
    // Holds the seq of the last message taken, so each poll asks only for what follows it.
    // Starting at 0 fetches the stream from its beginning.
    uint64_t after = 0;
    size_t seen = 0;
    auto c = client();
    c.set_read_timeout(30, 0);
    while (seen < answers) {
      auto r = c.Get(fmt::format("/__tessary__/poll?after={}", after).c_str(), with_token());
      EXPECT_TRUE(r && r->status == 200);
      // Without a response there is no body to parse, and looping on could repeat the same failure
      // forever.
      if (!r) break;
      const Json body = Json::parse(r->body);
      for (const Json& m : body["messages"]) {
        after = m["seq"].get<uint64_t>();
        if (m["kind"] == "answer") ++seen;
        got.push_back(m);
      }
    }
    return got;
  }

  TempDir dist_;
  TempDir secret_;
  // Declared before bridge_, the commands and the pool are destroyed after it, as members go in
  // reverse order.
  app::Commands commands_;
  app::BlockingPool pool_;
  std::unique_ptr<Bridge> bridge_;
  std::thread main_;
};

TEST_F(BridgeTest, RefusesRequestsWithoutTheTokenOrFromAForeignHostOrOrigin) {
  const std::string port = std::to_string(bridge_->port());
  struct Case {
    const char* what;
    httplib::Headers headers;
    std::string path;
    int status;
  };
  const std::vector<Case> cases{
      {"no token", {}, "/index.html", 401},
      {"wrong token", {{"X-Tessary-Token", std::string(bridge_->token().size(), '0')}}, "/index.html", 401},
      {"wrong token in the query", {}, "/index.html?token=abc", 401},
      {"token with a foreign origin",
       {{"X-Tessary-Token", bridge_->token()}, {"Origin", "http://evil.example"}},
       "/index.html",
       403},
      {"token with another port's origin",
       {{"X-Tessary-Token", bridge_->token()}, {"Origin", "http://127.0.0.1:1"}},
       "/index.html",
       403},
      {"token with a foreign host",
       {{"X-Tessary-Token", bridge_->token()}, {"Host", "evil.example:" + port}},
       "/index.html",
       403},
      {"token in the header", {{"X-Tessary-Token", bridge_->token()}}, "/index.html", 200},
      {"token in the query", {}, "/index.html?token=" + bridge_->token(), 200},
      {"token in the cookie", {{"Cookie", "a=b; tessary_token=" + bridge_->token()}}, "/assets/app.js", 200},
      {"own origin by name",
       {{"X-Tessary-Token", bridge_->token()}, {"Origin", "http://localhost:" + port}},
       "/index.html",
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cl = client();
    auto r = cl.Get(c.path.c_str(), c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  // A refused command call never reaches the dispatcher.
  auto cl = client();
  // The command exists in the fixture and the body is well formed, so the 401 comes from the
  // missing token.
  auto r = cl.Post("/__tessary__/invoke", R"({"client":"c","id":1,"command":"list_backups","args":{}})",
                   "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST_F(BridgeTest, ListensOnLoopbackOnly) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  // The first line of the kernel's table holds column titles and is dropped.
  std::getline(tcp, line);
  bool found = false;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (state != "0A") continue;  // listening
    // Ports are printed in hex after the colon: "0100007F:1F90" yields 1F90, which is 8080. Other
    // listeners on the machine are passed over.
    if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != bridge_->port()) continue;
    found = true;
    EXPECT_EQ(local.substr(0, local.find(':')), "0100007F");
  }
  // Without this the test would pass even if no line matched the port.
  EXPECT_TRUE(found);
}

TEST_F(BridgeTest, ServesPagesWithThePolicyAndTheInjectedScriptAndNothingOutsideTheFolder) {
  auto c = client();
  auto page = c.Get(("/index.html?token=" + bridge_->token()).c_str());
  ASSERT_TRUE(page && page->status == 200);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  // The tag has to follow <head> directly, so that the script runs before any script of the page
  // itself.
  EXPECT_NE(page->body.find("<head><script src=\"/__tessary__/bridge.js\"></script><title>"),
            std::string::npos);
  // HttpOnly keeps page scripts from reading the cookie.
  EXPECT_NE(page->get_header_value("Set-Cookie").find("HttpOnly"), std::string::npos);

  auto script = c.Get("/__tessary__/bridge.js", with_token());
  ASSERT_TRUE(script && script->status == 200);
  EXPECT_NE(script->body.find(bridge_->token()), std::string::npos);
  EXPECT_NE(script->body.find("window.__TESSARY__"), std::string::npos);

  // Takes the last part of the folder's path: /tmp/abc gives /../abc/secret.txt, which names the
  // file when both temporary folders share a parent.
  const std::string outside = "/../" + secret_.path().substr(secret_.path().rfind('/') + 1) + "/secret.txt";
  // %2e%2e is ".." percent-encoded. A folder and a missing page get the same 404 as the paths that
  // lead outside.
  for (const std::string& path : {outside, std::string("/assets/%2e%2e/%2e%2e/") + "etc/passwd",
                                  std::string("/assets/"), std::string("/missing.html")}) {
    SCOPED_TRACE(path);
    auto r = c.Get(path.c_str(), with_token());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
}

TEST_F(BridgeTest, OneStreamCarriesEventsBeforeTheirAnswers) {
  // Three threads send 30 / 3 = 10 calls each. The total has to divide by 3, or poll_answers would
  // wait for answers to calls that were not sent.
  constexpr int kCalls = 30;
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    // t is copied because the loop changes it while the thread runs. The other captures are
    // references, which stay valid until the joins below.
    senders.emplace_back([&, t] {
      for (int n = 0; n < kCalls / 3; ++n) {
        // Sent as profileId, this id reaches the fake and comes back in its events and its answer,
        // which ties the two together.
        const std::string id = fmt::format("{}-{}", t, n);
        Json args = {{"targetPath", "/T"}, {"timestamp", "20250301-140509"}, {"profileId", id}};
        // The ids t * 100 + n cover 0-9, 100-109 and 200-209, so they are unique and stay clear of
        // 999 and 1000 below.
        auto r = post(
            "/__tessary__/invoke",
            Json{
                {"client", "c"}, {"id", t * 100 + n}, {"command", "verify_backup_parallel"}, {"args", args}});
        // 202 means only that the call was accepted; its result arrives later on the stream.
        EXPECT_TRUE(r && r->status == 202);
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(
      post("/__tessary__/invoke", Json{{"client", "c"}, {"id", 999}, {"command", "Nope"}, {"args", {}}}));
  ASSERT_TRUE(
      post("/__tessary__/invoke",
           Json{{"client", "c"}, {"id", 1000}, {"command", "list_backups"}, {"args", {{"targetPath", ""}}}}));

  // The two extra answers belong to the unknown command and to the failing list_backups. Failures
  // are answered on the stream too.
  auto messages = poll_answers(kCalls + 2);
  std::map<std::string, int> events;
  uint64_t last_seq = 0;
  for (const Json& m : messages) {
    EXPECT_GT(m["seq"].get<uint64_t>(), last_seq);
    last_seq = m["seq"];
    if (m["kind"] == "event") {
      // The count for an id starts at 0 and goes up with each event, so the events must arrive as
      // i = 0, 1, 2 even when other calls' messages lie between them.
      EXPECT_EQ(m["payload"]["i"], events[m["payload"]["id"]]++);
    } else if (m["id"] == 999) {
      EXPECT_EQ(m["error"], "Command Nope not found");
    } else if (m["id"] == 1000) {
      EXPECT_FALSE(m["ok"].get<bool>());
      EXPECT_EQ(m["error"], "no target");
    } else {
      EXPECT_TRUE(m["ok"].get<bool>());
      // The value is the call's id. By the time its answer is seen, all three of its events must
      // have been counted.
      EXPECT_EQ(events[m["value"]], 3) << "answer before its events: " << m.dump();
    }
  }
}

TEST_F(BridgeTest, PluginStandIns) {
  // The save dialog answers from the test's queue; only that path may be written.
  const std::string chosen = dist_ / "export.txt";
  // Queues one path. The first save takes it, the second finds the queue empty and yields null,
  // and the unanswered ask comes back false.
  ASSERT_TRUE(post("/__test__/dialog", Json(chosen)));
  EXPECT_EQ(plugin("dialog", "save", {{"title", "x"}})["value"], chosen);
  EXPECT_EQ(plugin("dialog", "save", {{"title", "x"}})["value"], nullptr);
  EXPECT_EQ(plugin("dialog", "ask", {{"message", "?"}})["value"], false);
  int status = 0;
  plugin("fs", "writeTextFile", {{"path", chosen}, {"contents", "hello"}}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(testing::read_file(chosen), "hello");
  // This file lies in the served folder, but no dialog returned its path, so the write is refused.
  auto refused = plugin("fs", "writeTextFile", {{"path", dist_ / "index.html"}, {"contents", "x"}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("forbidden path"));

  plugin("store", "set", {{"key", "theme"}, {"value", {{"dark", true}}}});
  EXPECT_EQ(plugin("store", "get", {{"key", "theme"}})["value"], (Json{{"dark", true}}));
  EXPECT_EQ(plugin("store", "get", {{"key", "none"}})["value"], nullptr);

  plugin("notification", "send", {{"title", "Backup"}, {"body", "fertig"}});
  plugin("opener", "openUrl", {{"url", "https://example.org"}});
  plugin("nope", "x", {}, &status);
  EXPECT_EQ(status, 400);
  auto c = client();
  auto records = Json::parse(c.Get("/__test__/records", with_token())->body);
  EXPECT_EQ(records["notifications"], Json::array({Json{{"title", "Backup"}, {"body", "fertig"}}}));
  EXPECT_EQ(records["opened_urls"], Json::array({"https://example.org"}));
  // The refused write to index.html must not be listed here.
  EXPECT_EQ(records["written_files"], Json::array({chosen}));
}

}  // namespace
}  // namespace tessary::bridge
