#include "archive/ram_parts.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "common/saturating.h"
#include "common/sha256.h"
#include "common/text.h"
#include "platform/aa_header.h"
#include "platform/memory.h"
#include "platform/pbze.h"
#include "platform/tool_path.h"
#include "services/process.h"

namespace tessary::ram_parts {

namespace {

namespace aa = platform::aa;

constexpr uint64_t kPayloadType = 70;  // "F", a regular file
constexpr std::string_view kPayloadPath = "payload";
constexpr size_t kReadChunk = size_t{1} << 20;
constexpr size_t kMaxErr = 64 * 1024;
constexpr auto kTimeLimit = std::chrono::seconds(600);

std::mutex override_mutex;
std::optional<bool> ready_override;

std::unexpected<IoError> fail(const char* text) {
  return std::unexpected(error(text));
}

bool ignored_key(uint32_t k) {
  static constexpr std::string_view kIgnored[] = {"BTM", "CTM", "MTM", "FLG", "MOD", "UID", "GID",
                                                  "INO", "SH2", "IDX", "IDZ", "SIZ", "DUZ"};
  for (std::string_view name : kIgnored)
    if (aa::key(name) == k) return true;
  return false;
}

}  // namespace

IoError error(std::string text) {
  return IoError::custom(IoErrorKind::Other, std::move(text));
}

ScopedReadyOverride::ScopedReadyOverride(bool answer) {
  std::lock_guard lock(override_mutex);
  previous_ = ready_override;
  ready_override = answer;
}

ScopedReadyOverride::~ScopedReadyOverride() {
  std::lock_guard lock(override_mutex);
  ready_override = previous_;
}

bool ready() {
  {
    std::lock_guard lock(override_mutex);
    if (ready_override) return *ready_override;
  }
  auto stats = platform::memory_stats();
  if (!stats || stats->physical < kMinPhysical) return false;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page < 1) return false;
  const uint64_t ps = static_cast<uint64_t>(page);
  uint64_t pages =
      saturating_add(saturating_add(stats->free / ps, (stats->inactive / ps) / 2), stats->purgeable / ps);
  return saturating_mul(pages, ps) >= kMinAvailable;
}

IoResult<Bytes> payload_header(uint64_t payload_size) {
  aa::Header header;
  if (!header.append_uint(aa::key("TYP"), kPayloadType) ||
      !header.append_string(aa::key("PAT"), kPayloadPath) ||
      !header.append_blob(aa::key("DAT"), payload_size))
    return fail("AppleArchive-Header ungültig");
  std::span<const uint8_t> encoded = header.encoded();
  if (encoded.data() == nullptr || encoded.size() < aa::kHeaderPrefixSize ||
      encoded.size() > aa::kMaxHeaderSize)
    return fail("AppleArchive-Header-Größe ungültig");
  return Bytes(encoded.begin(), encoded.end());
}

IoResult<Bytes> encode(std::span<const uint8_t> payload) {
  const Bytes encoded = TRY(payload_header(payload.size()));
  Bytes raw;
  try {
    raw.reserve(encoded.size() + payload.size());
    platform::prefer_huge_pages(raw.data(), raw.capacity());
  } catch (const std::bad_alloc& e) {
    return std::unexpected(error(e.what()));
  }
  raw.insert(raw.end(), encoded.begin(), encoded.end());
  raw.insert(raw.end(), payload.begin(), payload.end());
  return convert(std::move(raw), "lzfse");
}

namespace {

// The payload inside the raw single-entry archive, checked against its expected size and digest.
IoResult<std::span<const uint8_t>> checked_payload(std::span<const uint8_t> raw, uint64_t expected_size,
                                                   std::string_view expected_sha256) {
  if (raw.size() < aa::kHeaderPrefixSize || !aa::has_magic(raw)) return fail("Ungültiges RAM-Teilarchiv");
  const size_t h = size_t{raw[4]} | size_t{raw[5]} << 8;
  if (h < aa::kHeaderPrefixSize || h > raw.size()) return fail("RAM-Teilarchiv-Größe stimmt nicht");
  auto parsed = aa::Header::parse(raw.first(h));
  if (!parsed) return fail("RAM-Teilarchiv-Header ungültig");
  const aa::Header& header = *parsed;
  const uint64_t p = header.payload_size();
  if (p > expected_size + kPayloadSlack || raw.size() - h != p)
    return fail("RAM-Teilarchiv-Nutzdaten ungültig");
  if (header.field_count() == 0) return fail("Teilarchiv ohne Datenblock");

  std::optional<uint64_t> type;
  std::optional<std::string> path;
  std::optional<aa::BlobRef> data;
  for (size_t i = 0; i < header.field_count(); ++i) {
    const uint32_t k = header.key(i);
    if (k == aa::key("TYP")) {
      auto v = header.get_uint(i);
      if (type || !v) return fail("Doppelter oder ungültiger Typ");
      type = *v;
    } else if (k == aa::key("PAT")) {
      // The name must fit "payload" and its terminating zero; anything longer is no valid part path.
      auto v = header.get_string(i);
      if (path || !v || v->size() > kPayloadPath.size()) return fail("Ungültiger Teilarchiv-Pfad");
      path = std::move(*v);
    } else if (k == aa::key("DAT")) {
      auto v = header.get_blob(i);
      if (!v) return fail("Ungültige Nutzdaten");
      if (data) return fail("Doppelter Datenblock");
      data = *v;
    } else if (k == aa::key("XAT") || k == aa::key("ACL")) {
      auto v = header.get_blob(i);
      if (!v) return fail("Ungültige Nutzdaten");
      if (v->size > kMaxMetadataBlob) return fail("Teilarchiv-Metadaten zu groß");
    } else if (!ignored_key(k)) {
      return fail("Unerwartetes Teilarchiv-Feld");
    }
  }
  if (!data) return fail("Teilarchiv ohne Datenblock");
  uint64_t end = 0;
  if (type != kPayloadType || path != kPayloadPath || data->size != expected_size ||
      __builtin_add_overflow(data->offset, data->size, &end) || end > p)
    return fail("Teilarchiv enthält nicht genau die erwarteten Nutzdaten");
  std::span<const uint8_t> payload = raw.subspan(h + data->offset, data->size);
  Sha256 sha;
  sha.update(payload.data(), payload.size());
  if (sha.finish_hex() != expected_sha256) return fail("Entpackte Prüfsumme stimmt nicht");
  return payload;
}

}  // namespace

