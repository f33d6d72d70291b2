/*
 * Runs the App Store, Homebrew and VS Code reinstall steps against shell scripts that stand in for
 * the real tools. A test places its script through FakeMachine, packs an inventory with archive()
 * or builds the entries directly, and calls the restore function. It then compares the returned
 * count or error text with the argument lines the script logged and, for some, the messages in the
 * sink. Parallel runs are measured by the script part from batched(), whose counts overlaps()
 * reads back.
 */
#include "inventory/reinstall.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "archive/apple_archive.h"
#include "services/cancel.h"
#include "support/recording_sink.h"
#include "tool_fixture.h"

namespace tessary {
namespace {

using testing::FakeMachine;
using Calls = std::vector<std::vector<std::string>>;

class Reinstall : public ::testing::Test {
 protected:
  // <backup>/<name>.aar holding the inventory file name with content.
  std::string archive(const std::string& name, const std::string& content) {
    // The counter goes into the folder, not the file name, because the archive root must keep the
    // inventory's exact name. The first mas_apps.txt comes from src1/mas_apps.txt and becomes
    // mas_apps.txt-1.aar; a second call in the same test gets 2 and overwrites nothing. The result
    // is a name relative to backup().
    const std::string src = m.path(fmt::format("src{}/{}", ++made_, name));
    testing::write_file(src, content);
    std::filesystem::create_directories(backup());
    const std::string file = fmt::format("{}-{}.aar", name, made_);
    auto made = apple_archive::create(src, backup() + "/" + file);
    EXPECT_TRUE(made) << made.error();
    return file;
  }
  std::string backup() const { return m.path("backup"); }

  // The argument vectors a tool script logged, one line per run with arguments joined by blanks.
  std::vector<std::string> runs(const std::string& log) const {
    std::vector<std::string> out;
    // A tool that was never started leaves no log, which counts as no runs.
    if (!std::filesystem::exists(log)) return out;
    std::string text = testing::read_file(log);
    // Expects a newline after the last line too, as echo and wc write it, since the next start is
    // taken from the newline's position.
    for (size_t pos = 0; pos < text.size();) {
      size_t eol = text.find('\n', pos);
      out.push_back(text.substr(pos, eol - pos));
      pos = eol + 1;
    }
    return out;
  }

  // A script body that logs its arguments to log.
  std::string logging(const std::string& log) const { return "echo \"$*\" >> '" + log + "'\n"; }

  // Installer part of a script for "$2": every run waits (bounded) until all ids of its batch have
  // started, then records how many runs are under way, so both the batch size and the limit show.
  std::string batched(const std::vector<std::vector<std::string>>& batches) const {
    // Builds one case branch per id that names its whole batch, such as 101) peers='101 102 103
    // 104';; so that a run knows whom to wait for.
    std::string dir = m.path("runs");
    std::string cases;
    for (const auto& batch : batches)
      for (const std::string& id : batch)
        cases += fmt::format("  {}) peers='{}';;\n", id, fmt::join(batch, " "));
    // Without the wait a quick run could end before its peers begin, and the overlap would look
    // smaller than the real limit. The markers in started stay, so a peer that has already
    // finished still counts as started, while those in running are removed after counting. The
    // wait gives up after 500 rounds of 0.01 s, about five seconds of sleep, so a batch smaller
    // than expected yields a wrong count instead of a hang.
    return fmt::format(
        "mkdir -p '{0}/started' '{0}/running'\n"
        "case \"$2\" in\n{1}esac\n"
        "touch '{0}/started/'\"$2\" '{0}/running/'\"$2\"\n"
        "i=0; while [ $i -lt 500 ]; do all=1\n"
        "  for p in $peers; do [ -e '{0}/started/'\"$p\" ] || all=0; done\n"
        "  [ $all = 1 ] && break; i=$((i+1)); sleep 0.01; done\n"
        "ls '{0}/running' | wc -l >> '{0}/overlap'\n"
        "rm '{0}/running/'\"$2\"\n",
        dir, cases);
  }

