// The archive listing: reading the tool's JSON entries, the name normalisation and the rules that make
// an archive a safe tree.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "archive/apple_archive.h"
#include "common/json_stream.h"
#include "common/text.h"
#include "platform/name_form.h"

namespace tessary::apple_archive {

namespace {

// Turns a JSON array of entry objects into Entry values and decides whether a set of entries forms
// a consistent tree. ListingParser takes bytes in chunks of any size, cuts out one object at a
// time and passes it to read_entry. ListingCheck takes entries one by one through add, then needs
// finish for the ancestor rule, which can be tested only once every entry is known. Both keep the
// first error and answer with it from then on. check and validate run these rules over a complete
// span.
constexpr std::array<std::string_view, 9> kKeys = {"PAT", "TYP", "LNK", "DAT", "XAT",
                                                   "ACL", "FLG", "HLC", "SH2"};

// The callback gets a key's position in kKeys, so the case numbers must follow the order of that
// array.
Status read_entry(json::Reader& in, Entry& e) {
  return in.read_record(kKeys, 0b11, json::Reader::Unknown::Skip, [&](size_t i) -> Status {
    switch (i) {
      case 0:
        TRY_VOID(in.read_string(e.pat));
        break;
      case 1:
        TRY_VOID(in.read_string(e.typ));
        break;
      case 2:
        e.lnk = TRY(in.read_string());
        break;
      case 3:
        e.dat = TRY(in.read_u64());
        break;
      case 4:
        e.xat = TRY(in.read_u64());
        break;
      case 5:
        e.acl = TRY(in.read_u64());
        break;
      case 6:
        e.flg = static_cast<uint32_t>(TRY(in.read_unsigned(UINT32_MAX)));
        break;
      case 7:
        e.hlc = TRY(in.read_u64());
        break;
      case 8:
        e.sh2 = TRY(in.read_string());
        break;
    }
    return {};
  });
}

std::unexpected<std::string> listing_error(std::string_view what) {
  return fail_text(fmt::format("Ungültiger AppleArchive-Index: {}", what));
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Splits at each slash and refuses an empty piece, which rules out a leading, doubled or trailing
// slash: "a/" leaves an empty piece after the slash.
bool safe_path(std::string_view p) {
  if (p.empty() || !text::is_valid_utf8(p)) return false;
  size_t i = 0;
  for (;;) {
    size_t j = p.find('/', i);
    std::string_view piece = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos)
      return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

}  // namespace

std::string normalized(std::string_view path) {
  return platform::name_key(path);
}

Result<std::vector<Entry>> parse_listing(std::string_view json_text) {
  ListingParser parser(kMaxListingEntry);
  TRY_VOID(parser.feed(json_text));
  return parser.finish();
}

// Resumes wherever the last chunk stopped, even inside a string or escape, because all progress is
// kept in members. After a failure, later calls repeat the stored text and read nothing.
Status ListingParser::feed(std::string_view bytes) {
  if (!error_.empty()) return fail_text(error_);
  auto fail = [&](std::string_view what) {
    error_ = listing_error(what).error();
    return fail_text(error_);
  };
  for (char c : bytes) {
    if (state_ == State::Entry) {
      // Tested before appending, so an entry of exactly max_entry_ bytes still passes, and an
      // unclosed one cannot grow without bound.
      if (entry_.size() >= max_entry_) return fail(fmt::format("entry longer than {} bytes", max_entry_));
      entry_ += c;
      if (in_string_) {
        if (escaped_)
          escaped_ = false;
        else if (c == '\\')
          escaped_ = true;
        else if (c == '"')
          in_string_ = false;
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        // Brackets count only outside strings: in {"PAT":"a}"} the first closing brace is skipped
        // and the second takes depth_ from 1 to 0. Both bracket kinds share one counter, since
        // this only finds where the entry ends; its syntax is left to the reader.
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        json::Reader in(entry_);
        Entry e;
        if (auto st = read_entry(in, e); !st) return fail(st.error());
        if (auto st = in.finish(); !st) return fail(st.error());
        entries_.push_back(std::move(e));
        entry_.clear();
        state_ = State::Comma;
      }
      continue;
    }
    if (is_space(c)) continue;
    switch (state_) {
      case State::Start:
        if (c != '[') return fail("expected an array");
        state_ = State::First;
        break;
      case State::First:
      case State::Next:
        // Only First accepts the closing bracket, so [] is an empty listing while a comma before
        // the closing bracket is refused.
        if (c == ']' && state_ == State::First) {
          state_ = State::Done;
        } else if (c == '{') {
          // assign(1, '{'), not = "{": g++ 12 reports a false -Wrestrict overlap for a literal assigned here.
          entry_.assign(1, '{');
          depth_ = 1;
          state_ = State::Entry;
        } else {
          return fail("expected an entry object");
        }
        break;
      case State::Comma:
        if (c == ',')
          state_ = State::Next;
        else if (c == ']')
          state_ = State::Done;
        else
          return fail("expected , or ]");
        break;
      case State::Done:
        return fail("bytes after the array");
      case State::Entry:
        break;
    }
  }
  return {};
}

// Moves the entries out, so call it once, after the last feed.
Result<std::vector<Entry>> ListingParser::finish() {
  if (!error_.empty()) return fail_text(error_);
  if (state_ != State::Done) return listing_error("the listing ends early");
  return std::move(entries_);
}

// The set stores bare indexes, and its hash and equality look the names up through this object's
// address.
ListingCheck::ListingCheck() : by_name_(0, NameHash{this}, NameEqual{this}) {}

size_t ListingCheck::NameHash::operator()(uint32_t i) const {
  return std::hash<std::string_view>{}(owner->name(i));
}

bool ListingCheck::NameEqual::operator()(uint32_t a, uint32_t b) const {
  return owner->name(a) == owner->name(b);
}

std::string_view ListingCheck::path(uint32_t i) const {
  const uint64_t from = i ? path_ends_[i - 1] : 0;
  return std::string_view(paths_).substr(from, path_ends_[i] - from);
}

// A name equal to its path is not stored twice: the flag bit sends the lookup to paths_. The
// offset below the flag still counts, as the next name starts there. If entry 0 is flagged at
// offset 0 and entry 1 adds 3 bytes, name(1) covers bytes 0 to 3.
std::string_view ListingCheck::name(uint32_t i) const {
  if (name_ends_[i] & kNameIsPath) return path(i);
  const uint64_t from = i ? name_ends_[i - 1] & ~kNameIsPath : 0;
  return std::string_view(names_).substr(from, name_ends_[i] - from);
}

// The set can only compare indexes, so the name is appended as a temporary last entry, looked up
// by that index and removed again. The probe is never inserted, so a match is always a real entry.
std::optional<uint32_t> ListingCheck::find_name(std::string_view normalized_name) {
  const size_t size = names_.size();
  names_ += normalized_name;
  name_ends_.push_back(names_.size());
  auto found = by_name_.find(static_cast<uint32_t>(name_ends_.size() - 1));
  name_ends_.pop_back();
  names_.resize(size);
  if (found == by_name_.end()) return std::nullopt;
  return *found;
}

void ListingCheck::reserve(size_t entries, size_t path_bytes) {
  paths_.reserve(path_bytes);
  path_ends_.reserve(entries);
  // One more than the entries, for the temporary one of find_name.
  name_ends_.reserve(entries + 1);
  types_.reserve(entries);
  by_name_.reserve(entries);
}

void ListingCheck::add(const Entry& e) {
  if (!error_.empty()) return;
  if (!safe_path(e.pat)) {
    error_ = fmt::format("Unsafe AppleArchive path: {}", e.pat);
    return;
  }
  if (e.typ != "D" && e.typ != "F" && e.typ != "L") {
    error_ = fmt::format("Unsupported AppleArchive entry: {} ({})", e.pat, e.typ);
    return;
  }
  if ((e.typ == "L") != e.lnk.has_value()) {
    error_ = fmt::format("Invalid AppleArchive symbolic link: {}", e.pat);
    return;
  }
  if (e.hlc) {
    if (e.typ != "F") {
      error_ = "Hardlink cluster on non-file entry";
      return;
    }
    // The first member fixes the cluster's data size and digest; later members must match both.
    auto [it, first] = clusters_.try_emplace(*e.hlc, Cluster{e.dat, e.sh2});
    if (!first && (it->second.dat != e.dat || it->second.sh2 != e.sh2)) {
      error_ = "Conflicting AppleArchive hardlink cluster";
      return;
    }
  }
  const auto index = static_cast<uint32_t>(types_.size());
  paths_ += e.pat;
  path_ends_.push_back(paths_.size());
  const std::string name = normalized(e.pat);
  if (name == e.pat) {
    name_ends_.push_back(names_.size() | kNameIsPath);
  } else {
    names_ += name;
    name_ends_.push_back(names_.size());
  }
  // Hash and equality read the name through the index, so path and name must be stored before this
  // insert. On a collision they stay behind without a type, which is harmless as the error stops
  // further use.
  if (!by_name_.insert(index).second) {
    error_ = fmt::format("Archive names collide on macOS: {}", e.pat);
    return;
  }
  types_.push_back(e.typ[0]);
}

Status ListingCheck::finish() {
  if (!error_.empty()) return fail_text(error_);
  if (types_.empty()) return fail_text("Archive contains no items");
  std::vector<uint32_t> order(types_.size());
  std::iota(order.begin(), order.end(), uint32_t{0});
  auto less = [&](uint32_t a, uint32_t b) { return paths::component_less(path(a), path(b)); };
  // Archives are mostly written in path order already.
  if (!std::is_sorted(order.begin(), order.end(), less)) std::sort(order.begin(), order.end(), less);
  // Ancestors from the nearest up, entries in path order; a folder found good once vouches for every
  // folder above it.
  std::unordered_set<std::string_view> good;
  for (uint32_t i : order) {
    std::string_view p = path(i);
    // For "a/b/c" this visits "a/b", then "a". Ancestors are looked up in normalized form, so a
    // folder's own entry may be spelled differently.
    for (size_t cut = p.rfind('/'); cut != std::string_view::npos; cut = p.rfind('/', cut - 1)) {
      std::string_view ancestor = p.substr(0, cut);
      if (good.contains(ancestor)) break;
      auto found = find_name(normalized(ancestor));
      if (!found || types_[*found] != 'D')
        return fail_text(fmt::format("Archive has missing or non-directory ancestor: {}", ancestor));
      // The view points into paths_, which stays unchanged here; find_name touches only names_ and
      // name_ends_.
      good.insert(ancestor);
      // At 0, cut - 1 would wrap round and restart the search from the end.
      if (cut == 0) break;
    }
  }
  return {};
}

Status check(std::span<const Entry> entries) {
  ListingCheck rules;
  size_t bytes = 0;
  for (const Entry& e : entries) bytes += e.pat.size();
  rules.reserve(entries.size(), bytes);
  for (const Entry& e : entries) rules.add(e);
  return rules.finish();
}

Result<ArchiveIndex> validate(std::span<const Entry> entries) {
  TRY_VOID(check(entries));
  ArchiveIndex index;
  // Equal paths have already failed as a name collision, so emplace drops no entry.
  for (const Entry& e : entries) index.emplace(e.pat, e);
  return index;
}

}  // namespace tessary::apple_archive
