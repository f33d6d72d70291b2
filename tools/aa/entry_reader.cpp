/*
 * Cuts a forward-only byte source into entries. next() drains what is left of the previous
 * payload, reads a fixed-size prefix that gives the full header size, reads the rest, and has
 * decode() turn the parsed fields into an EntryInfo. It then sets payload_left_, the budget that
 * read_payload() draws down and skip_payload() spends through the same call. Nothing seeks back,
 * so a caller takes the payload in the order of EntryInfo::blobs before it asks for the next
 * entry.
 */
#include "entry_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tessary::aatool {

namespace aa = platform::aa;

namespace {

constexpr uint32_t kPAT = aa::key("PAT"), kTYP = aa::key("TYP"), kLNK = aa::key("LNK"), kMOD = aa::key("MOD"),
                   kFLG = aa::key("FLG"), kMTM = aa::key("MTM"), kHLC = aa::key("HLC"), kSH2 = aa::key("SH2");

std::unexpected<std::string> bad(std::string_view what) {
  return fail_text(fmt::format("archive: {}", what));
}

Result<EntryInfo> decode(const aa::Header& h) {
  EntryInfo e;
  bool has_path = false, has_type = false;
  // Checked before the loop, so each assignment below happens at most once per key and no later
  // field can replace an earlier one.
  if (auto twice = h.repeated_key())
    return bad(fmt::format("entry header repeats the field {}", shown(aa::key_letters(*twice))));
  for (size_t i = 0; i < h.field_count(); ++i) {
    const uint32_t k = h.key(i);
    const std::string letters = aa::key_letters(k);
    auto field_error = [&](const std::string& err) {
      return bad(fmt::format("invalid field {}: {}", shown(letters), err));
    };
    if (h.type(i) == aa::FieldType::Blob) {
      auto blob = h.get_blob(i);
      if (!blob) return field_error(blob.error());
      if (k == kDAT)
        e.dat = blob->size;
      else if (k == kXAT)
        e.xat = blob->size;
      else if (k == kACL)
        e.acl = blob->size;
      else
        return bad(fmt::format("unknown data blob {}", shown(letters)));
      // The sizes above answer whether a blob exists; this list keeps the field order, which a
      // reader needs to cut the payload into blobs.
      e.blobs.push_back({k, blob->size});
      continue;
    }
    if (k == kPAT || k == kLNK) {
      auto s = h.get_string(i);
      if (!s) return field_error(s.error());
      if (k == kPAT) {
        e.path = std::move(*s);
        has_path = true;
      } else {
        e.link = std::move(*s);
      }
    } else if (k == kTYP || k == kMOD || k == kFLG || k == kHLC) {
      auto v = h.get_uint(i);
      if (!v) return field_error(v.error());
      if (k == kTYP) {
        // Printable ASCII without the space, so the cast to char loses nothing: 0x44 becomes 'D'.
        if (*v < 0x21 || *v > 0x7e) return bad(fmt::format("unknown entry type {}", *v));
        e.type = char(*v);
        has_type = true;
      } else if (k == kMOD) {
        // Twelve bits: the permissions plus set-user-ID, set-group-ID and sticky.
        if (*v > 07777) return field_error("mode out of range");
        e.mode = uint32_t(*v);
      } else if (k == kFLG) {
        if (*v > UINT32_MAX) return field_error("flags out of range");
        e.flags = uint32_t(*v);
      } else {
        e.cluster = *v;
      }
    } else if (k == kMTM) {
      auto t = h.get_timespec(i);
      if (!t) return field_error(t.error());
      // futimens and utimensat also read special meanings such as UTIME_OMIT from values above
      // this limit.
      if (t->nsec >= 1000000000) return field_error("nanoseconds out of range");
      e.mtime = *t;
    } else if (k == kSH2) {
      auto d = h.get_hash(i);
      if (!d) return field_error(d.error());
      if (d->function != aa::HashFunction::Sha256) return field_error("not a SHA-256 digest");
      Sha256Digest digest;
      std::memcpy(digest.data(), d->digest.data(), digest.size());
      e.sh2 = digest;
    }
    // Other fields (owners, other times, inode numbers, ...) carry nothing this tool restores.
  }
  if (!has_path) return bad("entry without a path (PAT)");
  if (!has_type) return bad(fmt::format("{}: entry without a type (TYP)", shown(e.path)));
  e.payload_size = h.payload_size();
  return e;
}

}  // namespace

Result<std::optional<EntryInfo>> EntryReader::next() {
  TRY_VOID(skip_payload(payload_left_));
  header_.resize(aa::kHeaderPrefixSize);
  size_t got = TRY(read_full(source_, header_));
  // No bytes at an entry boundary is the end of the stream; one byte up to a partial prefix is a
  // truncation.
  if (got == 0) return std::optional<EntryInfo>{};
  if (got < header_.size()) return bad("truncated entry header");
  auto size = aa::header_size_from_prefix(header_);
  if (!size) return bad("data that is not an entry header");
  // Growing the vector keeps the prefix in front, so parse() sees the whole header in one piece.
  header_.resize(*size);
  got = TRY(read_full(source_, std::span(header_).subspan(aa::kHeaderPrefixSize)));
  if (got + aa::kHeaderPrefixSize < *size) return bad("truncated entry header");
  auto header = aa::Header::parse(header_);
  if (!header) return bad(fmt::format("unreadable entry header: {}", header.error()));
  EntryInfo e = TRY(decode(*header));
  payload_left_ = e.payload_size;
  return std::optional<EntryInfo>(std::move(e));
}

Status EntryReader::read_payload(std::span<uint8_t> buf) {
  // Refused before anything is read, so a caller cannot run into the next entry's header.
  if (buf.size() > payload_left_) return bad("read past the entry's payload");
  size_t got = TRY(read_full(source_, buf));
  payload_left_ -= got;
  if (got < buf.size()) return bad("truncated entry payload");
  return {};
}

Status EntryReader::skip_payload(uint64_t n) {
  if (n == 0) return {};
  if (scratch_.empty()) scratch_ = RawBuffer(size_t(1) << 20);
  while (n > 0) {
    // With the 1 MiB scratch buffer, 2.5 MiB goes in chunks of 1, 1 and 0.5 MiB.
    size_t chunk = size_t(std::min<uint64_t>(n, scratch_.size()));
    TRY_VOID(read_payload({scratch_.data(), chunk}));
    n -= chunk;
  }
  return {};
}

}  // namespace tessary::aatool
