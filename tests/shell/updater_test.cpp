/*
 * Checks the updater end to end against a local HTTP feed and a freshly generated Ed25519 key. A
 * test publishes a version, a package and a signature, check() reads the feed into an optional
 * release, and download_and_install() fetches the package and replaces a fake executable in a
 * temporary folder. The fixture holds the settings, the feed and the key, so a test changes one of
 * them and then looks at both the result and the bytes left in the executable. Two plain tests at
 * the end cover the https rule and the version order without a feed.
 */
#include "shell/updater.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <memory>
#include <thread>

#include "support/temp_dir.h"

namespace tessary::shell::updater {
namespace {

// Base64 takes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock also writes a
// closing NUL, hence the extra 1. For 9 bytes the buffer is 13 long, the call returns 12, and the
// resize drops the NUL.
std::string b64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A signing key in the two-line key-file and signature-file forms the updater reads.
class TestKey {
 public:
  // Each instance generates its own key pair, so two TestKey objects differ in key bytes although
  // they share kKeyId.
  TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}

  // The inner base64 covers 42 bytes: "Ed", the 8-byte key id and the 32-byte raw key. The whole
  // two-line text is then encoded once more, because the setting holds it as a single string.
  [[nodiscard]] std::string public_key() const {
    unsigned char pk[32];
    size_t len = sizeof pk;
    EVP_PKEY_get_raw_public_key(key_.get(), pk, &len);
    std::string raw = "Ed" + std::string(kKeyId, 8) + std::string(reinterpret_cast<char*>(pk), len);
    return b64("untrusted comment: test key\n" + b64(raw) + "\n");
  }

  // Makes two signatures: one over the data, and a global one over the first signature's 64 bytes
  // followed by the trusted comment's text. The label "trusted comment: " is not part of the
  // signed bytes. Passing another key_id changes the label of the signature but not the key that
  // made it.
  [[nodiscard]] std::string sign(std::string_view data, std::string_view key_id = {kKeyId, 8}) const {
    std::string sig = raw_sign(data);
    std::string trusted = "timestamp:1 file:tessary";
    std::string global = raw_sign(sig + trusted);
    return b64("untrusted comment: signature\n" + b64("Ed" + std::string(key_id) + sig) +
               "\ntrusted comment: " + trusted + "\n" + b64(global) + "\n");
  }

 private:
  static constexpr const char kKeyId[] = "KEYID-01";

  [[nodiscard]] std::string raw_sign(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 hashes the message itself, and it signs in
    // one call rather than in updates.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return std::string(reinterpret_cast<char*>(sig), len);
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// A release feed on 127.0.0.1 serving /latest.json and /package.
class LoopbackFeed {
 public:
  // The port is bound before the thread starts, so url() is right as soon as the constructor
  // returns, and both handlers are registered before the first request can arrive.
  LoopbackFeed() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(feed_, "application/json");
    });
    server_.Get("/package", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package_, "application/octet-stream");
    });
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() makes listen_after_bind() return; without it the join would wait forever, and
  // destroying a thread that is still joinable ends the process.
  ~LoopbackFeed() {
    server_.stop();
    thread_.join();
  }

  [[nodiscard]] std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  // The handlers read feed_ and package_ on the server thread without a lock, so publish only
  // between requests. An empty signature leaves the key out of the feed instead of sending an
  // empty text. Both architectures get the same entry, so the tests do not depend on the machine.
  void publish(std::string version, std::string package, std::string signature) {
    package_ = std::move(package);
    Json platform = {{"url", url("/package")}};
    if (!signature.empty()) platform["signature"] = signature;
    feed_ = Json{{"version", version},
                 {"notes", "Neu"},
                 {"pub_date", "2026-12-01T00:00:00Z"},
                 {"platforms", {{"linux-x86_64", platform}, {"linux-aarch64", platform}}}}
                .dump();
  }

  // Plain HTTP, for the loopback test only; the program's fetcher takes https: alone.
  [[nodiscard]] Fetch fetch() const {
    return [](const std::string& url, std::uint64_t limit, const Progress& progress) -> Result<std::string> {
      httplib::Client client(url.substr(0, url.find('/', 7)));
      auto res = client.Get(url.substr(url.find('/', 7)));
      if (!res || res->status != 200) return fail_text("fetch failed");
      if (res->body.size() > limit) return fail_text("too large");
      if (progress) progress(res->body.size(), res->body.size());
      return res->body;
    };
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::string feed_;
  std::string package_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = testing::write_file(dir_ / "tessary", "old build");
    settings_.endpoints = {feed_.url("/latest.json")};
    settings_.public_key = key_.public_key();
  }

  Result<std::optional<Release>> check_feed() { return check(settings_, "1.3.2", feed_.fetch()); }

  // Adds up the second progress argument, which a test can compare with the package length.
  Status install(const Release& r) {
    return download_and_install(settings_, r, feed_.fetch(), exe_,
                                [this](auto, std::uint64_t n) { received_ += n; });
  }

  testing::TempDir dir_;
  std::string exe_;
  TestKey key_;
  LoopbackFeed feed_;
  app::UpdaterSettings settings_;
  std::uint64_t received_ = 0;
};

