/*
 * Checks the path rules applied to names, restore targets and archive entries. A single name must
 * not step out of its folder, a target is resolved through its nearest existing ancestor, and the
 * entries of an archive must share the expected first component. The exact error texts are
 * compared too, including how odd characters are quoted in them.
 */
#include "services/path_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace tessary::restore {
namespace {

TEST(ValidateComponent, AcceptsPlainNamesAndRefusesEscapes) {
  // Only the exact names "." and ".." are special; a longer name that starts with dots, such as
  // "..x", is accepted.
  for (std::string ok : {"20240102-030405", ".hidden", "a b", "..x", "ümlaut"})
    EXPECT_TRUE(validate_component(ok)) << ok;

  struct Case {
    std::string name;
    std::string error;
  };
  // The name with a NUL is built with its length of 3, since a plain literal would end at "a".
  const Case bad[] = {
      {"", R"(Unsafe path component: "")"},
      {".", R"(Unsafe path component: ".")"},
      {"..", R"(Unsafe path component: "..")"},
      {"a/b", R"(Unsafe path component: "a/b")"},
      {"a\\b", R"(Unsafe path component: "a\\b")"},
      {std::string("a\0b", 3), R"(Unsafe path component: "a\0b")"},
  };
  for (const auto& c : bad) {
    auto r = validate_component(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ValidateComponent, QuotesLikeADebugRendering) {
  EXPECT_EQ(debug_quoted("say \"hi\"\n\t\x1b"), R"("say \"hi\"\n\t\u{1b}")");
  // Controls and invisible characters beyond ASCII are escaped too; printable text stays as it is.
  EXPECT_EQ(debug_quoted("a\xc2\x85"
                         "b\xe2\x80\x8b"
                         "c\xe2\x80\xa8"
                         "\xc3\xa4\xe2\x82\xac"),
            "\"a\\u{85}b\\u{200b}c\\u{2028}\xc3\xa4\xe2\x82\xac\"");
  // The byte 0xff cannot occur in UTF-8 and is replaced by U+FFFD, whose encoding is ef bf bd.
  EXPECT_EQ(debug_quoted("bad\xff"), "\"bad\xef\xbf\xbd\"");
}

TEST(ResolveExistingAncestor, AppendsTheMissingTailToTheCanonicalExistingPart) {
  testing::TempDir dir;
  // The temporary folder may itself lie behind a symlink, so results are compared with its
  // canonical path.
  const std::string real = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_directory_symlink(dir / "folder", dir / "link");

  EXPECT_EQ(resolve_existing_ancestor(dir / "folder/./x/y").value(), real + "/folder/x/y");
  // The link is resolved before the missing names are appended, so the result names the folder it
  // points to.
  EXPECT_EQ(resolve_existing_ancestor(dir / "link/missing/deeper").value(), real + "/folder/missing/deeper");
  EXPECT_EQ(resolve_existing_ancestor(dir / "link").value(), real + "/folder");
  EXPECT_EQ(resolve_existing_ancestor("/").value(), "/");
}

TEST(ResolveExistingAncestor, RefusesTargetsWithoutAnExistingPartOrName) {
  testing::TempDir dir;
  // The missing part ends in "..", which is no name that could be appended to an ancestor.
  EXPECT_EQ(resolve_existing_ancestor(dir / "missing/..").error(), "Invalid target name");
  EXPECT_EQ(resolve_existing_ancestor("").error(), "Invalid restore target");
  // A relative path resolves against the working folder; one whose first name is missing ends at "".
  char cwd[4096];
  // The working folder belongs to the whole process, so it is saved here and set back at the end.
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_EQ(resolve_existing_ancestor("nothing/here").error(), "Invalid restore target");
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(RequireRoot, EveryEntryMustStartWithTheExpectedName) {
  const std::string composed = "Caf\xC3\xA9";     // é as one code point
  const std::string decomposed = "Cafe\xCC\x81";  // e and a combining acute accent
  struct Case {
    std::vector<std::string> entries;
    std::string expected;
    bool ok;
  };
  // Components are compared byte by byte. "D/a.txt" begins with "D", the first component of
  // "/abs/x" is "/", and an empty list or an empty entry is refused.
  const Case cases[] = {
      {{"D", "D/a.txt"}, "D", true},
      {{"D", "D/a.txt", "E"}, "D", false},
      {{}, "D", false},
      {{"D", ""}, "D", false},
      {{"d/a"}, "D", false},
      {{decomposed, decomposed + "/x"}, composed, false},  // Linux keeps the two spellings apart
      {{composed, composed + "/x"}, composed, true},
      {{"/abs/x"}, "/", true},
      {{"./x"}, ".", true},
      {{"../x"}, "..", true},
  };
  for (const auto& c : cases) {
    auto r = require_root(c.entries, c.expected);
    EXPECT_EQ(r.has_value(), c.ok) << c.expected << " " << c.entries.size();
    if (!r) {
      EXPECT_EQ(r.error(), "Archive root does not match selected target: " + c.expected);
    }
  }
  EXPECT_TRUE(require_root(std::set<std::string>{"D", "D/b"}, "D"));
}

TEST(SpecialRoot, ReturnsTheMatchingAllowedNameOrNamesBoth) {
  const std::vector<std::string> ab{"A", "B"};
  EXPECT_EQ(special_root(std::vector<std::string>{"B", "B/x"}, ab).value(), "B");
  // The root needs no entry of its own; "A/x" alone is enough to find "A".
  EXPECT_EQ(special_root(std::vector<std::string>{"A/x"}, ab).value(), "A");
  EXPECT_EQ(special_root(std::vector<std::string>{"C"}, ab).error(),
            "Unexpected archive root; expected A or B");
  const std::vector<std::string> one{"A"};
  EXPECT_EQ(special_root(std::set<std::string>{"B"}, one).error(), "Unexpected archive root; expected A");
}

}  // namespace
}  // namespace tessary::restore
