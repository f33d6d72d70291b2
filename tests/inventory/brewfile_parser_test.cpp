/*
 * Checks the parsers that turn software inventories into package entries and IDs, and the writer
 * that turns entries back into Brewfile text. brew_entries(), mas_ids() and extension_ids() take a
 * whole text and return either the full result or one error text. The tables pair an input with
 * what it must give, and where a variant is used, the loop branches on whether it holds values or
 * an error. BrewEntry is the shared form between both directions: the parser fills kind, name and
 * options, and extension_brewfile() writes them out.
 */
#include <gtest/gtest.h>

#include <variant>

#include "inventory/parsers.h"

namespace tessary::restore {
namespace {

using Options = std::map<std::string, std::string>;

struct BrewCase {
  std::string line;
  // The one entry the line gives, or the error text.
  std::variant<BrewEntry, std::string> expected;
};

// Options sit in an ordered map, so their order in the line is lost: the "a.b" case has url before
// remote and still equals an entry built the other way round.
BrewEntry entry(std::string kind, std::string name, Options options = {}) {
  return BrewEntry{std::move(kind), std::move(name), std::move(options)};
}

TEST(BrewEntries, AcceptsAndRefusesLinesWithTheirTexts) {
  // The line is trimmed, and its kind ends at the first space. A tab does not end it: without a
  // space the whole line is refused, and with a tab and then a space the kind is "brew\t", which
  // is unknown. Names are checked per slash-separated part: "a//b", "/a" and "a/" each have an
  // empty part, and "a/../b" has a ".." part. Which options are allowed depends on the kind, so
  // source is refused for go but accepted for uv.
  const std::vector<BrewCase> cases = {
      // Accepted lines.
      {R"(brew "wget")", entry("brew", "wget")},
      {R"(brew 'wget', args: ["with-x"], restart_service: true)", entry("brew", "wget")},
      {R"(cask "google-chrome" # browser)", entry("cask", "google-chrome")},
      {R"(tap "homebrew/cask-fonts")", entry("tap", "homebrew/cask-fonts")},
      {R"(go "golang.org/x/tools")", entry("go", "golang.org/x/tools")},
      {R"(npm "@scope/tool")", entry("npm", "@scope/tool")},
      {R"(brew "gcc@12")", entry("brew", "gcc@12")},
      {R"(brew "c++utils_1.2")", entry("brew", "c++utils_1.2")},
      {R"(flatpak "org.gimp.GIMP", remote: "flathub")",
       entry("flatpak", "org.gimp.GIMP", {{"remote", "flathub"}})},
      {R"(flatpak "org.gimp.GIMP", remote: 'flathub')",
       entry("flatpak", "org.gimp.GIMP", {{"remote", "flathub"}})},
      {R"(flatpak "a.b", url: 'https://x', remote:"r" # note)",
       entry("flatpak", "a.b", {{"remote", "r"}, {"url", "https://x"}})},
      {R"(winget "Git.Git", id: "Git.Git", source: 'winget')",
       entry("winget", "Git.Git", {{"id", "Git.Git"}, {"source", "winget"}})},
      {R"(uv "ruff", source: "caf\u00e9")", entry("uv", "ruff", {{"source", "caf\xC3\xA9"}})},
      {R"(cargo "ripgrep" # only a comment)", entry("cargo", "ripgrep")},
      {R"(krew "ctx")", entry("krew", "ctx")},
      // Refused lines, in the order the checks apply.
      {"brew", std::string("Unsupported Brewfile line: \"brew\"")},
      {"brew\t\"wget\"", std::string("Unsupported Brewfile line: \"brew\\t\\\"wget\\\"\"")},
      {"brew\t \"wget\"", std::string("Unsupported Brewfile entry: brew\t")},
      {R"(whalebrew "x")", std::string("Unsupported Brewfile entry: whalebrew")},
      {R"(Brew "x")", std::string("Unsupported Brewfile entry: Brew")},
      {"brew  ", std::string("Unsupported Brewfile line: \"brew\"")},
      {"brew \t", std::string("Unsupported Brewfile line: \"brew\"")},
      {"brew wget", std::string("Package name must be quoted")},
      {R"(brew "wget)", std::string("Unterminated package name")},
      {R"(brew "wget')", std::string("Unterminated package name")},
      {R"(brew "")", std::string("Invalid package name: \"\"")},
      {R"(brew "-wget")", std::string("Invalid package name: \"-wget\"")},
      {R"(brew "--force")", std::string("Invalid package name: \"--force\"")},
      {R"(brew "a b")", std::string("Invalid package name: \"a b\"")},
      {R"(tap "a//b")", std::string("Invalid package name: \"a//b\"")},
      {R"(tap "/a")", std::string("Invalid package name: \"/a\"")},
      {R"(tap "a/")", std::string("Invalid package name: \"a/\"")},
      {R"(go "a/../b")", std::string("Invalid package name: \"a/../b\"")},
      {R"(brew "a\b")", std::string("Invalid package name: \"a\\\\b\"")},
      {R"(brew "wget" extra)", std::string("Unsupported Brewfile syntax")},
      {R"(uv "ruff", source)", std::string("Invalid Bundle option")},
      {R"(go "x", source: "y")", std::string("Unsupported go option: source")},
      {R"(npm "x", args: "y")", std::string("Unsupported npm option: args")},
      {R"(flatpak "x", id: "y")", std::string("Unsupported flatpak option: id")},
      {R"(uv "ruff", source:)", std::string("Missing Bundle option value")},
      {R"(uv "ruff", source:   )", std::string("Missing Bundle option value")},
      {R"(cargo "x", source: 'abc)", std::string("Unterminated Bundle option")},
      {R"(cargo "x", source: 'a\b')", std::string("Escaped single-quoted options are unsupported")},
      {R"(uv "ruff", source: '')", std::string("Invalid or duplicate Bundle option")},
      {R"(uv "ruff", source: "")", std::string("Invalid or duplicate Bundle option")},
      {R"(uv "ruff", source: "a\nb")", std::string("Invalid or duplicate Bundle option")},
      {R"(uv "ruff", source: "a\u0085b")", std::string("Invalid or duplicate Bundle option")},
      {R"(flatpak "x", remote: 'a', remote: 'b')", std::string("Invalid or duplicate Bundle option")},
      {R"(flatpak "x", remote: 'a' url: 'b')", std::string("Invalid Bundle options")},
  };
  for (const BrewCase& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = brew_entries(c.line);
    if (const auto* want = std::get_if<BrewEntry>(&c.expected)) {
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ(got->front(), *want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), std::get<std::string>(c.expected));
    }
  }
}

// 12, true and ["a"] are valid JSON but not strings, and "open lacks its closing quote. All four
// fail inside the JSON reader, whose message is passed on.
TEST(BrewEntries, NonStringJsonValuesFailWithTheReadersText) {
  for (const char* line : {R"(uv "ruff", source: 12)", R"(uv "ruff", source: true)",
                           R"(uv "ruff", source: "open)", R"(uv "ruff", source: ["a"])"}) {
    SCOPED_TRACE(line);
    auto got = brew_entries(line);
    ASSERT_FALSE(got);
    // Only the position is compared, as the rest of the text is the reader's own wording.
    EXPECT_NE(got.error().find("line 1 column"), std::string::npos) << got.error();
  }
}

// The mas and vscode lines are skipped without an error, whereas an unknown kind such as whalebrew
// is refused. The skip comes before the options are read, or the bare number after id: would fail
// as a non-string value.
TEST(BrewEntries, SkipsCommentsBlankLinesAndForeignKindsAndKeepsOrder) {
  const std::string text =
      "# dumped\r\n"
      "\n"
      "   \t\n"
      "tap \"acme/tools\"\r\n"
      "mas \"Xcode\", id: 497799835\n"
      "vscode \"ms-python.python\"\n"
      "  brew \"wget\"  \n"
      "brew \"wget\"\n"
      "uv \"ruff\"";
  auto got = brew_entries(text);
  ASSERT_TRUE(got) << got.error();
  // Repeated entries are kept, and the last line counts although no newline ends it.
  EXPECT_EQ(*got, (std::vector<BrewEntry>{entry("tap", "acme/tools"), entry("brew", "wget"),
                                          entry("brew", "wget"), entry("uv", "ruff")}));
}

TEST(BrewEntries, StopsAtTheFirstRefusedLine) {
  // The third line is wrong too, with a different text, so the message proves that parsing ended
  // at the second. The valid first entry is not returned.
  auto got = brew_entries("brew \"a\"\nbrew b\nwhalebrew \"c\"\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Package name must be quoted");
}

// IDs are handled as text: "007" keeps its zeros, and a 20-digit ID is accepted while one of 21
// digits is refused. Repeats are dropped, with the first position kept, so 123, 45, 123 gives 123,
// 45.
TEST(MasIds, ReadsListingsAndBrewfileLines) {
  struct Case {
    std::string text;
    std::variant<std::vector<std::string>, std::string> expected;
  };
  using Ids = std::vector<std::string>;
  // In a Brewfile line the ID is taken from the option after the name, so the "id:" inside "Tool
  // id:" does not mislead it. In a listing, white space has to end the number, and a no-break
  // space (C2 A0) serves too. "123456" alone has no such end and is refused as a line, whereas
  // "12a" is refused as an ID. IDs made up of zeros alone are refused as well.
  const std::vector<Case> cases = {
      {"123  Keynote  (1.0)\n45  Pages  (2.0)\n123  Keynote  (1.0)\n", Ids{"123", "45"}},
      {"007  Agent  (1.0)", Ids{"007"}},
      {"  45  Keynote  (13.1)\n", Ids{"45"}},
      {"mas \"Tool id:\", id: 77", Ids{"77"}},
      {"mas \"Xcode\",  id:  497799835 \r\n", Ids{"497799835"}},
      {"\n\n   \n", Ids{}},
      {"12345678901234567890 Max (1)", Ids{"12345678901234567890"}},
      {"123\xC2\xA0Name", Ids{"123"}},
      {"123456", std::string("Invalid MAS inventory line")},
      {"mas \"Xcode\"", std::string("Invalid MAS app ID")},
      {"0  Zero  (1)", std::string("Invalid MAS app ID")},
      {"00  Zero  (1)", std::string("Invalid MAS app ID")},
      {"123456789012345678901 Long (1)", std::string("Invalid MAS app ID")},
      {"12a  Name  (1)", std::string("Invalid MAS app ID")},
      {"-5  Name  (1)", std::string("Invalid MAS app ID")},
      {"mas \"X\", id: -1", std::string("Invalid MAS app ID")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = mas_ids(c.text);
    if (const auto* want = std::get_if<Ids>(&c.expected)) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), std::get<std::string>(c.expected));
    }
  }
}

// Lines are trimmed and blank ones dropped, but repeats stay, unlike in mas_ids(). An ID needs
// exactly one dot with text on both sides, which rules out "a.b.c", ".name" and "pub.".
TEST(ExtensionIds, AcceptsPublisherDotNameOnly) {
  auto ok = extension_ids("ms-python.python\n\n  Acme.tool-kit2 \r\nms-python.python");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (std::vector<std::string>{"ms-python.python", "Acme.tool-kit2", "ms-python.python"}));

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a.b.c", "Invalid VS Code extension ID: \"a.b.c\""},
      {".name", "Invalid VS Code extension ID: \".name\""},
      {"pub.", "Invalid VS Code extension ID: \"pub.\""},
      {"pub_x.name", "Invalid VS Code extension ID: \"pub_x.name\""},
      {"pub x.name", "Invalid VS Code extension ID: \"pub x.name\""},
      {"nodot", "Invalid VS Code extension ID: \"nodot\""},
      {"-pub.name", "Invalid VS Code extension ID: \"-pub.name\""},
      {"--force.x", "Invalid VS Code extension ID: \"--force.x\""},
      {"a\"b.c", "Invalid VS Code extension ID: \"a\\\"b.c\""},
  };
  for (const auto& [line, error] : refused) {
    SCOPED_TRACE(line);
    // The valid first line shows that one bad line fails the whole list. The error quotes the bad
    // line alone, with an inner quote escaped.
    auto got = extension_ids("good.one\n" + line);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), error);
  }
}

