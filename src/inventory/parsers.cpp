/*
 * Turns the inventory texts of a backup into checked values and writes Brewfile text from them
 * again. read_inventory() takes a text out of an archive; mas_ids(), extension_ids() and
 * brew_entries() then go through its trimmed, non-empty lines and fail at the first one they do
 * not accept, so a caller gets a complete list or none. Line splitting works on views, so the text
 * must outlive the parsing. extension_brewfile() is the way back, from parsed entries to quoted
 * lines.
 */
#include "inventory/parsers.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>

#include "archive/apple_archive.h"
#include "common/file_read.h"
#include "common/json_stream.h"
#include "common/path.h"
#include "common/text.h"
#include "inventory/unicode_scan.h"
#include "services/path_checks.h"
#include "services/private_dir.h"

namespace tessary::restore {

namespace {

// "mas" and "vscode" are missing because brew_entries() skips those lines before brew_line checks
// the kind.
constexpr std::array<std::string_view, 10> kKinds = {"brew", "cask", "tap",   "go",     "uv",
                                                     "npm",  "krew", "cargo", "winget", "flatpak"};

// The option keys a kind accepts; none for the kinds whose tail is ignored.
std::vector<std::string_view> accepted_options(std::string_view kind) {
  if (kind == "uv" || kind == "cargo") return {"source"};
  if (kind == "winget") return {"id", "source"};
  if (kind == "flatpak") return {"remote", "url"};
  // go, npm and krew also end here, so read_options refuses every option on them but still accepts
  // a trailing "#" comment.
  return {};
}

bool ignores_tail(std::string_view kind) {
  return kind == "brew" || kind == "cask" || kind == "tap";
}

// Plain comparisons keep this to ASCII in any locale and also work for negative char values, which
// std::isdigit does not allow.
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The trimmed lines of text that are not empty.
std::vector<std::string_view> content_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : split_lines(text)) {
    std::string_view t = text::trim(line);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// The id stays text and is not converted, so it cannot overflow. "0042" passes unchanged; "0" and
// "000" are refused because some digit must be non-zero.
bool valid_mas_id(std::string_view id) {
  return !id.empty() && id.size() <= 20 && std::ranges::all_of(id, is_ascii_digit) &&
         !std::ranges::all_of(id, [](char c) { return c == '0'; });
}

bool valid_extension_part(std::string_view part) {
  return !part.empty() && std::ranges::all_of(part, [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

bool valid_package_name(std::string_view name) {
  // A leading dash would let the name be read as an option by a command-line tool.
  if (name.empty() || name.front() == '-') return false;
  auto allowed = [](char c) {
    return is_ascii_alnum(c) || c == '@' || c == '+' || c == '-' || c == '.' || c == '/' || c == '_';
  };
  if (!std::ranges::all_of(name, allowed)) return false;
  size_t start = 0;
  // Checks each part between slashes: "a/b/c" passes, while "/a", "a//b", "a/" and "a/../b" are
  // refused.
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view segment =
        name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (segment.empty() || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Reads the options of a line's tail (which begins with "," or "#") into options.
Status read_options(std::string_view kind, std::string_view rest,
                    std::map<std::string, std::string>& options) {
  const std::vector<std::string_view> accepted = accepted_options(kind);
  // rest is never empty at the top, which front() relies on: brew_line passes a non-empty tail and
  // the loop returns once nothing is left. For flatpak, the tail `, remote: "a", url: 'b' # c`
  // stores remote=a and url=b, then stops at the "#".
  for (;;) {
    if (rest.front() == '#') return {};
    if (rest.front() != ',') return fail_text("Invalid Bundle options");
    // This is the whole remaining tail, not just the text up to the next comma. Where the value
    // ends is decided by its closing quote, so a comma inside quotes does no harm.
    std::string_view option = text::trim(rest.substr(1));
    size_t colon = option.find(':');
    if (colon == std::string_view::npos) return fail_text("Invalid Bundle option");
    std::string key(text::trim(option.substr(0, colon)));
    if (std::ranges::find(accepted, key) == accepted.end())
      return fail_text(fmt::format("Unsupported {} option: {}", kind, key));
    std::string_view value_text = inventory::trim_start(option.substr(colon + 1));
    if (value_text.empty()) return fail_text("Missing Bundle option value");
    std::string value;
    if (value_text.front() == '\'') {
      size_t close = value_text.find('\'', 1);
      if (close == std::string_view::npos) return fail_text("Unterminated Bundle option");
      value = value_text.substr(1, close - 1);
      if (value.find('\\') != std::string::npos)
        return fail_text("Escaped single-quoted options are unsupported");
      rest = value_text.substr(close + 1);
    } else {
      // A value that does not start with a single quote is read as a JSON string, and the reader's
      // offset tells where the tail continues.
      json::Reader reader(value_text);
      TRY_VOID(reader.read_string(value));
      rest = value_text.substr(reader.offset());
    }
    // A JSON escape can produce a line break inside a value. Refusing control characters keeps an
    // entry on one line when extension_brewfile() writes it out.
    if (value.empty() || inventory::has_control_character(value) || options.contains(key))
      return fail_text("Invalid or duplicate Bundle option");
    options.emplace(std::move(key), std::move(value));
    rest = text::trim(rest);
    if (rest.empty()) return {};
  }
}

Result<BrewEntry> brew_line(std::string_view t) {
  size_t space = t.find(' ');
  if (space == std::string_view::npos) return fail_text("Unsupported Brewfile line: " + debug_quoted(t));
  BrewEntry entry;
  entry.kind = t.substr(0, space);
  if (std::ranges::find(kKinds, entry.kind) == kKinds.end())
    return fail_text("Unsupported Brewfile entry: " + entry.kind);
  std::string_view argument = text::trim(t.substr(space + 1));
  if (argument.empty()) return fail_text("Missing package name");
  // The name ends at the next quote of the same sort. Escapes are not interpreted, and
  // valid_package_name refuses a backslash anyway.
  char q = argument.front();
  if (q != '"' && q != '\'') return fail_text("Package name must be quoted");
  size_t close = argument.find(q, 1);
  if (close == std::string_view::npos) return fail_text("Unterminated package name");
  entry.name = argument.substr(1, close - 1);
  if (!valid_package_name(entry.name)) return fail_text("Invalid package name: " + debug_quoted(entry.name));
  std::string_view tail = text::trim(argument.substr(close + 1));
  // read_options depends on this check, since it expects its tail to begin with one of these two
  // characters.
  if (!tail.empty() && tail.front() != ',' && tail.front() != '#')
    return fail_text("Unsupported Brewfile syntax");
  // For brew, cask and tap the tail is dropped unread, so their options stay empty.
  if (!ignores_tail(entry.kind) && !tail.empty()) TRY_VOID(read_options(entry.kind, tail, entry.options));
  return entry;
}

}  // namespace

// "a\r\nb\n" gives "a" and "b", with no empty line after the final break. Empty lines in between
// are kept, and a "\r" is removed only when a "\n" follows it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line;
    if (eol == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, eol - pos);
      pos = eol + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    lines.push_back(line);
  }
  return lines;
}

Result<std::string> read_inventory(const std::string& archive, std::string_view file_name) {
  apple_archive::ArchiveIndex index = TRY(apple_archive::inspect(archive));
  std::vector<std::string> entry_paths;
  entry_paths.reserve(index.size());
  for (const auto& [path, entry] : index) entry_paths.push_back(path);
  // The listing is checked before extraction, so an archive that fails here has not been unpacked.
  TRY_VOID(require_root(entry_paths, file_name));
  PrivateDir folder = TRY(PrivateDir::temp());
  TRY_VOID(apple_archive::extract(archive, folder.path(), std::nullopt));
  std::string file = paths::join(folder.path(), file_name);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return fail_text(os_error_text(errno));
  // lstat does not follow a link, so a link in place of the file is refused here as well.
  if (!S_ISREG(st.st_mode)) return fail_text(fmt::format("Inventory is not a regular file: {}", file_name));
  auto bytes = files::read_regular_nofollow(file);
  if (!bytes) return fail_text(bytes.error().text);
  if (!text::is_valid_utf8(*bytes)) return fail_text("stream did not contain valid UTF-8");
  // The move is written out because *bytes is not a plain local variable and would otherwise be
  // copied.
  return std::move(*bytes);
}

Result<std::vector<std::string>> mas_ids(std::string_view text) {
  std::set<std::string> ids;
  for (std::string_view t : content_lines(text)) {
    std::string_view candidate;
    // Accepts Brewfile lines such as `mas "Grid: X", id: 42` as well as `mas list` lines such as
    // "42 Grid (1.0)". Searching from the end matters, because "Grid:" also contains "id:". A
    // "mas" line without an id takes the other branch, where the candidate "mas" is refused.
    size_t id_at = t.starts_with("mas ") ? t.rfind("id:") : std::string_view::npos;
    if (id_at != std::string_view::npos && id_at >= 4) {
      candidate = text::trim(t.substr(id_at + 3));
    } else {
      inventory::Found ws = inventory::find_white_space(t);
      if (ws.offset == inventory::kNotFound) return fail_text("Invalid MAS inventory line");
      candidate = t.substr(0, ws.offset);
    }
    if (!valid_mas_id(candidate)) return fail_text("Invalid MAS app ID");
    ids.emplace(candidate);
  }
  // The set drops duplicates and orders the ids as text, so "10" comes before "9".
  return std::vector<std::string>(ids.begin(), ids.end());
}

Result<std::vector<std::string>> extension_ids(std::string_view text) {
  std::vector<std::string> ids;
  for (std::string_view t : content_lines(text)) {
    // Exactly one dot is required: "a.b-c" passes, while "a", "a.b.c" and ".b" do not. Order and
    // duplicates are kept.
    size_t dot = t.find('.');
    bool ok = dot != std::string_view::npos && t.find('.', dot + 1) == std::string_view::npos &&
              valid_extension_part(t.substr(0, dot)) && valid_extension_part(t.substr(dot + 1)) &&
              t.front() != '-';  // never an option on the installer's command line
    if (!ok) return fail_text("Invalid VS Code extension ID: " + debug_quoted(t));
    ids.emplace_back(t);
  }
  return ids;
}

Result<std::vector<BrewEntry>> brew_entries(std::string_view text) {
  std::vector<BrewEntry> entries;
  for (std::string_view t : content_lines(text)) {
    if (t.front() == '#') continue;
    std::string_view kind = t.substr(0, t.find(' '));
    // The size test demands a space after the word, so a bare "mas" is not skipped and fails in
    // brew_line. The ids on mas lines are read by mas_ids().
    if (kind.size() < t.size() && (kind == "mas" || kind == "vscode")) continue;
    entries.push_back(TRY(brew_line(t)));
  }
  return entries;
}

// Escapes in a single pass, so added backslashes are not escaped again: a'b becomes 'a\'b', which
// Ruby, the language of a Brewfile, reads back as a'b.
std::string quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\'')
      out += "\\'";
    else
      out += c;
  }
  return out + "'";
}

// The pointers are borrowed and must not be null. Options follow in the map's key order, so an
// entry may read winget 'a', id: 'b', source: 'c'.
std::string extension_brewfile(const std::vector<const BrewEntry*>& entries) {
  std::string out;
  for (const BrewEntry* entry : entries) {
    out += fmt::format("{} {}", entry->kind, quote(entry->name));
    for (const auto& [key, value] : entry->options) out += fmt::format(", {}: {}", key, quote(value));
    out += '\n';
  }
  return out;
}

}  // namespace tessary::restore
