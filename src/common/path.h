// The component-wise path model: "a//b/./c/" has the components a, b, c; "/" has no parent; a path
// ending in ".." has no last component. std::filesystem::path answers these differently, so every
// module uses these helpers for parent, last component, components and prefix tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::paths {

enum class ComponentKind { Root, CurDir, ParentDir, Normal };

struct Component {
  ComponentKind kind;
  std::string_view text;  // "/" for the root, "." , ".." or the name
  bool operator==(const Component&) const = default;
};

// The components of p: an optional root, a leading "." of a relative path, then the names and "..";
// empty segments and inner "." are dropped.
[[nodiscard]] std::vector<Component> components(std::string_view p);

[[nodiscard]] bool is_absolute(std::string_view p);

// The path without its last component; none for "/" and "" (a single relative name has parent "").
[[nodiscard]] std::optional<std::string> parent(std::string_view p);

// The parent, or "." where there is none or it is empty.
[[nodiscard]] std::string parent_or_dot(std::string_view p);

// The last component when it is a name; none for "/", "" and paths ending in "..".
[[nodiscard]] std::optional<std::string> file_name(std::string_view p);

// True when the components of prefix are the first components of p.
[[nodiscard]] bool starts_with(std::string_view p, std::string_view prefix);

// p with the components of prefix removed, joined by "/"; none when prefix is not a prefix of p.
[[nodiscard]] std::optional<std::string> strip_prefix(std::string_view p, std::string_view prefix);

// base joined with rel; an absolute rel replaces base.
[[nodiscard]] std::string join(std::string_view base, std::string_view rel);

// Orders paths component by component (the root before ".", ".." and names; names by their bytes), so
// "/a/b" comes before "/a-b". Paths with equal components are equivalent.
[[nodiscard]] bool component_less(std::string_view a, std::string_view b);
struct ComponentLess {
  bool operator()(std::string_view a, std::string_view b) const { return component_less(a, b); }
};

// The components joined again: "a//b/./c/" gives "a/b/c", "/" stays "/".
[[nodiscard]] std::string normalize(std::string_view p);

}  // namespace tessary::paths