  std::vector<int> overlaps() const {
    std::vector<int> out;
    // One number per run, in the order the runs counted; stoi skips the blanks some versions of wc
    // put in front. Later runs of a batch may see fewer peers, so the tests look at the maximum.
    for (const std::string& line : runs(m.path("runs/overlap"))) out.push_back(std::stoi(line));
    return out;
  }

  FakeMachine m;
  int made_ = 0;
  std::shared_ptr<testing::RecordingSink> sink = testing::make_recording_sink();
};

TEST_F(Reinstall, AppStoreIdsInstallInBatchesOfFour) {
  std::string listing;
  for (int id = 101; id <= 109; ++id) listing += fmt::format("{}  App{}  (1.0)\n", id, id);
  // Listed in the inventory and also reported by the script as installed, so it must be neither
  // installed nor counted: ten lines give nine installs.
  listing += "999  Installed  (2.0)\n";
  const std::string log = m.path("mas.log");
  // The list branch has to exit before the batched part, which reads an id from "$2" and would
  // record a run of its own.
  m.tool(m.opt_bin() + "/mas",
         logging(log) + "if [ \"$1\" = list ]; then echo '999  Installed  (2.0)'; exit 0; fi\n" +
             batched({{"101", "102", "103", "104"}, {"105", "106", "107", "108"}, {"109"}}));
  auto done = restore_mas_apps(backup(), archive("mas_apps.txt", listing), false, sink);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, 9u);
  // One message per finished batch, with running totals: 4, then 4 + 4 = 8, then the single id
  // left over makes 9.
  EXPECT_EQ(sink->texts("restore-log"),
            (std::vector<std::string>{"MAS: 4/9 installed, 0 failed", "MAS: 8/9 installed, 0 failed",
                                      "MAS: 9/9 installed, 0 failed"}));
  std::vector<int> seen = overlaps();
  ASSERT_EQ(seen.size(), 9u);
  // A smaller batch would stay below 4, and batches running into one another could rise above it.
  EXPECT_EQ(*std::ranges::max_element(seen), 4);
  std::vector<std::string> calls = runs(log);
  EXPECT_EQ(calls.front(), "list");
  EXPECT_EQ(std::ranges::count(calls, std::string("install 999")), 0);
}

TEST_F(Reinstall, AppStoreSkipsInstalledAppsWhateverOverwriteSays) {
  const std::string log = m.path("mas.log");
  // The listing is untidy on purpose: leading blanks, an empty line, another order than the
  // inventory and an entry without a version. Both ids must still be recognised as installed.
  m.tool(m.opt_bin() + "/mas", logging(log) + "printf '  45  Keynote  (1)\\n\\n123 Pages\\n'");
  const std::string inventory = archive("mas_apps.txt", "123  Pages  (1)\n45  Keynote  (1)\n");
  for (bool overwrite : {false, true}) {
    auto done = restore_mas_apps(backup(), inventory, overwrite, sink);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, 0u);
  }
  // One listing per call and no install, even with overwrite set; with nothing to do, the sink
  // stays silent as well.
  EXPECT_EQ(runs(log), (std::vector<std::string>{"list", "list"}));
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(Reinstall, AppStoreFailureIsCountedAndTheRestStillRuns) {
  // The list call succeeds with no output, so nothing counts as installed. Id 45 writes to both
  // streams before failing; the error shows stdout before stderr with the outer blanks gone. The
  // count of 2 proves that 6, listed after the failure, was installed.
  m.tool(
      m.opt_bin() + "/mas",
      "[ \"$1\" = list ] && exit 0\n[ \"$2\" = 45 ] && { echo ' nope '; echo denied >&2; exit 1; }\nexit 0");
  auto done = restore_mas_apps(backup(), archive("mas_apps.txt", "123 A\n45 B\n6 C\n"), false, nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "2/3 MAS apps installed; MAS 45 failed (exit status: 1): nope denied");
}

TEST_F(Reinstall, AppStoreNeedsMasAndItsListing) {
  const std::string inventory = archive("mas_apps.txt", "123 A\n");
  // No script has been placed yet and the fake which finds nothing, so the lookup itself fails.
  auto missing = restore_mas_apps(backup(), inventory, false, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Mac App Store command 'mas' not installed");

  m.tool(m.opt_bin() + "/mas", "echo broken >&2; exit 2");
  auto unlisted = restore_mas_apps(backup(), inventory, false, nullptr);
  ASSERT_FALSE(unlisted);
  // The double blank belongs to the text: the script wrote nothing to stdout, and its place stays
  // empty before the stderr part.
  EXPECT_EQ(unlisted.error(), "mas list failed (exit status: 2):  broken");

  // The broken mas is still in place, yet an inventory of blank lines succeeds with zero.
  auto empty = restore_mas_apps(backup(), archive("mas_apps.txt", "\n \n"), false, nullptr);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, 0u);
}

TEST_F(Reinstall, HomebrewRunsTapProbeInstallThenOneBundle) {
  const std::string log = m.path("brew.log");
  const std::string brewfile_copy = m.path("Brewfile.seen");
  // The script copies the file given after --file, its fourth argument, while it runs, because the
  // folder holding it is gone once the restore returns. The list branch succeeds without printing,
  // which is read as not installed.
  m.tool(m.opt_bin() + "/brew", logging(log) +
                                    "case \"$1\" in\n"
                                    "  list) exit 0;;\n"
                                    "  bundle) cat \"$4\" > '" +
                                    brewfile_copy +
                                    "'; echo \"auto=$HOMEBREW_NO_AUTO_UPDATE\";;\n"
                                    "  *) echo \"==> $1 $2\";;\n"
                                    "esac");
  // Four lines that give three entries, as the mas line is not counted. The args option of wget is
  // dropped, while the source of uv must survive. Its value is it's followed by one backslash, so
  // it tests quoting on the way out.
  const std::string text =
      "tap \"acme/tools\"\nbrew \"wget\", args: [\"x\"]\nmas \"X\", id: 1\nuv \"ruff\", source: "
      "\"it's\\\\\"\n";
  auto done = restore_homebrew_packages(backup(), archive("homebrew_packages.txt", text), false, sink);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, 3u);