TEST(BrewfileWriter, QuotesNamesAndOptionsAndEndsEveryLine) {
  EXPECT_EQ(quote("it's"), R"('it\'s')");
  // The input is two characters, a quote and a backslash. Each gets a backslash in front, and with
  // the outer quotes the result has six characters.
  EXPECT_EQ(quote("'\\"), R"('\'\\')");
  EXPECT_EQ(quote(""), "''");

  const BrewEntry flatpak = entry("flatpak", "org.gimp.GIMP", {{"remote", "flathub"}});
  const BrewEntry uv = entry("uv", "ruff", {{"source", "'\\"}});
  // source is given before id, yet the writer puts id first, because it follows the map's key
  // order. The output is thus the same however an entry was filled.
  const BrewEntry winget = entry("winget", "Git.Git", {{"source", "w"}, {"id", "Git.Git"}});
  // The writer takes pointers, so the entries have to be named objects that outlive the call.
  EXPECT_EQ(extension_brewfile({&flatpak, &uv, &winget}),
            "flatpak 'org.gimp.GIMP', remote: 'flathub'\n"
            "uv 'ruff', source: '\\'\\\\'\n"
            "winget 'Git.Git', id: 'Git.Git', source: 'w'\n");
  EXPECT_EQ(extension_brewfile({}), "");
}

}  // namespace
}  // namespace tessary::restore
