/*
 * Handles the part container from both sides: it builds the index JSON and the trailer that seals
 * it, and checks a finished file against them. The check works from the outside in, since the
 * trailer gives the length of the index, the index start follows from that, and the parts must
 * then fill exactly the bytes between the head magic and that start. Two copy routines share one
 * paced loop and differ only in where a piece lands and what happens to it afterwards. Nothing is
 * kept between calls; the caller owns the descriptor.
 */
#include "archive/segmented.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "common/fd_io.h"
#include "common/file_read.h"
#include "common/json_stream.h"
#include "common/sha256.h"
#include "platform/fd.h"
#include "services/cancel.h"

namespace tessary::segmented {

namespace {

IoError fixed(const char* text) {
  return error(text);
}

// Starts at the highest byte and shifts it up, so the result does not depend on the host's byte
// order: 01 02 followed by six zeros gives 0x0201 = 513. The cast to unsigned char keeps a byte of
// 0x80 or more from being sign-extended over the bytes already gathered.
uint64_t load_le64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void store_le64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Upper-case digits are refused, so a digest has just one accepted spelling and can be compared as
// plain text.
bool is_digest_text(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The position of a key here is the number the switch in read_part gets, and its bit in the
// required mask. Reordering or adding a key means changing all three together.
constexpr std::string_view kPartKeys[] = {"offset", "compressed", "raw", "compressed_sha256", "raw_sha256"};
constexpr std::string_view kIndexKeys[] = {"version", "raw_bytes", "parts"};

Status read_part(json::Reader& in, Part& part) {
  return in.read_record(kPartKeys, 0b11111, json::Reader::Unknown::Refuse, [&](size_t i) -> Status {
    switch (i) {
      case 0:
        part.offset = TRY(in.read_u64());
        break;
      case 1:
        part.compressed = TRY(in.read_u64());
        break;
      case 2:
        part.raw = TRY(in.read_u64());
        break;
      case 3:
        TRY_VOID(in.read_string(part.compressed_sha256));
        break;
      case 4:
        TRY_VOID(in.read_string(part.raw_sha256));
        break;
    }
    return {};
  });
}

}  // namespace

IoError error(std::string text) {
  return IoError::custom(IoErrorKind::Other, std::move(text));
}

namespace {

// The loop of the paced reads: where(done, n) names the room for the next n bytes, took(piece) gets them.
template <typename Where, typename Took>
IoStatus paced_reads(int fd, uint64_t size, const std::optional<throttle::Limiter>& limiter,
                     std::optional<uint64_t> at, Where&& where, Took&& took) {
  constexpr size_t kPiece = size_t{1} << 20;
  // A size of 2.5 MiB gives pieces of 1, 1 and 0.5 MiB. A size of 0 skips the loop, so even a set
  // cancellation flag goes unnoticed then.
  for (uint64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, kPiece));
    TRY_VOID(cancelled());
    if (limiter) TRY_VOID(limiter->acquire(n));
    std::span<char> piece = where(done, n);
    // With an offset, each piece is read at its own absolute place; without one, the descriptor's
    // position carries the progress from piece to piece.
    TRY_VOID(files::read_exact(fd, piece, at ? std::optional(*at + done) : std::nullopt));
    TRY_VOID(took(piece));
    done += n;
  }
  return {};
}

}  // namespace

IoResult<std::string> copy_paced(int fd, uint64_t size, const std::optional<throttle::Limiter>& limiter,
                                 const std::function<IoStatus(std::span<const char>)>& sink,
                                 std::optional<uint64_t> at) {
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(size, uint64_t{1} << 20)));
  BackgroundSha256 sha;  // hashes while the next piece is read and written
  TRY_VOID(paced_reads(
      fd, size, limiter, at, [&](uint64_t, size_t n) { return std::span<char>(buf.data(), n); },
      [&](std::span<char> piece) -> IoStatus {
        // The sink comes first, so a piece it rejects ends the copy before being hashed. The span
        // points into the one reused buffer and holds this piece only until the next read.
        TRY_VOID(sink(piece));
        sha.update(piece.data(), piece.size());
        return {};
      }));
  return sha.finish_hex();
}

IoResult<std::string> read_paced(int fd, std::span<char> into,
                                 const std::optional<throttle::Limiter>& limiter, uint64_t at,
                                 const std::function<IoStatus()>& between) {
  Sha256 sha;
  TRY_VOID(paced_reads(
      fd, into.size(), limiter, at, [&](uint64_t done, size_t n) { return into.subspan(done, n); },
      [&](std::span<char> piece) -> IoStatus {
        sha.update(piece.data(), piece.size());
        // Also runs after the last piece, so its error can still fail a read whose bytes have all
        // arrived.
        return between ? between() : IoStatus{};
      }));
  return sha.finish_hex();
}

IoStatus cancelled() {
  if (any_cancelled()) return std::unexpected(error(kBackupAbgebrochen));
  return {};
}

Result<bool> is_segmented(const std::string& path) {
  auto file = files::open_record(AT_FDCWD, path, UINT64_MAX, path);
  if (!file) return fail_text(file.error().text);
  return is_segmented(file->fd());
}

