#include "common/path.h"

namespace tessary::paths {

std::vector<Component> components(std::string_view p) {
  std::vector<Component> out;
  size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    out.push_back({ComponentKind::Root, "/"});
    while (i < p.size() && p[i] == '/') ++i;
  }
  bool first = true;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == ".") {
      if (first && out.empty()) out.push_back({ComponentKind::CurDir, "."});
    } else if (seg == "..") {
      out.push_back({ComponentKind::ParentDir, ".."});
    } else if (!seg.empty()) {
      out.push_back({ComponentKind::Normal, seg});
    }
    if (!seg.empty()) first = false;
    i = j + 1;
  }
  return out;
}

namespace {

std::string join_components(const std::vector<Component>& comps, size_t from, size_t to) {
  std::string out;
  for (size_t k = from; k < to; ++k) {
    if (comps[k].kind == ComponentKind::Root) {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(comps[k].text);
  }
  return out;
}

}  // namespace

bool is_absolute(std::string_view p) {
  return !p.empty() && p[0] == '/';
}

std::optional<std::string> parent(std::string_view p) {
  auto comps = components(p);
  if (comps.empty() || comps.back().kind == ComponentKind::Root) return std::nullopt;
  return join_components(comps, 0, comps.size() - 1);
}

std::optional<std::string> file_name(std::string_view p) {
  auto comps = components(p);
  if (comps.empty() || comps.back().kind != ComponentKind::Normal) return std::nullopt;
  return std::string(comps.back().text);
}

bool starts_with(std::string_view p, std::string_view prefix) {
  auto a = components(p);
  auto b = components(prefix);
  if (b.size() > a.size()) return false;
  for (size_t k = 0; k < b.size(); ++k)
    if (!(a[k] == b[k])) return false;
  return true;
}

std::optional<std::string> strip_prefix(std::string_view p, std::string_view prefix) {
  if (!starts_with(p, prefix)) return std::nullopt;
  auto a = components(p);
  return join_components(a, components(prefix).size(), a.size());
}

std::string join(std::string_view base, std::string_view rel) {
  if (is_absolute(rel) || base.empty()) return std::string(rel);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

bool component_less(std::string_view a, std::string_view b) {
  auto x = components(a);
  auto y = components(b);
  for (size_t k = 0; k < x.size() && k < y.size(); ++k) {
    if (x[k].kind != y[k].kind) return x[k].kind < y[k].kind;
    if (x[k].text != y[k].text) return x[k].text < y[k].text;
  }
  return x.size() < y.size();
}

std::string normalize(std::string_view p) {
  auto comps = components(p);
  return join_components(comps, 0, comps.size());
}

}  // namespace tessary::paths
