#include "archive/ram_parts.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "common/saturating.h"
#include "common/sha256.h"
#include "common/text.h"
#include "platform/aa_header.h"
#include "platform/fd.h"
#include "platform/memory.h"
#include "platform/tool_path.h"
#include "services/cancel.h"
#include "services/clock.h"
#include "services/process.h"

extern char** environ;

namespace tessary::ram_parts {

namespace {

namespace aa = platform::aa;

constexpr uint64_t kPayloadType = 70;  // "F", a regular file
constexpr std::string_view kPayloadPath = "payload";
constexpr size_t kReadChunk = size_t{1} << 20;
constexpr size_t kErrChunk = 4096;
constexpr size_t kMaxErr = 64 * 1024;
constexpr auto kTimeLimit = std::chrono::seconds(600);
constexpr int kPollMs = 100;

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

using platform::make_pipe;

// Starts the tool with the three pipe ends as its standard streams, in our process group and with our
// environment; SIGPIPE back at its default and no signal blocked in the child.
IoResult<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int in, int out,
                      int err) {
  auto pid = spawn_child(Command(program, args), in, out, err, ProcessGroup::Inherit);
  if (!pid) return std::unexpected(IoError::from_errno(pid.error()));
  return *pid;
}

void write_all(int fd, const Bytes& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the tool closed its input (EPIPE) or the pipe failed: nothing more to give
    }
    done += static_cast<size_t>(n);
  }
}

// Keeps the first 64 KiB of the stream and drains the rest.
std::string collect(int fd) {
  std::string kept;
  char buf[kErrChunk];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t room = kMaxErr - std::min(kMaxErr, kept.size());
    kept.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  return kept;
}

IoResult<int> wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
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
  if (raw.size() <= 5 || std::memcmp(raw.data(), "AA01", 4) != 0) return fail("Ungültiges RAM-Teilarchiv");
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
  if (part.size() < 4 || std::memcmp(part.data(), "pbze", 4) != 0)
    return fail("Teilarchive müssen native LZFSE-Archive sein");
  if (expected_size > kMaxPayload) return fail("RAM-Teilarchiv zu groß");
  Bytes raw = TRY(convert(std::move(part), "raw"));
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

IoResult<Bytes> convert_shared(std::shared_ptr<const Bytes> input, std::string_view algorithm) {
  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  platform::widen_pipe(in->write.get());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  platform::widen_pipe(out->write.get());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  if (!in->write) return fail("AppleArchive stdin fehlt");
  if (!out->read) return fail("AppleArchive stdout fehlt");
  if (!err->read) return fail("AppleArchive stderr fehlt");

  const std::vector<std::string> args = {"convert", "-a", std::string(algorithm), "-b", "1m", "-t", "2"};
  auto pid = spawn(platform::tool_path(platform::Tool::Aa), args, in->read.get(), out->write.get(),
                   err->write.get());
  if (!pid) return std::unexpected(pid.error());
  in->read.reset();
  out->write.reset();
  err->write.reset();

  std::thread writer;
  std::thread collector;
  auto err_text = std::make_shared<std::string>();
  try {
    writer = std::thread([fd = std::move(in->write), data = std::move(input)]() mutable {
      // A tool that stops reading gives EPIPE here, never a signal that ends the program.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      write_all(fd.get(), *data);
      fd.reset();
      data.reset();
    });
    collector = std::thread([fd = std::move(err->read), err_text]() mutable {
      *err_text = collect(fd.get());
      fd.reset();
    });
  } catch (const std::system_error& e) {
    // Without its helpers the tool cannot be fed or drained: stop it and report.
    ::kill(*pid, SIGKILL);
    (void)wait_child(*pid);
    if (writer.joinable()) writer.join();
    return std::unexpected(error(fmt::format("AppleArchive-Hilfsthread nicht gestartet: {}", e.what())));
  }

  // Address space for the largest answer up front: pages are only touched as output arrives, and the
  // buffer never moves while it grows.
  Bytes output;
  std::optional<std::string> loop_error;
  try {
    output.reserve(kMaxOutput);
    platform::prefer_huge_pages(output.data(), output.capacity());
  } catch (const std::bad_alloc& e) {
    loop_error = e.what();
  }
  std::vector<uint8_t> buf(kReadChunk);
  const clock::Instant start = clock::now();
  const int fd = out->read.get();
  while (!loop_error) {
    if (any_cancelled()) {
      loop_error = kBackupAbgebrochen;
      break;
    }
    if (clock::now() - start > kTimeLimit) {
      loop_error = "AppleArchive-Zeitlimit überschritten";
      break;
    }
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, kPollMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      loop_error = IoError::last().text;
      break;
    }
    // A hang-up (or error) without data counts as ready too: the read then sees the end or the error,
    // so the loop never spins on a closed pipe.
    if (r == 0) continue;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      loop_error = IoError::last().text;
      break;
    }
    if (n == 0) break;
    if (output.size() + static_cast<size_t>(n) > kMaxOutput) {
      loop_error = "AppleArchive-Ausgabe überschreitet RAM-Grenze";
      break;
    }
    output.insert(output.end(), buf.begin(), buf.begin() + n);
  }
  if (loop_error) ::kill(*pid, SIGKILL);
  out->read.reset();

  auto status = wait_child(*pid);
  // waitpid fails only for a child that is already gone (reaped elsewhere), whose pipe ends are closed:
  // the helpers then see EPIPE and the end, so they are joined in every case.
  writer.join();
  collector.join();
  if (!status) return std::unexpected(status.error());

  if (loop_error) return std::unexpected(error(*loop_error));
  ExitStatus exit = ExitStatus::from_wait_status(*status);
  if (!exit.success() || !err_text->empty())
    return std::unexpected(
        error(fmt::format("AppleArchive ({}): {}", exit.to_string(), text::lossy_utf8(*err_text))));
  return output;
}

}  // namespace tessary::ram_parts
