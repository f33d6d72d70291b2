/*
 * Takes paths apart as text, without asking the file system. Cursor yields the components,
 * dropping repeated slashes and inner dots; components() collects them and join_components()
 * writes a range of them back. Comparing by component makes a//b/. equal to a/b, while ".." is
 * kept, not resolved. join() alone works on the raw text.
 */
#include "common/path.h"

namespace tessary::paths {

namespace {

// The components of a path one by one, as components() lists them, without allocating.
class Cursor {
 public:
  // Any number of leading slashes make one root.
  explicit Cursor(std::string_view p) : p_(p) {
    if (!p_.empty() && p_[0] == '/') {
      root_ = true;
      while (i_ < p_.size() && p_[i_] == '/') ++i_;
    }
  }

  std::optional<Component> next() {
    if (root_) {
      root_ = false;
      emitted_ = true;
      return Component{ComponentKind::Root, "/"};
    }
    while (i_ < p_.size()) {
      size_t j = p_.find('/', i_);
      if (j == std::string_view::npos) j = p_.size();
      std::string_view seg = p_.substr(i_, j - i_);
      // May land one past the end, which the loop condition covers.
      i_ = j + 1;
      if (seg.empty()) continue;
      const bool first = first_;
      first_ = false;
      if (seg == ".") {
        // A dot counts only at the very start: ./a keeps it, while /./a and a/./b lose it.
        if (first && !emitted_) {
          emitted_ = true;
          return Component{ComponentKind::CurDir, "."};
        }
        continue;
      }
      emitted_ = true;
      if (seg == "..") return Component{ComponentKind::ParentDir, ".."};
      return Component{ComponentKind::Normal, seg};
    }
    return std::nullopt;
  }

 private:
  std::string_view p_;
  size_t i_ = 0;
  bool root_ = false;
  bool first_ = true;     // no non-empty segment read yet
  bool emitted_ = false;  // a component was given out
};

}  // namespace

std::vector<Component> components(std::string_view p) {
  std::vector<Component> out;
  Cursor cursor(p);
  while (auto c = cursor.next()) out.push_back(*c);
  return out;
}

namespace {

std::string join_components(const std::vector<Component>& comps, size_t from, size_t to) {
  std::string out;
  for (size_t k = from; k < to; ++k) {
    if (comps[k].kind == ComponentKind::Root) {
      // assign(1, '/'), not = "/": g++ 12 reports a false -Wrestrict overlap for a literal assigned here.
      out.assign(1, '/');
      continue;
    }
    // The root already ends in a slash, so "/" and "a" give "/a", not "//a".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(comps[k].text);
  }
  return out;
}

}  // namespace

bool is_absolute(std::string_view p) {
  return !p.empty() && p[0] == '/';
}

// The parent of a/b/ is "a" and that of a lone name is the empty string; the root and the empty
// path have none.
std::optional<std::string> parent(std::string_view p) {
  auto comps = components(p);
  if (comps.empty() || comps.back().kind == ComponentKind::Root) return std::nullopt;
  return join_components(comps, 0, comps.size() - 1);
}

std::string parent_or_dot(std::string_view p) {
  auto up = parent(p);
  return up && !up->empty() ? *up : std::string(".");
}

// A path ending in ".." has no name, but a/b/. still gives "b".
std::optional<std::string> file_name(std::string_view p) {
  auto comps = components(p);
  if (comps.empty() || comps.back().kind != ComponentKind::Normal) return std::nullopt;
  return std::string(comps.back().text);
}

// Whole components must match: /ab does not start with /a.
bool starts_with(std::string_view p, std::string_view prefix) {
  auto a = components(p);
  auto b = components(prefix);
  if (b.size() > a.size()) return false;
  for (size_t k = 0; k < b.size(); ++k)
    if (!(a[k] == b[k])) return false;
  return true;
}

// The rest is relative, and empty when both paths are equal.
std::optional<std::string> strip_prefix(std::string_view p, std::string_view prefix) {
  if (!starts_with(p, prefix)) return std::nullopt;
  auto a = components(p);
  return join_components(a, components(prefix).size(), a.size());
}

// An absolute rel replaces base. An empty rel leaves base with a trailing slash.
std::string join(std::string_view base, std::string_view rel) {
  if (is_absolute(rel) || base.empty()) return std::string(rel);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

// Sorts a folder's contents directly behind it: a/b comes before a-b, although "-" is the smaller
// byte.
bool component_less(std::string_view a, std::string_view b) {
  Cursor x(a), y(b);
  for (;;) {
    auto cx = x.next();
    auto cy = y.next();
    // A path that is a prefix of the other comes first; equal paths give false, as a sort
    // requires.
    if (!cx || !cy) return !cx && cy;
    if (cx->kind != cy->kind) return cx->kind < cy->kind;
    if (cx->text != cy->text) return cx->text < cy->text;
  }
}

std::string normalize(std::string_view p) {
  auto comps = components(p);
  return join_components(comps, 0, comps.size());
}

}  // namespace tessary::paths
