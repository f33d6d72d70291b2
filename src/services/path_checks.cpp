/*
 * Checks names and archive roots for a restore and resolves targets that need not exist yet. Names
 * are refused with a text that debug_quoted makes readable. The root checks compare the first
 * component of archive entries with an expected name; the span and set overloads share their
 * templates, so both kinds of list follow the same rules.
 */
#include "services/path_checks.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "common/path.h"
#include "common/text.h"
#include "platform/name_form.h"

namespace tessary::restore {

std::string debug_quoted(std::string_view name) {
  const std::string valid = text::lossy_utf8(name);
  std::string out = "\"";
  for (int32_t i = 0, n = static_cast<int32_t>(valid.size()); i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(valid.data()), i, n, c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Controls, format characters (U+200B, ...) and every other code point that prints nothing.
        if (!u_isprint(c) || u_charType(c) == U_LINE_SEPARATOR || u_charType(c) == U_PARAGRAPH_SEPARATOR)
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        else
          out.append(valid, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
  }
  out += '"';
  return out;
}

Status validate_component(std::string_view name) {
  // The length 3 is needed because the set contains a NUL, which would otherwise end the literal.
  // The backslash is refused as well as the slash.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return fail_text("Unsafe path component: " + debug_quoted(name));
  return {};
}

// Climbs to the nearest ancestor that exists, resolves it with realpath and joins the missing
// names back on the way out. With only /data there, /data/x/y recurses through /data/x to /data
// and returns the real path of /data followed by /x/y.
Result<std::string> resolve_existing_ancestor(std::string_view path) {
  std::string p(path);
  struct stat st;
  if (!p.empty() && ::stat(p.c_str(), &st) == 0) {
    // realpath allocates the result with malloc when given a null buffer, hence the free deleter.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
    if (!real) return fail_text(io_error_text(IoError::last()));
    return std::string(real.get());
  }
  auto parent = paths::parent(p);
  if (!parent) return fail_text("Invalid restore target");
  std::string base = TRY(resolve_existing_ancestor(*parent));
  auto name = paths::file_name(p);
  if (!name) return fail_text("Invalid target name");
  return paths::join(base, *name);
}

namespace {

std::string first_component_text(std::string_view entry) {
  auto parts = paths::components(entry);
  if (parts.empty()) return {};
  const auto& first = parts.front();
  switch (first.kind) {
    case paths::ComponentKind::Root:
      return "/";
    case paths::ComponentKind::CurDir:
      return ".";
    case paths::ComponentKind::ParentDir:
      return "..";
    case paths::ComponentKind::Normal:
      return text::lossy_utf8(first.text);
  }
  return {};
}

// Both sides go through name_spelling, so they are compared in one form. A single empty or
// differing entry fails the whole list, and so does an empty list, which has no root to confirm.
template <typename Range>
Status require_root_in(const Range& entries, std::string_view expected) {
  const std::string want = platform::name_spelling(expected);
  bool any = false;
  for (const auto& entry : entries) {
    if (entry.empty() || platform::name_spelling(first_component_text(entry)) != want)
      return fail_text(fmt::format("Archive root does not match selected target: {}", expected));
    any = true;
  }
  if (!any) return fail_text(fmt::format("Archive root does not match selected target: {}", expected));
  return {};
}

// Tries the first two allowed names in order and returns the first that fits, spelled as in
// allowed and not as in the archive. Later names are neither tried nor listed in the error.
template <typename Range>
Result<std::string> special_root_in(const Range& entries, std::span<const std::string> allowed) {
  for (size_t i = 0; i < allowed.size() && i < 2; ++i)
    if (require_root_in(entries, allowed[i])) return allowed[i];
  std::string names;
  for (size_t i = 0; i < allowed.size() && i < 2; ++i) names += (i ? " or " : "") + allowed[i];
  return fail_text("Unexpected archive root; expected " + names);
}

}  // namespace

Status require_root(std::span<const std::string> entries, std::string_view expected) {
  return require_root_in(entries, expected);
}

Status require_root(const std::set<std::string>& entries, std::string_view expected) {
  return require_root_in(entries, expected);
}

Result<std::string> special_root(std::span<const std::string> entries, std::span<const std::string> allowed) {
  return special_root_in(entries, allowed);
}

Result<std::string> special_root(const std::set<std::string>& entries, std::span<const std::string> allowed) {
  return special_root_in(entries, allowed);
}

std::string io_error_text(const IoError& error) {
  return error.text;
}

}  // namespace tessary::restore
