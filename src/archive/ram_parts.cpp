#include "archive/ram_parts.h"

#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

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

// The compressed part as the tool's input: bytes in memory, or a reader that the tool's input thread
// reads as the tool takes them.
struct Input {
  std::shared_ptr<const Bytes> bytes;
  std::shared_ptr<Reader> reader;
};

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

// The header rules of the raw single-entry archive whose first bytes are head (at least its header) and
// whose length is total: where the payload lies, or the first rule it breaks.
IoResult<aa::BlobRef> payload_place(std::span<const uint8_t> head, uint64_t total, uint64_t expected_size) {
  if (total < aa::kHeaderPrefixSize || head.size() < aa::kHeaderPrefixSize || !aa::has_magic(head))
    return fail("Ungültiges RAM-Teilarchiv");
  const size_t h = size_t{head[4]} | size_t{head[5]} << 8;
  if (h < aa::kHeaderPrefixSize || h > total) return fail("RAM-Teilarchiv-Größe stimmt nicht");
  auto parsed = aa::Header::parse(head.first(h));
  if (!parsed) return fail("RAM-Teilarchiv-Header ungültig");
  const aa::Header& header = *parsed;
  const uint64_t p = header.payload_size();
  if (p > expected_size + kPayloadSlack || total - h != p) return fail("RAM-Teilarchiv-Nutzdaten ungültig");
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
  return aa::BlobRef{.size = data->size, .offset = h + data->offset};  // from the start of the archive
}

// The payload inside the raw single-entry archive, checked against its expected size and digest.
IoResult<std::span<const uint8_t>> checked_payload(std::span<const uint8_t> raw, uint64_t expected_size,
                                                   std::string_view expected_sha256) {
  const aa::BlobRef at =
      TRY(payload_place(raw.first(std::min(raw.size(), aa::kMaxHeaderSize)), raw.size(), expected_size));
  std::span<const uint8_t> payload =
      raw.subspan(static_cast<size_t>(at.offset), static_cast<size_t>(at.size));
  Sha256 sha;
  sha.update(payload.data(), payload.size());
  if (sha.finish_hex() != expected_sha256) return fail("Entpackte Prüfsumme stimmt nicht");
  return payload;
}

// SHA-256 of bytes that stay where they are until finish(), each update directly after the one before,
// hashed on a thread of its own behind the caller. The thread is woken when a megabyte or more waits, and
// at the end. Without a thread the caller hashes.
class HashBehind {
 public:
  HashBehind() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // The caller hashes.
    }
  }
  ~HashBehind() { (void)finish_hex(); }
  HashBehind(const HashBehind&) = delete;
  HashBehind& operator=(const HashBehind&) = delete;

  void update(const uint8_t* data, size_t n) {
    if (!thread_.joinable()) {
      sha_.update(data, n);
      return;
    }
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (!begin_) begin_ = data;
      end_ = data + n;
      wake = waiting_ && size_t(end_ - begin_) >= kWakeBytes;
    }
    if (wake) more_.notify_one();
  }

  std::string finish_hex() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        closed_ = true;
      }
      more_.notify_one();
      thread_.join();
    }
    return sha_.finish_hex();
  }

 private:
  static constexpr size_t kWakeBytes = size_t{1} << 20;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      waiting_ = true;
      more_.wait(lock, [&] { return closed_ || (begin_ && size_t(end_ - begin_) >= kWakeBytes); });
      waiting_ = false;
      if (begin_ == end_ && closed_) return;
      const uint8_t* from = begin_;
      const uint8_t* to = end_;
      begin_ = to;
      lock.unlock();
      sha_.update(from, size_t(to - from));
      lock.lock();
    }
  }

  Sha256 sha_;  // the thread's until it is joined
  std::mutex mutex_;
  std::condition_variable more_;
  const uint8_t* begin_ = nullptr;  // bytes not hashed yet: [begin_, end_)
  const uint8_t* end_ = nullptr;
  bool waiting_ = false;
  bool closed_ = false;
  std::thread thread_;
};

// The checks of checked_payload over the raw archive as it streams past: its header is kept, the
// payload hashed where the header places it, the length counted. The verdict comes at the end. With
// bytes_stay, the bytes taken stay in place until the verdict, one piece directly after the other, and
// are hashed on a thread of their own.
class StreamedPayload {
 public:
  explicit StreamedPayload(uint64_t expected_size, bool bytes_stay = false) : expected_size_(expected_size) {
    if (bytes_stay) behind_.emplace();
  }