Result<bool> is_segmented(int fd) {
  char head[8];
  ssize_t n;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail_text(IoError::last().text);
  // A file of fewer than 8 bytes gives a short count, which is a plain false and not an error.
  return n == static_cast<ssize_t>(sizeof head) && std::string_view(head, sizeof head) == kHeadMagic;
}

Result<Index> parse_index(std::string_view text) {
  json::Reader in(text);
  Index index;
  TRY_VOID(in.read_record(kIndexKeys, 0b111, json::Reader::Unknown::Refuse, [&](size_t i) -> Status {
    switch (i) {
      case 0:
        index.version = static_cast<uint32_t>(TRY(in.read_unsigned(std::numeric_limits<uint32_t>::max())));
        break;
      case 1:
        index.raw_bytes = TRY(in.read_u64());
        break;
      case 2:
        index.parts.clear();
        // Each element is appended first and filled in place. A failed read leaves the function
        // with the error, so a half-filled part never reaches the caller.
        TRY_VOID(in.begin_array());
        while (TRY(in.next_element())) TRY_VOID(read_part(in, index.parts.emplace_back()));
        break;
    }
    return {};
  }));
  TRY_VOID(in.finish());
  return index;
}

std::string index_json(const Index& index) {
  std::string out =
      fmt::format("{{\"version\":{},\"raw_bytes\":{},\"parts\":[", index.version, index.raw_bytes);
  bool first = true;
  for (const Part& p : index.parts) {
    if (!first) out.push_back(',');
    first = false;
    out += fmt::format("{{\"offset\":{},\"compressed\":{},\"raw\":{},\"compressed_sha256\":", p.offset,
                       p.compressed, p.raw);
    json::append_string(out, p.compressed_sha256);
    out += ",\"raw_sha256\":";
    json::append_string(out, p.raw_sha256);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

std::string trailer(std::string_view index_bytes) {
  Sha256Digest digest = sha256(index_bytes);
  std::string out(reinterpret_cast<const char*>(digest.data()), digest.size());
  store_le64(out, index_bytes.size());
  out.append(kEndMagic);
  return out;
}

IoResult<Index> index(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < kMinFileSize) return std::unexpected(fixed("Unvollständiger Teilarchiv-Container"));

  char head[8];
  // Read from the current position, unlike the trailer and the index, so the caller must hand over
  // the descriptor positioned at the start of the file.
  TRY_VOID(files::read_exact(fd, head));
  if (std::string_view(head, sizeof head) != kHeadMagic)
    return std::unexpected(fixed("Ungültiger Teilarchiv-Kopf"));

  char tail[kTrailerSize];
  TRY_VOID(files::read_exact(fd, tail, size - kTrailerSize));
  const uint64_t len = load_le64(tail + 32);
  // The subtraction cannot wrap because size is at least 56 here. These bounds must hold before
  // the length is used: they keep index_start at 8 or more and limit the allocation below to 64
  // MiB.
  if (len > size - kMinFileSize || std::string_view(tail + 40, 8) != kEndMagic || len == 0 ||
      len > kMaxIndexBytes)
    return std::unexpected(fixed("Ungültiger oder fehlender Teilarchiv-Index"));

  const uint64_t index_start = size - len - kTrailerSize;
  std::string bytes(len, '\0');
  TRY_VOID(files::read_exact(fd, bytes, index_start));
  Sha256Digest digest = sha256(bytes);
  if (std::memcmp(digest.data(), tail, digest.size()) != 0)
    return std::unexpected(fixed("Teilarchiv-Index: Prüfsumme stimmt nicht"));

  auto parsed = parse_index(bytes);
  if (!parsed) return std::unexpected(error(std::move(parsed).error()));
  Index idx = std::move(*parsed);
  if (idx.version != kVersion || idx.parts.empty())
    return std::unexpected(fixed("Nicht unterstützter Teilarchiv-Index"));

  // The first part follows the 8-byte head. With compressed lengths 100 and 50 the offsets must be
  // 8 and 108, and expected ends at 158, which has to be index_start.
  uint64_t expected = 8;
  uint64_t raw_total = 0;
  for (const Part& p : idx.parts) {
    if (p.offset != expected || p.raw < 1 || p.raw > kMaxPartRaw || p.compressed < 1 ||
        p.compressed > kMaxPartCompressed || !is_digest_text(p.raw_sha256) ||
        !is_digest_text(p.compressed_sha256))
      return std::unexpected(fixed("Ungültige Reihenfolge oder Größe der Teilarchive"));
    if (__builtin_add_overflow(expected, p.compressed, &expected) ||
        __builtin_add_overflow(raw_total, p.raw, &raw_total))
      return std::unexpected(fixed("Teilarchiv-Größenüberlauf"));
  }
  // Catches what the loop cannot see: bytes between the last part and the index, parts reaching
  // into the index, or a raw total that differs from the sum.
  if (expected != index_start || raw_total != idx.raw_bytes)
    return std::unexpected(fixed("Fehlende oder zusätzliche Teilarchiv-Daten"));
  return idx;
}

}  // namespace tessary::segmented
