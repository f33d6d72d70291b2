/*
 * Converts manifest entries to JSON text and back. For writing, append_manifest_entry adds one
 * object to a buffer, and write_manifest joins the objects into an array that it hands to a sink
 * piece by piece, so the whole text need not be in memory. For reading, read_manifest pulls one
 * element at a time from the reader and lets read_manifest_entry fill it. The reading side is
 * strict: unknown, repeated and missing keys are errors, with "link" as the one key that may be
 * absent.
 */
#include "store/manifest_entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace tessary {

namespace {

// The index of a key here is its number everywhere below: in key_index, in the switch of
// read_manifest_entry and as its bit in the seen mask. A new key must be added to all of these and
// to kKeyCount, or error texts would name the wrong key or its absence would go unnoticed.
constexpr std::string_view kKeys[] = {"p",  "s", "kind", "hash", "link", "mode",  "uid",    "gid", "m",
                                      "mn", "c", "cn",   "dev",  "ino",  "flags", "xattrs", "acl"};
constexpr int kKeyCount = 17;
constexpr int kLink = 4;

// Looks at the length first, so a key is compared with at most five candidates: "mn" has length 2
// and is found as 9 after one comparison. Gives -1 for a key that is not in kKeys.
int key_index(std::string_view k) {
  switch (k.size()) {
    case 1:
      if (k[0] == 'p') return 0;
      if (k[0] == 's') return 1;
      if (k[0] == 'm') return 8;
      if (k[0] == 'c') return 10;
      return -1;
    case 2:
      if (k == "mn") return 9;
      if (k == "cn") return 11;
      return -1;
    case 3:
      if (k == "uid") return 6;
      if (k == "gid") return 7;
      if (k == "dev") return 12;
      if (k == "ino") return 13;
      if (k == "acl") return 16;
      return -1;
    case 4:
      if (k == "kind") return 2;
      if (k == "hash") return 3;
      if (k == "link") return 4;
      if (k == "mode") return 5;
      return -1;
    case 5:
      return k == "flags" ? 14 : -1;
    case 6:
      return k == "xattrs" ? 15 : -1;
    default:
      return -1;
  }
}

template <typename T>
void append_number(std::string& out, T v) {
  // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20 characters,
  // so to_chars cannot run out of room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

Status read_link(json::Reader& in, std::optional<std::vector<uint8_t>>& link) {
  // null and an empty array stay distinct: null gives no link, [] gives a link of zero bytes.
  // append_manifest_entry keeps the same distinction when writing.
  if (TRY(in.read_null())) {
    link.reset();
    return {};
  }
  TRY_VOID(in.begin_array());
  std::vector<uint8_t> bytes;
  while (TRY(in.next_element())) bytes.push_back(static_cast<uint8_t>(TRY(in.read_unsigned(255))));
  // Assigned only after the whole array was read, so a failure in the middle leaves the caller's
  // link as it was.
  link = std::move(bytes);
  return {};
}

Status read_xattrs(json::Reader& in, std::map<std::string, std::string>& xattrs) {
  xattrs.clear();
  TRY_VOID(in.begin_object());
  std::string name;
  while (TRY(in.next_member(name))) {
    std::string digest;
    TRY_VOID(in.read_string(digest));
    // A name given twice keeps its last digest, unlike a repeated key of the entry itself, which
    // is refused.
    xattrs.insert_or_assign(std::move(name), std::move(digest));
  }
  return {};
}

Result<uint32_t> read_u32(json::Reader& in) {
  return static_cast<uint32_t>(TRY(in.read_unsigned(std::numeric_limits<uint32_t>::max())));
}

}  // namespace

bool ManifestEntry::eq(const ManifestEntry& other) const {
  return *this == other;
}

void append_manifest_entry(std::string& out, const ManifestEntry& e) {
  out.append("{\"p\":");
  json::append_string(out, e.p);
  out.append(",\"s\":");
  append_number(out, e.s);
  out.append(",\"kind\":");
  json::append_string(out, e.kind);
  out.append(",\"hash\":");
  json::append_string(out, e.hash.str());
  out.append(",\"link\":");
  if (!e.link) {
    out.append("null");
  } else {
    out.push_back('[');
    bool first = true;
    // The bytes are written as numbers because a link may hold bytes that are not valid UTF-8 and
    // would not fit a JSON string: "a/b" becomes [97,47,98].
    for (uint8_t b : *e.link) {
      if (!first) out.push_back(',');
      first = false;
      append_number(out, static_cast<unsigned>(b));
    }
    out.push_back(']');
  }
  out.append(",\"mode\":");
  append_number(out, e.mode);
  out.append(",\"uid\":");
  append_number(out, e.uid);
  out.append(",\"gid\":");
  append_number(out, e.gid);
  out.append(",\"m\":");
  append_number(out, e.m);
  out.append(",\"mn\":");
  append_number(out, e.mn);
  out.append(",\"c\":");
  append_number(out, e.c);
  out.append(",\"cn\":");
  append_number(out, e.cn);
  out.append(",\"dev\":");
  append_number(out, e.dev);
  out.append(",\"ino\":");
  append_number(out, e.ino);
  out.append(",\"flags\":");
  append_number(out, e.flags);
  out.append(",\"xattrs\":{");
  bool first = true;
  for (const auto& [name, digest] : e.xattrs) {
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, name);
    out.push_back(':');
    json::append_string(out, digest);
  }
  out.append("},\"acl\":");
  json::append_string(out, e.acl.get());
  out.push_back('}');
}

std::string to_json(const ManifestEntry& e) {
  std::string out;
  append_manifest_entry(out, e);
  return out;
}