  std::vector<std::string> calls = runs(log);
  // The tap runs without a probe, wget is probed and then installed, and uv goes through the
  // bundle: 1 + 2 + 1 = 4 calls.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "tap acme/tools");
  EXPECT_EQ(calls[1], "list --formula --versions wget");
  EXPECT_EQ(calls[2], "install --formula wget");
  EXPECT_TRUE(calls[3].starts_with("bundle install --file ")) << calls[3];
  EXPECT_TRUE(calls[3].ends_with("/Brewfile --no-upgrade")) << calls[3];
  // The value is written in single quotes, so both its quote and its backslash get a backslash in
  // front.
  EXPECT_EQ(testing::read_file(brewfile_copy), "uv 'ruff', source: 'it\\'s\\\\'\n");
  // The probe printed nothing and so adds no message. The last line shows that the bundle run had
  // HOMEBREW_NO_AUTO_UPDATE set to 1.
  EXPECT_EQ(sink->texts("restore-log"),
            (std::vector<std::string>{
                "Installing Brewfile package names. Bundle service/link options are not applied.",
                "\xF0\x9F\x8D\xBA ==> tap acme/tools", "\xF0\x9F\x8D\xBA ==> install --formula",
                "\xF0\x9F\x8D\xBA auto=1"}));
  // The Bundle folder is gone again.
  std::string bundle_file = calls[3].substr(std::string("bundle install --file ").size());
  // Cuts the logged call down to the path between the two fixed parts, to reach the folder around
  // the Brewfile.
  bundle_file = bundle_file.substr(0, bundle_file.size() - std::string(" --no-upgrade").size());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(bundle_file).parent_path()));
}

TEST_F(Reinstall, HomebrewFailureOfOnePackageLeavesTheRestInstalled) {
  const std::string log = m.path("brew.log");
  // A probe that exits with 1 means not installed and is no failure in itself; the install that
  // follows decides. The package name is the third argument of install and the fourth of the
  // probe.
  m.tool(m.opt_bin() + "/brew", logging(log) +
                                    "[ \"$1\" = list ] && exit 1\n"
                                    "[ \"$3\" = bad ] && { echo 'no formula' >&2; exit 1; }\nexit 0");
  std::vector<restore::BrewEntry> entries = {{"brew", "good", {}}, {"brew", "bad", {}}, {"cask", "fine", {}}};
  auto done = restore::install_brew_entries(m.opt_bin() + "/brew", entries, false, nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "2 Homebrew entries completed; brew bad failed (exit status: 1):  no formula");
  EXPECT_EQ(std::ranges::count(runs(log), std::string("install --cask fine")), 1);
}