IoResult<Bytes> decode(Bytes part, uint64_t expected_size, std::string_view expected_sha256) {
  return decode_into(std::make_shared<const Bytes>(std::move(part)), expected_size, expected_sha256, {});
}

IoResult<Bytes> decode_into(std::shared_ptr<const Bytes> part, uint64_t expected_size,
                            std::string_view expected_sha256, Bytes room) {
  if (!platform::pbze::has_magic(*part)) return fail("Teilarchive müssen native LZFSE-Archive sein");
  if (expected_size > kMaxPayload) return fail("RAM-Teilarchiv zu groß");
  Bytes raw = TRY(convert_shared(std::move(part), "raw", std::move(room)));
  const std::span<const uint8_t> payload = TRY(checked_payload(raw, expected_size, expected_sha256));
  // Moved to the front of the decoded bytes: no second buffer of the part's size.
  const size_t at = static_cast<size_t>(payload.data() - raw.data());
  std::memmove(raw.data(), raw.data() + at, payload.size());
  raw.resize(payload.size());
  return raw;
}

IoResult<Bytes> payload_from_raw(std::span<const uint8_t> raw, uint64_t expected_size,
                                 std::string_view expected_sha256) {
  const std::span<const uint8_t> payload = TRY(checked_payload(raw, expected_size, expected_sha256));
  Bytes out;
  out.reserve(payload.size());
  platform::prefer_huge_pages(out.data(), out.capacity());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

IoResult<Bytes> convert(Bytes input, std::string_view algorithm) {
  return convert_shared(std::make_shared<const Bytes>(std::move(input)), algorithm);
}

IoResult<Bytes> convert_shared(std::shared_ptr<const Bytes> input, std::string_view algorithm, Bytes room) {
  ChildStream::Options options;
  options.shared_input = std::move(input);
  options.stderr_keep = kMaxErr;
  options.timeout = kTimeLimit;
  const Command command(platform::tool_path(platform::Tool::Aa),
                        {"convert", "-a", std::string(algorithm), "-b", "1m", "-t", "2"});
  ChildStream child = TRY(ChildStream::start(command, std::move(options)));

  // Address space for the largest answer up front: pages are only touched as output arrives, and the
  // buffer never moves while it grows.
  Bytes output = std::move(room);
  output.clear();
  if (output.capacity() < kMaxOutput + 1) {
    Bytes().swap(output);
    try {
      output.reserve(kMaxOutput + 1);
      platform::prefer_huge_pages(output.data(), output.capacity());
    } catch (const std::bad_alloc& e) {
      return std::unexpected(error(e.what()));
    }
  }
  auto tool_error = [](IoError e) {
    return e.kind == IoErrorKind::TimedOut ? error("AppleArchive-Zeitlimit überschritten") : e;
  };
  // Read straight into the output's room; one byte of room beyond the limit tells an excess.
  for (;;) {
    const size_t at = output.size();
    const size_t room = static_cast<size_t>(std::min<uint64_t>(kReadChunk, kMaxOutput + 1 - at));
    output.resize(at + room);
    auto n = child.read({reinterpret_cast<char*>(output.data() + at), room});
    output.resize(at + (n ? *n : 0));
    if (!n) return std::unexpected(tool_error(n.error()));
    if (*n == 0) break;
    if (output.size() > kMaxOutput) return fail("AppleArchive-Ausgabe überschreitet RAM-Grenze");
  }
  auto ended = child.finish();
  if (!ended) return std::unexpected(tool_error(ended.error()));
  if (!ended->status.success() || !ended->stderr_bytes.empty())
    return std::unexpected(error(fmt::format("AppleArchive ({}): {}", ended->status.to_string(),
                                             text::lossy_utf8(ended->stderr_bytes))));
  return output;
}

}  // namespace tessary::ram_parts