Status read_manifest_entry(json::Reader& in, ManifestEntry& e) {
  TRY_VOID(in.begin_object());
  uint32_t seen = 0;
  std::string key, text;
  std::optional<std::vector<uint8_t>> link;
  std::map<std::string, std::string> xattrs;
  // "link" may be absent from the input, so a value left in a reused entry has to be cleared here.
  // The other fields are required and get overwritten on success. After an error, e may be partly
  // filled.
  e.link.reset();
  while (TRY(in.next_member(key))) {
    int i = key_index(key);
    if (i < 0) return in.fail(json::Reader::unknown_field(key, kKeys));
    // One bit per key: "hash" has index 3, so its first occurrence sets bit 3 and a second one
    // finds it set. The 17 keys fit the 32-bit mask.
    if (seen & (1u << i)) return in.fail(json::Reader::duplicate_field(key));
    seen |= 1u << i;
    switch (i) {
      case 0:
        TRY_VOID(in.read_string(e.p));
        break;
      case 1:
        e.s = TRY(in.read_u64());
        break;
      case 2:
        TRY_VOID(in.read_string(e.kind));
        break;
      case 3:
        TRY_VOID(in.read_string(text));
        e.hash = text;
        break;
      case 4:
        TRY_VOID(read_link(in, link));
        if (link)
          e.link = std::move(*link);
        else
          e.link.reset();
        break;
      case 5:
        e.mode = TRY(read_u32(in));
        break;
      case 6:
        e.uid = TRY(read_u32(in));
        break;
      case 7:
        e.gid = TRY(read_u32(in));
        break;
      case 8:
        e.m = TRY(in.read_i64());
        break;
      case 9:
        e.mn = TRY(in.read_i64());
        break;
      case 10:
        e.c = TRY(in.read_i64());
        break;
      case 11:
        e.cn = TRY(in.read_i64());
        break;
      case 12:
        e.dev = TRY(in.read_u64());
        break;
      case 13:
        e.ino = TRY(in.read_u64());
        break;
      case 14:
        e.flags = TRY(read_u32(in));
        break;
      case 15:
        TRY_VOID(read_xattrs(in, xattrs));
        e.xattrs = std::move(xattrs);
        break;
      case 16:
        TRY_VOID(in.read_string(text));
        e.acl = text;
        break;
    }
  }
  // Reports the first missing key in the order of kKeys, whatever order the input used.
  for (int i = 0; i < kKeyCount; ++i)
    if (i != kLink && !(seen & (1u << i))) return in.fail(json::Reader::missing_field(kKeys[i]));
  return {};
}

Result<ManifestEntry> parse_manifest_entry(std::string_view text) {
  json::Reader in(text);
  ManifestEntry e;
  TRY_VOID(read_manifest_entry(in, e));
  TRY_VOID(in.finish());
  return e;
}

Status write_manifest(const std::vector<ManifestEntry>& entries, const ChunkSink& sink, size_t chunk) {
  std::string buf;
  // The buffer is handed over only after an entry has taken it to chunk bytes or more, so it can
  // exceed chunk by nearly one entry. The extra 4096 bytes spare a reallocation when that entry is
  // of ordinary size.
  buf.reserve(chunk + 4096);
  buf.push_back('[');
  bool first = true;
  for (const auto& e : entries) {
    if (!first) buf.push_back(',');
    first = false;
    append_manifest_entry(buf, e);
    if (buf.size() >= chunk) {
      // A piece can end between two entries, with the comma opening the next one, so only the
      // pieces joined in order form valid JSON. The buffer is reused afterwards, so the sink must
      // not keep a view of it. A sink error stops the writing.
      TRY_VOID(sink(buf));
      buf.clear();
    }
  }
  // The bracket comes after the loop, so the sink gets a last piece even if the buffer was just
  // emptied; an empty list yields "[]" in one call.
  buf.push_back(']');
  return sink(buf);
}

std::string manifest_to_json(const std::vector<ManifestEntry>& entries) {
  std::string out;
  (void)write_manifest(entries, [&](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  });
  return out;
}

Result<std::vector<ManifestEntry>> read_manifest(json::Reader& in, uint64_t input_size) {
  std::vector<ManifestEntry> entries;
  if (input_size) entries.reserve(256);
  TRY_VOID(in.begin_array());
  while (TRY(in.next_element())) {
    // An input_size of 0 turns the estimate off and leaves growth to the vector.
    if (input_size && entries.size() == entries.capacity()) {
      // Records of one manifest are much alike: the rest of the input holds about as many per byte as
      // the part read. A little more, so a slightly low guess does not cost a second full move.
      uint64_t done = in.offset() ? in.offset() : 1;
      // With 256 entries read at offset 51200 of 2048000 bytes, the guess is 256 * 2048000 / 51200
      // = 10240, and with the margins 10768. The product is formed as a double, so large sizes do
      // not overflow an integer.
      uint64_t estimate =
          static_cast<uint64_t>(static_cast<double>(entries.size()) * input_size / done * 1.05) + 16;
      // The lower bound of a quarter more keeps growth geometric when the estimate turns out too
      // low, for example when the input is longer than input_size says.
      entries.reserve(std::max<uint64_t>(estimate, entries.size() + entries.size() / 4));
    }
    ManifestEntry& e = entries.emplace_back();
    TRY_VOID(read_manifest_entry(in, e));
  }
  TRY_VOID(in.finish());
  return entries;
}

Result<std::vector<ManifestEntry>> parse_manifest(std::string_view text) {
  json::Reader in(text);
  return read_manifest(in);
}

}  // namespace tessary