  void take(std::span<const uint8_t> bytes) {
    while (!bytes.empty() && head_.size() < head_goal()) {
      const size_t n = std::min(bytes.size(), head_goal() - head_.size());
      head_.insert(head_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      total_ += n;
      if (head_.size() == head_goal() && head_.size() >= aa::kHeaderPrefixSize) place();
    }
    if (bytes.empty()) return;
    if (place_) {
      const uint64_t lo = std::max(total_, place_->offset);
      const uint64_t hi = std::min(total_ + bytes.size(), place_->offset + place_->size);
      if (lo < hi) {
        if (behind_)
          behind_->update(bytes.data() + (lo - total_), static_cast<size_t>(hi - lo));
        else
          sha_.update(bytes.data() + (lo - total_), static_cast<size_t>(hi - lo));
        hashed_ += hi - lo;
      }
    }
    total_ += bytes.size();
  }

  // Where the payload lies in the archive, once every check passed.
  [[nodiscard]] IoResult<aa::BlobRef> verdict(std::string_view expected_sha256) {
    const std::string digest = behind_ ? behind_->finish_hex() : sha_.finish_hex();
    const aa::BlobRef at = TRY(payload_place(head_, total_, expected_size_));
    // The header that placed the hashing is the one just checked, so the whole payload went past.
    if (!place_ || place_->offset != at.offset || hashed_ != at.size || digest != expected_sha256)
      return fail("Entpackte Prüfsumme stimmt nicht");
    return at;
  }

 private:
  // The header: its first six bytes, then as many as they name.
  [[nodiscard]] size_t head_goal() const {
    if (head_.size() < aa::kHeaderPrefixSize) return aa::kHeaderPrefixSize;
    return std::max(aa::kHeaderPrefixSize, size_t{head_[4]} | size_t{head_[5]} << 8);
  }

  void place() {
    auto parsed = aa::Header::parse(head_);
    if (!parsed) return;
    for (size_t i = 0; i < parsed->field_count(); ++i) {
      if (parsed->key(i) != aa::key("DAT")) continue;
      if (auto blob = parsed->get_blob(i))
        place_ = aa::BlobRef{.size = blob->size, .offset = head_.size() + blob->offset};
      return;
    }
  }

  const uint64_t expected_size_;
  std::vector<uint8_t> head_;
  std::optional<aa::BlobRef> place_;  // where the payload lies, from the start of the archive
  uint64_t total_ = 0;
  uint64_t hashed_ = 0;
  Sha256 sha_;
  std::optional<HashBehind> behind_;
};

// Runs "aa convert" over input. where(n) gives room for up to n bytes of the tool's output, took(n) says
// how many arrived there; at most one byte more than the limit is read, which tells an excess.
template <typename Where, typename Took>
IoStatus pump(Input input, std::string_view algorithm, Where&& where, Took&& took) {
  ChildStream::Options options;
  options.shared_input = std::move(input.bytes);
  options.reader_input = std::move(input.reader);
  options.stderr_keep = kMaxErr;
  options.timeout = kTimeLimit;
  const Command command(platform::tool_path(platform::Tool::Aa),
                        {"convert", "-a", std::string(algorithm), "-b", "1m", "-t", "2"});
  ChildStream child = TRY(ChildStream::start(command, std::move(options)));
  auto tool_error = [](IoError e) {
    return e.kind == IoErrorKind::TimedOut ? error("AppleArchive-Zeitlimit überschritten") : e;
  };
  for (uint64_t total = 0;;) {
    const size_t room = static_cast<size_t>(std::min<uint64_t>(kReadChunk, kMaxOutput + 1 - total));
    std::span<uint8_t> into = where(room);
    auto n = child.read({reinterpret_cast<char*>(into.data()), into.size()});
    if (!n) return std::unexpected(tool_error(n.error()));
    if (*n == 0) break;
    total += *n;
    took(into.first(*n));
    if (total > kMaxOutput) return fail("AppleArchive-Ausgabe überschreitet RAM-Grenze");
  }
  auto ended = child.finish();
  if (!ended) return std::unexpected(tool_error(ended.error()));
  if (!ended->status.success() || !ended->stderr_bytes.empty())
    return std::unexpected(error(fmt::format("AppleArchive ({}): {}", ended->status.to_string(),
                                             text::lossy_utf8(ended->stderr_bytes))));
  return {};
}

// The tool's output into output (its room reused when large enough); arrived sees each piece where it
// stays. On failure output holds what arrived.
IoStatus fill(Input input, std::string_view algorithm, Bytes& output,
              const std::function<void(std::span<const uint8_t>)>& arrived) {
  // Address space for the largest answer up front: pages are only touched as output arrives, and the
  // buffer never moves while it grows.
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
  // Read straight into the output's room.
  size_t at = 0;
  TRY_VOID(pump(
      std::move(input), algorithm,
      [&](size_t n) {
        at = output.size();
        output.resize(at + n);
        return std::span<uint8_t>(output).subspan(at);
      },
      [&](std::span<const uint8_t> got) {
        arrived(got);
        output.resize(at + got.size());
      }));
  output.resize(at);  // the room of the read that found the end
  return {};
}

}  // namespace

