/*
 * Checks which plugin calls a page is granted, the exact text of the content security policy,
 * which URLs count as the app's own pages, and the window values of a built context. The
 * capability rows feed one parameterised test, which builds a new Capability for each row, with
 * the same home folder and one saved path, and compares only whether the call is granted. A
 * separate test then varies the caller instead of the operation. The tests share no state and can
 * run in any order.
 */
#include "app/context.h"

#include <gtest/gtest.h>

namespace tessary::app {
namespace {

// args is JSON text, parsed in the test body, so that a row stays a plain aggregate of literals.
struct CapabilityCase {
  const char* name;
  const char* plugin;
  const char* operation;
  const char* args;
  bool allowed;
};

class MainWindowCapability : public ::testing::TestWithParam<CapabilityCase> {};

TEST_P(MainWindowCapability, Decides) {
  Capability cap("/home/u");
  // The fs rows depend on this single path: writing to it is granted, while removing it is not.
  cap.allow_saved_path("/media/disk/tessary.log");
  Json args = Json::parse(GetParam().args);
  auto verdict = cap.check({GetParam().plugin, GetParam().operation, args, "main", true});
  // error() may be read only when the call was refused. Its text then explains a row that should
  // have been granted.
  EXPECT_EQ(verdict.has_value(), GetParam().allowed) << (verdict ? "" : verdict.error());
}

// Neighbouring rows mark the limits. An upper-case MAILTO still matches, and a doubled slash still
// names the saved path, but a route through ".." is refused although it would lead to the same
// file. Being below home is enough to reveal an item, not to write one. The row names become test
// names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Operations, MainWindowCapability,
    ::testing::Values(
        CapabilityCase{"SetTitle", "window", "setTitle", R"({"title":"x"})", true},
        CapabilityCase{"InnerSizeQuery", "window", "innerSize", "{}", true},
        CapabilityCase{"SetSize", "window", "setSize", R"({"width":10,"height":10})", false},
        CapabilityCase{"SetPosition", "window", "setPosition", R"({"x":0,"y":0})", false},
        CapabilityCase{"HttpsUrl", "opener", "openUrl", R"({"url":"https://example.org/"})", true},
        CapabilityCase{"MailtoUrl", "opener", "openUrl", R"({"url":"MAILTO:a@b"})", true},
        CapabilityCase{"FileUrl", "opener", "openUrl", R"({"url":"file:///etc/passwd"})", false},
        CapabilityCase{"JavascriptUrl", "opener", "openUrl", R"({"url":"javascript:void 0"})", false},
        CapabilityCase{"RevealBelowHome", "opener", "revealItemInDir", R"({"path":"/home/u/x"})", true},
        CapabilityCase{"RevealOutside", "opener", "revealItemInDir", R"({"path":"/etc"})", false},
        CapabilityCase{"WriteChosenPath", "fs", "writeTextFile", R"({"path":"/media/disk//tessary.log"})",
                       true},
        CapabilityCase{"WriteInHome", "fs", "writeTextFile", R"({"path":"/home/u/.bashrc"})", false},
        CapabilityCase{"WriteViaDotDot", "fs", "writeTextFile", R"({"path":"/media/disk/x/../tessary.log"})",
                       false},
        CapabilityCase{"RemoveChosenPath", "fs", "remove", R"({"path":"/media/disk/tessary.log"})", false},
        CapabilityCase{"ShellExecute", "shell", "execute", R"({"program":"sh"})", false},
        CapabilityCase{"UnknownPlugin", "tray", "new", "{}", false},
        CapabilityCase{"StoreSet", "store", "set", R"({"key":"k","value":1})", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Capability, OnlyTheMainWindowsLocalPageIsGrantedAnything) {
  Capability cap("/home/u");
  Json args = Json::parse(R"({"title":"x"})");
  // The same call is granted in the SetTitle row, so here only the window label "help" can cause
  // the refusal, and in the next check only the false flag.
  EXPECT_FALSE(cap.check({"window", "setTitle", args, "help", true}));
  EXPECT_FALSE(cap.check({"window", "setTitle", args, "main", false}));
}

TEST(ContentSecurityPolicy, ListsTheDirectivesWithTheScriptHashes) {
  std::string_view hashes[] = {"'sha256-abc='"};
  // The whole string is compared, so the order of the directives counts as well. The hash is added
  // to script-src alone.
  EXPECT_EQ(content_security_policy(hashes),
            "default-src 'self'; script-src 'self' 'sha256-abc='; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' tessary: data:; connect-src 'none'; object-src 'none'; base-uri 'none'; "
            "frame-src 'none'");
}

TEST(LocalPages, AreOurOriginOnly) {
  EXPECT_TRUE(is_local_url("tessary://localhost/index.html"));
  EXPECT_FALSE(is_local_url("tessary://localhost.evil/index.html"));
  EXPECT_FALSE(is_local_url("https://localhost/index.html"));
}

TEST(Context, ShipsNoUpdateKeyAndTheFixedWindow) {
  AppContext ctx = build_context({});
  EXPECT_TRUE(ctx.updater.public_key.empty());
  EXPECT_EQ(ctx.window.width, 1020u);
  EXPECT_EQ(ctx.window.height, 720u);
  EXPECT_EQ(ctx.window.min_width, 960u);
  EXPECT_EQ(ctx.window.min_height, 660u);
  EXPECT_EQ(ctx.window.title, "Tessary");
}

}  // namespace
}  // namespace tessary::app