TEST_F(Reinstall, HomebrewProbeDecidesBetweenSkipInstallAndReinstall) {
  const std::string log = m.path("brew.log");
  // "old" and "app" are installed; "empty" answers the probe with nothing.
  m.tool(m.opt_bin() + "/brew",
         logging(log) +
             "if [ \"$1\" = list ]; then case \"$4\" in old|app) echo \"$4 1.0\";; esac; exit 0; fi\n"
             "exit 0");
  const std::string brew = m.opt_bin() + "/brew";
  // A formula, a cask and a formula whose probe succeeds without output, so exit status and output
  // are told apart.
  std::vector<restore::BrewEntry> entries = {{"brew", "old", {}}, {"cask", "app", {}}, {"brew", "empty", {}}};

  auto kept = restore::install_brew_entries(brew, entries, false, nullptr);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, 1u);
  std::vector<std::string> calls = runs(log);
  EXPECT_EQ(calls.back(), "install --formula empty");
  // The search for install also matches reinstall, so a count of one rules out both for the
  // installed packages. Skipped entries are not part of the returned count either.
  EXPECT_EQ(std::ranges::count_if(calls, [](const std::string& c) { return c.find("install") != c.npos; }),
            1);

  // Starts a fresh log, so the exact list below holds the second pass alone.
  std::filesystem::remove(log);
  auto redone = restore::install_brew_entries(brew, entries, true, nullptr);
  ASSERT_TRUE(redone) << redone.error();
  EXPECT_EQ(*redone, 3u);
  // Each entry is probed right before its own action. Overwriting turns a skip into reinstall, but
  // "empty" still gets a plain install, since there is nothing to replace.
  EXPECT_EQ(runs(log),
            (std::vector<std::string>{"list --formula --versions old", "reinstall --formula old",
                                      "list --cask --versions app", "reinstall --cask app",
                                      "list --formula --versions empty", "install --formula empty"}));
}

TEST_F(Reinstall, HomebrewBundleFailureCountsNoneOfItsEntries) {
  m.tool(m.opt_bin() + "/brew", "[ \"$1\" = bundle ] && { echo 'bundle broke'; exit 4; }\nexit 0");
  // The tap succeeds by itself and counts 1. The uv and flatpak entries share one bundle run, so
  // its failure leaves both uncounted and gives a single message.
  std::vector<restore::BrewEntry> entries = {
      {"tap", "a/b", {}}, {"uv", "ruff", {}}, {"flatpak", "org.x.Y", {{"remote", "flathub"}}}};
  auto done = restore::install_brew_entries(m.opt_bin() + "/brew", entries, true, nullptr);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with(
      "1 Homebrew entries completed; Homebrew Bundle packages failed (exit status: 4)"))
      << done.error();
}

TEST_F(Reinstall, HomebrewNeedsBrewOnlyWhenThereAreEntries) {
  // No brew exists on this machine, and an inventory of comments alone must not ask for it.
  auto empty =
      restore_homebrew_packages(backup(), archive("homebrew_packages.txt", "# nothing\n"), false, nullptr);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, 0u);
  auto missing =
      restore_homebrew_packages(backup(), archive("homebrew_packages.txt", "brew \"x\"\n"), false, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Homebrew not installed");
}