IoResult<Bytes> decode(Bytes part, uint64_t expected_size, std::string_view expected_sha256) {
  return decode_into(std::make_shared<const Bytes>(std::move(part)), expected_size, expected_sha256, {});
}

namespace {

// The payload of the part that input carries, checked while the tool's output arrives, not in a pass of
// its own afterwards.
IoResult<Bytes> decode_impl(Input input, uint64_t expected_size, std::string_view expected_sha256,
                            Bytes room) {
  if (expected_size > kMaxPayload) return fail("RAM-Teilarchiv zu groß");
  Bytes raw = std::move(room);
  // The output's room never moves while it fills: its payload is hashed in place, behind the tool's
  // output. Declared after raw, so that its thread is done with the bytes before they go.
  StreamedPayload checked(expected_size, true);
  TRY_VOID(fill(std::move(input), "raw", raw, [&](std::span<const uint8_t> got) { checked.take(got); }));
  const aa::BlobRef at = TRY(checked.verdict(expected_sha256));
  // Moved to the front of the decoded bytes: no second buffer of the part's size.
  std::memmove(raw.data(), raw.data() + at.offset, static_cast<size_t>(at.size));
  raw.resize(static_cast<size_t>(at.size));
  return raw;
}

IoStatus check_impl(Input input, uint64_t expected_size, std::string_view expected_sha256) {
  if (expected_size > kMaxPayload) return fail("RAM-Teilarchiv zu groß");
  StreamedPayload payload(expected_size);
  std::vector<uint8_t> buf(kReadChunk);
  TRY_VOID(pump(
      std::move(input), "raw", [&](size_t n) { return std::span<uint8_t>(buf).first(n); },
      [&](std::span<const uint8_t> got) { payload.take(got); }));
  TRY(payload.verdict(expected_sha256));
  return {};
}

}  // namespace

IoResult<Bytes> decode_into(std::shared_ptr<const Bytes> part, uint64_t expected_size,
                            std::string_view expected_sha256, Bytes room) {
  if (!platform::pbze::has_magic(*part)) return fail("Teilarchive müssen native LZFSE-Archive sein");
  return decode_impl({std::move(part), nullptr}, expected_size, expected_sha256, std::move(room));
}

IoResult<Bytes> decode_streamed(std::shared_ptr<Reader> part, uint64_t expected_size,
                                std::string_view expected_sha256, Bytes room) {
  return decode_impl({nullptr, std::move(part)}, expected_size, expected_sha256, std::move(room));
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
  Bytes output = std::move(room);
  TRY_VOID(fill({std::move(input), nullptr}, algorithm, output, [](std::span<const uint8_t>) {}));
  return output;
}

IoStatus check_raw(std::span<const uint8_t> raw, size_t piece, uint64_t expected_size,
                   std::string_view expected_sha256) {
  StreamedPayload payload(expected_size);
  for (size_t at = 0; at < raw.size(); at += piece)
    payload.take(raw.subspan(at, std::min(piece, raw.size() - at)));
  TRY(payload.verdict(expected_sha256));
  return {};
}

IoStatus check(std::shared_ptr<const Bytes> part, uint64_t expected_size, std::string_view expected_sha256) {
  if (!platform::pbze::has_magic(*part)) return fail("Teilarchive müssen native LZFSE-Archive sein");
  return check_impl({std::move(part), nullptr}, expected_size, expected_sha256);
}

IoStatus check_streamed(std::shared_ptr<Reader> part, uint64_t expected_size,
                        std::string_view expected_sha256) {
  return check_impl({nullptr, std::move(part)}, expected_size, expected_sha256);
}

}  // namespace tessary::ram_parts
