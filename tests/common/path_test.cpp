/*
 * Checks path functions that split and compare text by component, not by byte. Repeated slashes, a
 * trailing slash and a "." after the first component vanish, while a leading "." and a ".." stay
 * as components. Parent and name lookups, prefix tests, normalising and ordering are all held to
 * that reading, so a change in how components are split shows up across these tests.
 */
#include "common/path.h"

#include <gtest/gtest.h>

namespace tessary::paths {
namespace {

struct ParentCase {
  const char* path;
  // std::nullopt means there is no parent at all, as for "/"; "" is a real answer, the parent of
  // "a".
  std::optional<std::string> parent;
  // Empty when the path ends in the root or "..", so "a/.." has a parent but no name.
  std::optional<std::string> name;
};

TEST(PathModel, ParentAndLastComponent) {
  const ParentCase cases[] = {
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"/a", "/", "a"},
      {"/a/b/", "/a", "b"},
      {"a//b/./c", "a/b", "c"},
      {"a", "", "a"},
      {"a/..", "a", std::nullopt},
      {"/a/b/.", "/a", "b"},
      {"./x", ".", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parent(c.path), c.parent) << c.path;
    EXPECT_EQ(file_name(c.path), c.name) << c.path;
  }
}

TEST(PathModel, PrefixByWholeComponents) {
  EXPECT_TRUE(starts_with("/Users/a/Documents", "/Users/a"));
  EXPECT_TRUE(starts_with("/Users/a/", "/Users/a"));
  EXPECT_FALSE(starts_with("/Users/ab", "/Users/a"));
  EXPECT_FALSE(starts_with("Users/a", "/Users"));
  EXPECT_TRUE(starts_with("/x", "/"));
  EXPECT_EQ(strip_prefix("/a/b//c", "/a"), "b/c");
  EXPECT_EQ(strip_prefix("/a", "/a"), "");
  EXPECT_EQ(strip_prefix("/ab", "/a"), std::nullopt);
}

TEST(PathModel, ComponentsAndNormalize) {
  auto comps = components("/a/../b");
  // Root, "a", ".." and "b": the ".." is not folded into "a".
  ASSERT_EQ(comps.size(), 4u);
  EXPECT_EQ(comps[0].kind, ComponentKind::Root);
  EXPECT_EQ(comps[2].kind, ComponentKind::ParentDir);
  EXPECT_EQ(normalize("a//b/./c/"), "a/b/c");
  EXPECT_EQ(normalize("//"), "/");
  EXPECT_EQ(join("/a", "b"), "/a/b");
  EXPECT_EQ(join("/a/", "b"), "/a/b");
  EXPECT_EQ(join("/a", "/b"), "/b");
}

TEST(PathModel, ComponentOrder) {
  EXPECT_TRUE(component_less("/a/b", "/a-b"));  // byte order would put "/a-b" first
  EXPECT_FALSE(component_less("/a-b", "/a/b"));
  EXPECT_TRUE(component_less("/a", "/a/b"));
  // The root sorts before names, so "z" and "a" are never compared.
  EXPECT_TRUE(component_less("/z", "a"));
  EXPECT_FALSE(component_less("/a//b", "/a/b"));
  EXPECT_FALSE(component_less("/a/b", "/a//b"));
  EXPECT_TRUE(component_less("./a", "a"));  // "." comes before names
  EXPECT_FALSE(component_less("a/./b", "a/b"));
  EXPECT_FALSE(component_less("a/b", "a/./b"));
  EXPECT_TRUE(component_less("a/../b", "a/b"));  // ".." comes before names
  EXPECT_FALSE(component_less("a", "a/"));       // a trailing slash adds no component
  EXPECT_FALSE(component_less("a/", "a"));
}

}  // namespace
}  // namespace tessary::paths