TEST_F(Reinstall, ExtensionsInstallSixAtATimeWithForceWhenOverwriting) {
  const std::string log = m.path("code.log");
  const std::vector<std::string> ids = {"a.one", "a.two", "a.three", "a.four", "a.five", "a.six", "a.seven"};
  // The id is the second argument, after --install-extension, which is where batched() looks.
  // Seven ids at six a time leave a.seven alone in the second batch.
  m.tool(m.local_bin() + "/code",
         logging(log) + batched({{"a.one", "a.two", "a.three", "a.four", "a.five", "a.six"}, {"a.seven"}}));
  auto done = restore_vscode_extensions(
      backup(), archive("vscode_extensions.txt", fmt::format("{}", fmt::join(ids, "\n"))), true);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, 7u);
  std::vector<std::string> calls = runs(log);
  ASSERT_EQ(calls.size(), 7u);
  // Runs of one batch may log in any order, so the shape of each call is checked and not its
  // place.
  for (const std::string& call : calls) {
    EXPECT_TRUE(call.starts_with("--install-extension a.")) << call;
    EXPECT_TRUE(call.ends_with(" --force")) << call;
  }
  std::vector<int> seen = overlaps();
  EXPECT_EQ(*std::ranges::max_element(seen), 6);
}

TEST_F(Reinstall, ExtensionFailureIsSummarised) {
  // Placed outside the folders that are searched and passed by path, so the lookup further down
  // still finds no code command.
  const std::string code =
      m.tool(m.path("bin/code"), "[ \"$2\" = bad.ext ] && { echo gone; exit 1; }\nexit 0");
  auto done = restore::install_extensions(code, {"good.ext", "bad.ext"}, false);
  ASSERT_FALSE(done);
  // The trailing blank separates stdout from an empty stderr.
  EXPECT_EQ(done.error(), "1/2 extensions installed; bad.ext failed (exit status: 1): gone ");

  auto missing = restore_vscode_extensions(backup(), archive("vscode_extensions.txt", "a.b\n"), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "VS Code command not found");
}

TEST_F(Reinstall, NamesBeginningWithADashNeverReachATool) {
  const std::string log = m.path("tools.log");
  // The tools are present, so a refusal must come from the names. They share one log, which has to
  // stay empty: not even a probe or a listing may run before the names are checked.
  m.tool(m.opt_bin() + "/brew", logging(log));
  m.tool(m.opt_bin() + "/mas", logging(log));
  m.tool(m.opt_bin() + "/code", logging(log));
  auto brew = restore_homebrew_packages(backup(), archive("homebrew_packages.txt", "tap \"--force\"\n"), true,
                                        nullptr);
  ASSERT_FALSE(brew);
  EXPECT_EQ(brew.error(), "Invalid package name: \"--force\"");
  auto mas = restore_mas_apps(backup(), archive("mas_apps.txt", "-1 Evil (1)\n"), true, nullptr);
  ASSERT_FALSE(mas);
  EXPECT_EQ(mas.error(), "Invalid MAS app ID");
  auto code = restore_vscode_extensions(backup(), archive("vscode_extensions.txt", "--force.x\n"), true);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "Invalid VS Code extension ID: \"--force.x\"");
  EXPECT_TRUE(runs(log).empty());
}

TEST_F(Reinstall, CancelledReinstallStartsNoInstaller) {
  const std::string log = m.path("tools.log");
  const std::string tool = m.tool(m.path("bin/tool"), logging(log));
  // The flag is global; the destructor resets it even when an ASSERT leaves the test early, or
  // later tests would start out cancelled.
  struct ClearFlag {
    ~ClearFlag() { BACKUP_CANCELLED = false; }
  } clear;
  BACKUP_CANCELLED = true;

  auto code = restore::install_extensions(tool, {"a.b", "c.d"}, false);
  ASSERT_FALSE(code);
  // One message per extension that was not started, hence two here.
  EXPECT_EQ(code.error(), "0/2 extensions installed; Vorgang abgebrochen; Vorgang abgebrochen");
  std::vector<restore::BrewEntry> entries = {{"tap", "a/b", {}}, {"brew", "x", {}}, {"uv", "ruff", {}}};
  auto brew = restore::install_brew_entries(tool, entries, false, nullptr);
  ASSERT_FALSE(brew);
  // Three messages for the tap, the formula and the bundle that would have held uv.
  EXPECT_EQ(brew.error(),
            "0 Homebrew entries completed; Vorgang abgebrochen; Vorgang abgebrochen; Vorgang abgebrochen");
  EXPECT_TRUE(runs(log).empty());
}

}  // namespace
}  // namespace tessary
