// The archive listing: reading the tool's JSON entries, the name normalisation and the rules that make
// an archive a safe tree.
#include <fmt/format.h>

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "archive/apple_archive.h"
#include "common/json_stream.h"
#include "common/text.h"
#include "platform/name_form.h"

namespace tessary::apple_archive {

namespace {

constexpr std::array<std::string_view, 9> kKeys = {"PAT", "TYP", "LNK", "DAT", "XAT",
                                                   "ACL", "FLG", "HLC", "SH2"};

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

Status ListingParser::feed(std::string_view bytes) {
  if (!error_.empty()) return fail_text(error_);
  auto fail = [&](std::string_view what) {
    error_ = listing_error(what).error();
    return fail_text(error_);
  };
  for (char c : bytes) {
    if (state_ == State::Entry) {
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

Result<std::vector<Entry>> ListingParser::finish() {
  if (!error_.empty()) return fail_text(error_);
  if (state_ != State::Done) return listing_error("the listing ends early");
  return std::move(entries_);
}

namespace {

// The checks of validate; sorted gets every entry in path order.
Status check_entries(std::span<const Entry> entries,
                     std::map<std::string_view, const Entry*, paths::ComponentLess>& sorted) {
  struct Cluster {
    uint64_t dat;
    const std::optional<std::string>* sh2;
  };
  std::unordered_map<uint64_t, Cluster> clusters;
  std::unordered_map<std::string, std::string_view> names;  // normalized form -> TYP
  for (const Entry& e : entries) {
    if (!safe_path(e.pat)) return fail_text(fmt::format("Unsafe AppleArchive path: {}", e.pat));
    if (e.typ != "D" && e.typ != "F" && e.typ != "L")
      return fail_text(fmt::format("Unsupported AppleArchive entry: {} ({})", e.pat, e.typ));
    if ((e.typ == "L") != e.lnk.has_value())
      return fail_text(fmt::format("Invalid AppleArchive symbolic link: {}", e.pat));
    if (e.hlc) {
      if (e.typ != "F") return fail_text("Hardlink cluster on non-file entry");
      auto [it, first] = clusters.try_emplace(*e.hlc, Cluster{e.dat, &e.sh2});
      if (!first && (it->second.dat != e.dat || *it->second.sh2 != e.sh2))
        return fail_text("Conflicting AppleArchive hardlink cluster");
    }
    auto [it, fresh] = names.try_emplace(normalized(e.pat), e.typ);
    if (!fresh) return fail_text(fmt::format("Archive names collide on macOS: {}", e.pat));
    sorted.emplace_hint(sorted.end(), e.pat, &e);  // archives list their entries in this order
  }
  if (sorted.empty()) return fail_text("Archive contains no items");
  // Ancestors from the nearest up; a folder found good once vouches for every folder above it.
  std::unordered_set<std::string_view> good;
  for (const auto& [path, entry] : sorted) {
    std::string_view p = path;
    for (size_t cut = p.rfind('/'); cut != std::string_view::npos; cut = p.rfind('/', cut - 1)) {
      std::string_view ancestor = p.substr(0, cut);
      if (good.contains(ancestor)) break;
      auto found = names.find(normalized(ancestor));
      if (found == names.end() || found->second != "D")
        return fail_text(fmt::format("Archive has missing or non-directory ancestor: {}", ancestor));
      good.insert(ancestor);
      if (cut == 0) break;
    }
  }
  return {};
}

}  // namespace

Result<ArchiveIndex> validate(std::span<const Entry> entries) {
  std::map<std::string_view, const Entry*, paths::ComponentLess> sorted;
  TRY_VOID(check_entries(entries, sorted));
  ArchiveIndex index;
  for (const auto& [path, entry] : sorted) index.emplace_hint(index.end(), entry->pat, *entry);
  return index;
}

Status check(std::span<const Entry> entries) {
  std::map<std::string_view, const Entry*, paths::ComponentLess> sorted;
  return check_entries(entries, sorted);
}

}  // namespace tessary::apple_archive