TEST_F(UpdaterTest, AGoodSignatureInstallsTheNewBuild) {
  feed_.publish("1.4.0", "new build", key_.sign("new build"));
  auto found = check_feed();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(json::compact(release_json(**found)),
            R"({"version":"1.4.0","currentVersion":"1.3.2","body":"Neu","date":"2026-12-01T00:00:00Z"})");
  ASSERT_TRUE(install(**found));
  EXPECT_EQ(testing::read_file(exe_), "new build");
  // "new build" is 9 bytes long.
  EXPECT_EQ(received_, 9u);
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky, so a stray special bit would fail the test too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(UpdaterTest, ABadSignatureOrAnotherKeyIsRefusedAndChangesNothing) {
  struct Case {
    const char* name;
    std::string signature;
  };
  TestKey stranger;
  // OtherBytes is a genuine signature of different content, OtherKeyId has the right key under a
  // wrong id, and OtherKey has the right id over a wrong key. The check still finds the release in
  // each case; the refusal comes from the install, before the executable is touched.
  for (const auto& c :
       {Case{"OtherBytes", key_.sign("other build")}, Case{"OtherKeyId", key_.sign("new build", "KEYID-02")},
        Case{"OtherKey", stranger.sign("new build")}, Case{"Garbage", "bm90IGEgc2lnbmF0dXJl"}}) {
    feed_.publish("1.4.0", "new build", c.signature);
    auto found = check_feed();
    ASSERT_TRUE(found && found->has_value()) << c.name;
    EXPECT_FALSE(install(**found)) << c.name;
    EXPECT_EQ(testing::read_file(exe_), "old build") << c.name;
  }
}

// The two gaps show up at different stages: a feed without a signature already fails the check,
// while a missing key still lets the update be found and stops only the install.
TEST_F(UpdaterTest, AMissingSignatureOrKeyInstallsNothing) {
  feed_.publish("1.4.0", "new build", "");
  EXPECT_FALSE(check_feed());

  feed_.publish("1.4.0", "new build", key_.sign("new build"));
  settings_.public_key.clear();
  auto found = check_feed();
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(install(**found),
            fail_text("No update key is configured: the update can be found but not installed"));
  EXPECT_EQ(testing::read_file(exe_), "old build");
}

// An equal version is a successful check with an empty optional, not an error.
TEST_F(UpdaterTest, NoNewerReleaseIsNoUpdate) {
  feed_.publish("1.3.2", "same", key_.sign("same"));
  auto found = check_feed();
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
}

TEST(UpdaterTransport, TheProgramFetchesOverHttpsOnly) {
  for (const char* url : {"http://127.0.0.1:1/latest.json", "file:///etc/passwd", "ftp://example.org/x"})
    EXPECT_EQ(https_fetch(url, 1024, nullptr),
              fail_text(fmt::format("{}: updates are fetched over https only", url)));
}

// Parts compare as numbers, so 1.10.0 is above 1.9.9 although "1" sorts before "9" as text. A
// leading "v" is ignored, and text that is no version is not newer than a real one.
TEST(UpdaterVersions, CompareByNumbersWithPreReleasesFirst) {
  EXPECT_TRUE(is_newer("1.10.0", "1.9.9"));
  EXPECT_TRUE(is_newer("v1.3.3", "1.3.2"));
  EXPECT_TRUE(is_newer("1.4.0", "1.4.0-beta.1"));
  EXPECT_FALSE(is_newer("1.4.0-beta.1", "1.4.0"));
  EXPECT_FALSE(is_newer("1.3.2", "1.3.2"));
  EXPECT_FALSE(is_newer("1.3", "1.3.0"));
  EXPECT_FALSE(is_newer("not a version", "1.0.0"));
}

}  // namespace
}  // namespace tessary::shell::updater
