#include "archive/segmented_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "archive/apple_archive.h"
#include "archive/archive_digest.h"
#include "common/fd_io.h"
#include "common/sha256.h"
#include "platform/fd.h"
#include "platform/memory.h"
#include "platform/pbze.h"
#include "platform/temp_dir.h"
#include "services/cancel.h"
#include "services/durable.h"
#include "services/entry_access.h"
#include "services/private_dir.h"
#include "services/throttle.h"
#include "services/work_progress.h"

namespace tessary::segmented {

namespace {

constexpr uint64_t kMaxRamCompressed = uint64_t{144} << 20;
constexpr uint64_t kTempSpaceNeed = uint64_t{5} << 30;
constexpr uint64_t kMaxEntryMetadata = uint64_t{64} << 10;
constexpr const char* kPayloadName = "payload";

IoResult<platform::UniqueFd> open_file(const std::string& path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return platform::UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

// Copies part's compressed bytes from the container (read at their offset) to sink, paced by the
// container's throttle; their SHA-256 in lower-case hex.
IoResult<std::string> copy_compressed(int container, const std::string& container_path, const Part& part,
                                      const std::function<IoStatus(std::span<const char>)>& sink) {
  return copy_paced(container, part.compressed, throttle::limiter_for(container_path), sink, part.offset);
}

IoStatus check_compressed(const std::string& digest, const Part& part) {
  if (digest != part.compressed_sha256)
    return fail("Teilarchiv beschädigt: komprimierte Prüfsumme stimmt nicht");
  return {};
}

// A part holds exactly one regular file "payload" of the part's raw size, without hard-link cluster and
// with small metadata blobs.
bool is_single_payload(const apple_archive::ArchiveIndex& listing, const Part& part) {
  if (listing.size() != 1) return false;
  const auto& [path, entry] = *listing.begin();
  return path == kPayloadName && entry.typ == "F" && entry.dat == part.raw && !entry.hlc &&
         entry.xat <= kMaxEntryMetadata && entry.acl <= kMaxEntryMetadata;
}

IoResult<bool> starts_with_pbze(const std::string& path) {
  auto fd = TRY(open_file(path, O_RDONLY));
  char magic[4];
  if (auto r = files::read_exact(fd.get(), magic); !r) {
    if (r.error().kind == IoErrorKind::UnexpectedEof) return false;
    return std::unexpected(r.error());
  }
  return platform::pbze::has_magic({reinterpret_cast<const uint8_t*>(magic), sizeof magic});
}

}  // namespace

IoResult<std::string> decode_part(int container, const std::string& container_path, const Part& part,
                                  const std::string& work_dir) {
  TRY_VOID(cancelled());
  const std::string compressed_path = work_dir + "/part.aar";
  {
    auto out = TRY(open_file(compressed_path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    std::string digest =
        TRY(copy_compressed(container, container_path, part,
                            [&](std::span<const char> bytes) { return files::write_all(out.get(), bytes); }));
    if (::close(out.release()) != 0) return std::unexpected(IoError::last());
    TRY_VOID(check_compressed(digest, part));
  }
  if (!TRY(starts_with_pbze(compressed_path))) return fail("Teilarchive müssen native LZFSE-Archive sein");

  auto listing = apple_archive::inspect(compressed_path);
  if (!listing) return fail(std::move(listing).error());
  if (!is_single_payload(*listing, part)) return fail("Ungültiger Inhalt eines Teilarchivs");

  const std::string decoded = work_dir + "/decoded";
  if (::mkdir(decoded.c_str(), 0777) != 0) return std::unexpected(IoError::last());
  if (auto r = apple_archive::extract(compressed_path, decoded, kPayloadName); !r)
    return fail(std::move(r).error());
  if (::unlink(compressed_path.c_str()) != 0) return std::unexpected(IoError::last());

  const std::string payload = decoded + "/" + kPayloadName;
  struct stat st {};
  if (::lstat(payload.c_str(), &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode)) return fail("Ungültiger Inhalt eines Teilarchivs");
  const char* kMismatch = "Teilarchiv beschädigt: entpackte Prüfsumme stimmt nicht";
  if (static_cast<uint64_t>(st.st_size) != part.raw) return fail(kMismatch);
  auto digest = hash_file(payload);
  if (!digest) return fail(std::move(digest).error());
  if (*digest != part.raw_sha256) return fail(kMismatch);
  return payload;
}

namespace {

// The checked compressed bytes of a part of the memory road, in room (its memory used again when it is
// large enough). stop, when given, ends the copy early with an error.
IoResult<ram_parts::Bytes> read_compressed(int container, const std::string& container_path, const Part& part,
                                           ram_parts::Bytes room = {},
                                           const std::atomic<bool>* stop = nullptr) {
  TRY_VOID(cancelled());
  if (part.raw > ram_parts::kMaxPayload || part.compressed > kMaxRamCompressed)
    return fail("RAM-Teilarchiv zu groß");
  ram_parts::Bytes bytes = std::move(room);
  bytes.clear();
  if (bytes.capacity() < part.compressed) {
    ram_parts::Bytes().swap(bytes);
    try {
      bytes.reserve(static_cast<size_t>(part.compressed));
      platform::prefer_huge_pages(bytes.data(), bytes.capacity());
    } catch (const std::bad_alloc& e) {
      return fail(e.what());
    }
  }
  // Read straight into the bytes' room; the resize only touches memory the read is about to fill.
  bytes.resize(static_cast<size_t>(part.compressed));
  std::span<char> into(reinterpret_cast<char*>(bytes.data()), bytes.size());
  auto halted = [stop]() -> IoStatus {
    if (stop && stop->load()) return fail("Vorauslesen beendet");
    return {};
  };
  TRY_VOID(check_compressed(
      TRY(read_paced(container, into, throttle::limiter_for(container_path), part.offset, halted)), part));
  return bytes;
}

// The compressed bytes of a part read straight out of the container as the archive tool takes them, each
// piece after a cancellation check and hashed on the way. Its verdict, once the tool let go of it, is
// what a copy into memory would have said first: a failed read, then the compressed digest (the rest is
// read for it when the tool stopped early). For containers without a throttle.
class PartSource final : public tessary::Reader {
 public:
  PartSource(int container, const Part& part, const std::atomic<bool>* stop)
      : fd_(container), part_(part), stop_(stop) {}

  // The first four bytes (fewer in a shorter part), read ahead for the magic check and given out first.
  IoResult<std::string> head() {
    prefix_.resize(static_cast<size_t>(std::min<uint64_t>(4, part_.compressed)));
    if (!next(prefix_)) return std::unexpected(*error_);
    return prefix_;
  }

  IoResult<size_t> read(std::span<char> buf) override {
    if (at_ < prefix_.size()) {
      const size_t n = std::min(buf.size(), prefix_.size() - at_);
      std::memcpy(buf.data(), prefix_.data() + at_, n);
      at_ += n;
      return n;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>({buf.size(), kPiece, part_.compressed - done_}));
    if (n == 0 || error_) return 0;
    return next(buf.first(n)) ? n : 0;
  }

  [[nodiscard]] IoStatus verdict() {
    std::vector<char> rest(kPiece);
    while (!error_ && done_ < part_.compressed)
      (void)next(std::span<char>(rest).first(
          static_cast<size_t>(std::min<uint64_t>(kPiece, part_.compressed - done_))));
    if (error_) return std::unexpected(*error_);
    return check_compressed(sha_.finish_hex(), part_);
  }

 private:
  static constexpr uint64_t kPiece = uint64_t{1} << 20;

  // The next piece into buf, hashed; false with error_ set when it could not be read.
  bool next(std::span<char> buf) {
    const CarriedCancel::Scope scope(carried_);
    IoStatus r = cancelled();
    if (r && stop_ && stop_->load()) r = fail("Vorauslesen beendet");
    if (r) r = files::read_exact(fd_, buf, part_.offset + done_);
    if (!r) {
      error_ = r.error();
      return false;
    }
    sha_.update(buf.data(), buf.size());
    done_ += buf.size();
    return true;
  }

  const int fd_;
  const Part part_;
  const std::atomic<bool>* stop_;
  const CarriedCancel carried_;  // the creating thread's cancellation state; read on the tool's input pump
  std::string prefix_;
  size_t at_ = 0;
  uint64_t done_ = 0;
  Sha256 sha_;
  std::optional<IoError> error_;
};

// The part's compressed bytes go straight from the container to the tool when no throttle paces them.
bool streams(const std::string& container_path) {
  return !throttle::limiter_for(container_path).has_value();
}

// decode_part_ram or check_part_ram with the compressed bytes streamed: run(source) decodes or checks.
template <typename Run>
auto through_source(int container, const Part& part, const std::atomic<bool>* stop, Run&& run)
    -> decltype(run(std::shared_ptr<PartSource>())) {
  TRY_VOID(cancelled());
  if (part.raw > ram_parts::kMaxPayload || part.compressed > kMaxRamCompressed)
    return fail("RAM-Teilarchiv zu groß");
  auto source = std::make_shared<PartSource>(container, part, stop);
  auto head = source->head();
  if (!head || !platform::pbze::has_magic({reinterpret_cast<const uint8_t*>(head->data()), head->size()})) {
    TRY_VOID(source->verdict());
    return fail("Teilarchive müssen native LZFSE-Archive sein");
  }
  auto result = run(source);
  TRY_VOID(source->verdict());
  return result;
}

IoResult<ram_parts::Bytes> decode_streamed(int container, const Part& part, ram_parts::Bytes room,
                                           const std::atomic<bool>* stop) {
  return through_source(container, part, stop, [&](std::shared_ptr<PartSource> source) {
    return ram_parts::decode_streamed(std::move(source), part.raw, part.raw_sha256, std::move(room));
  });
}

}  // namespace

IoResult<ram_parts::Bytes> decode_part_ram(int container, const std::string& container_path,
                                           const Part& part) {
  if (streams(container_path)) return decode_streamed(container, part, {}, nullptr);
  auto bytes = TRY(read_compressed(container, container_path, part));
  return ram_parts::decode(std::move(bytes), part.raw, part.raw_sha256);
}

IoStatus check_part_ram(int container, const std::string& container_path, const Part& part) {
  if (streams(container_path))
    return through_source(container, part, nullptr, [&](std::shared_ptr<PartSource> source) {
      return ram_parts::check_streamed(std::move(source), part.raw, part.raw_sha256);
    });
  auto bytes = TRY(read_compressed(container, container_path, part));
  return ram_parts::check(std::make_shared<const ram_parts::Bytes>(std::move(bytes)), part.raw,
                          part.raw_sha256);
}

// Parts of the memory road decoded ahead of the reader on three threads, claimed in index order. A part
// decoding holds an output buffer (and, when a throttle paces the container, its compressed bytes; else
// they go from the container to the tool as it takes them), a decoded part its output buffer until the
// reader hands it back; buffers handed back are kept for the next parts (their pages are already there).
// Everything held, the part being handed out included, counts against kBudget: an output buffer as
// ram_parts::kMaxOutput, compressed bytes as their capacity. A part is claimed only when its buffers fit,
// kept buffers dropped first, so the reader never holds more than 448 MiB: the part handed out and two
// decodes (3 x 128.25 MiB), or with a throttle, for random data (compressed about raw), the part handed out
// and one decode. The third thread decodes only while the reader holds no part (at the start, and while
// it waits), when three decodes fit. A part that would take the disk road pauses the claims until the
// reader has passed it.
// All state is under mutex_.
class Reader::Ahead {
 public:
  static constexpr uint64_t kBudget = uint64_t{448} << 20;
  static constexpr size_t kThreads = 3;

  Ahead(int container, std::string path, const Index& index)
      : container_(container),
        path_(std::move(path)),
        index_(index),
        streamed_(streams(path_)),
        slots_(index.parts.size()) {}

  ~Ahead() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      abort_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  // Part i as decoded ahead; nothing when it is to be decoded now (no threads, claims paused at it,
  // halted) or its decode ahead failed. Starts the threads on the first call.
  std::optional<ram_parts::Bytes> take(size_t i) {
    std::unique_lock lock(mutex_);
    if (halted_) return std::nullopt;
    if (!started_) start(i);
    claim_ = std::max(claim_, i);
    changed_.notify_all();
    changed_.wait(lock, [&] { return slots_[i] || (claim_ == i && (paused_ || threads_.empty())); });
    if (!slots_[i]) return std::nullopt;
    IoResult<ram_parts::Bytes> got = std::move(*slots_[i]);
    slots_[i].reset();
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  // The output buffer of the part the reader is done with.
  void give_back(ram_parts::Bytes buffer) {
    ram_parts::Bytes dropped;
    {
      std::lock_guard lock(mutex_);
      if (spare_outputs_.size() < kThreads && claim_ < slots_.size()) {
        spare_outputs_.push_back(std::move(buffer));
      } else {
        held_ -= ram_parts::kMaxOutput;
        dropped = std::move(buffer);
      }
    }
    changed_.notify_all();
  }

  // Stops the claims and waits for the decodes in flight; everything held is dropped.
  void halt() {
    std::vector<ram_parts::Bytes> dropped;
    std::unique_lock lock(mutex_);
    halted_ = true;
    abort_ = true;
    changed_.wait(lock, [&] { return in_flight_ == 0; });
    abort_ = false;
    for (auto& slot : slots_) {
      if (slot && *slot) dropped.push_back(std::move(**slot));
      slot.reset();
    }
    for (auto* spares : {&spare_outputs_, &spare_compressed_})
      for (auto& b : *spares) dropped.push_back(std::move(b));
    spare_outputs_.clear();
    spare_compressed_.clear();
    held_ = 0;
  }

  // Claims go on from part from; holding says the reader holds a decoded part of its own meanwhile.
  void resume(size_t from, bool holding) {
    {
      std::lock_guard lock(mutex_);
      halted_ = false;
      paused_ = false;
      claim_ = from;
      if (holding) held_ += ram_parts::kMaxOutput;
    }
    changed_.notify_all();
  }

 private:
  struct Claim {
    size_t part = 0;
    ram_parts::Bytes compressed;
    ram_parts::Bytes output;
  };

  void start(size_t from) {
    started_ = true;
    claim_ = from;
    const CarriedCancel carried;
    try {
      for (size_t t = 0; t < kThreads; ++t)
        threads_.emplace_back([this, carried] {
          carried.adopt();
          run();
        });
    } catch (const std::system_error&) {
      // Fewer threads, or none: the parts not decoded ahead are decoded when they are due.
    }
  }

  // Under mutex_: the next part with its buffers when it may be claimed now.
  std::optional<Claim> try_claim() {
    if (stopping_ || halted_ || paused_ || claim_ >= slots_.size()) return std::nullopt;
    const Part& part = index_.parts[claim_];
    if (part.raw > ram_parts::kMaxPayload || !ram_parts::ready()) {
      paused_ = true;
      changed_.notify_all();
      return std::nullopt;
    }
    // A part over the limit fails before it allocates anything. Streamed compressed bytes take no room.
    const uint64_t compressed = streamed_ ? 0 : std::min(part.compressed, kMaxRamCompressed);
    uint64_t need = 0;
    if (spare_outputs_.empty()) need += ram_parts::kMaxOutput;
    const bool reuse = !spare_compressed_.empty() && spare_compressed_.back().capacity() >= compressed;
    if (!reuse) need += compressed;
    // Kept buffers that this claim does not use go first when room is short.
    std::vector<ram_parts::Bytes>* keep[] = {&spare_compressed_, &spare_outputs_};
    for (auto* spares : keep) {
      const size_t used = spares == &spare_outputs_ ? 1 : (reuse ? 1 : 0);
      while (held_ + need > kBudget && spares->size() > used) {
        held_ -= spares == &spare_outputs_ ? ram_parts::kMaxOutput : spares->front().capacity();
        dropping_.push_back(std::move(spares->front()));
        spares->erase(spares->begin());
      }
    }
    if (held_ + need > kBudget) return std::nullopt;
    held_ += need;
    Claim claim;
    claim.part = claim_++;
    if (!spare_outputs_.empty()) {
      claim.output = std::move(spare_outputs_.back());
      spare_outputs_.pop_back();
    }
    if (reuse) {
      claim.compressed = std::move(spare_compressed_.back());
      spare_compressed_.pop_back();
    }
    ++in_flight_;
    return claim;
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      std::optional<Claim> claim = try_claim();
      if (!claim && dropping_.empty()) {
        changed_.wait(lock);
        continue;
      }
      std::vector<ram_parts::Bytes> dropped = std::move(dropping_);
      dropping_.clear();
      lock.unlock();
      dropped.clear();
      if (claim) decode(*claim);
      lock.lock();
    }
  }

  // Decodes the claimed part and files the outcome; takes and releases mutex_.
  void decode(Claim& claim) {
    const Part& part = index_.parts[claim.part];
    const uint64_t claimed_compressed = claim.compressed.capacity() > 0
                                            ? uint64_t{claim.compressed.capacity()}
                                        : streamed_ ? 0
                                                    : std::min(part.compressed, kMaxRamCompressed);
    std::shared_ptr<ram_parts::Bytes> compressed;
    IoResult<ram_parts::Bytes> result = [&]() -> IoResult<ram_parts::Bytes> {
      if (streamed_) return decode_streamed(container_, part, std::move(claim.output), &abort_);
      auto bytes = TRY(read_compressed(container_, path_, part, std::move(claim.compressed), &abort_));
      compressed = std::make_shared<ram_parts::Bytes>(std::move(bytes));
      return ram_parts::decode_into(compressed, part.raw, part.raw_sha256, std::move(claim.output));
    }();
    std::vector<ram_parts::Bytes> dropped;
    std::lock_guard lock(mutex_);
    --in_flight_;
    held_ -= claimed_compressed;
    // The tool has let go of the compressed bytes by now: kept for the next part.
    if (compressed && compressed.use_count() == 1 && spare_compressed_.size() < kThreads && !halted_) {
      held_ += compressed->capacity();
      spare_compressed_.push_back(std::move(*compressed));
    }
    const bool filed = !halted_ && !stopping_;
    if (!result || !filed) {
      held_ -= ram_parts::kMaxOutput;
      if (result) dropped.push_back(std::move(*result));
    }
    if (filed) slots_[claim.part] = std::move(result);
    changed_.notify_all();
  }

  const int container_;
  const std::string path_;
  const Index& index_;
  const bool streamed_;  // compressed bytes go from the container to the tool without a copy in memory

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
  std::vector<std::optional<IoResult<ram_parts::Bytes>>> slots_;  // by part: decoded ahead, not yet taken
  std::vector<ram_parts::Bytes> spare_outputs_;
  std::vector<ram_parts::Bytes> spare_compressed_;
  std::vector<ram_parts::Bytes> dropping_;  // freed outside the lock
  uint64_t held_ = 0;                       // bytes counted against kBudget
  size_t claim_ = 0;                        // the next part to claim
  size_t in_flight_ = 0;
  bool started_ = false;
  bool stopping_ = false;
  bool halted_ = false;
  bool paused_ = false;
  std::atomic<bool> abort_{false};  // ends copies in flight at a halt or the end
};

Reader::Reader(std::string path, Index index, platform::UniqueFd container)
    : path_(std::move(path)), index_(std::move(index)), container_(std::move(container)) {
  ahead_ = std::make_unique<Ahead>(container_.get(), path_, index_);
}

Reader::~Reader() = default;

IoResult<size_t> Reader::read(std::span<char> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    TRY_VOID(cancelled());
    if (auto* file = std::get_if<platform::UniqueFd>(&source_)) {
      ssize_t n;
      do {
        n = ::read(file->get(), buf.data(), buf.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return std::unexpected(IoError::last());
      if (n > 0) return static_cast<size_t>(n);
    } else if (auto* memory = std::get_if<Memory>(&source_)) {
      const size_t n = std::min(buf.size(), memory->bytes.size() - memory->position);
      if (n > 0) {
        std::memcpy(buf.data(), memory->bytes.data() + memory->position, n);
        memory->position += n;
        return n;
      }
      ahead_->give_back(std::move(memory->bytes));
    }
    source_ = std::monostate{};
    part_dir_.reset();
    if (next_ == index_.parts.size()) {
      ahead_->halt();  // lets go of the kept buffers
      return 0;
    }
    TRY_VOID(decode_next());
    ++next_;
    work_progress::detail(
        fmt::format("Teilarchiv {}/{} zurückgelesen und geprüft", next_, index_.parts.size()), true);
  }
}

bool Reader::reports_on_next_read() const {
  const auto* memory = std::get_if<Memory>(&source_);
  return !memory || memory->position == memory->bytes.size();
}

bool Reader::memory_road(size_t i) const {
  return index_.parts[i].raw <= ram_parts::kMaxPayload && ram_parts::ready();
}

IoStatus Reader::decode_next() {
  const Part& part = index_.parts[next_];
  if (memory_road(next_)) {
    if (auto decoded = ahead_->take(next_)) {
      source_ = Memory{std::move(*decoded), 0};
      return {};
    }
    // Not decoded ahead, or failed there: decoded now, with nothing else held meanwhile.
    ahead_->halt();
    source_ = Memory{TRY(decode_part_ram(container_.get(), path_, part)), 0};
    ahead_->resume(next_ + 1, true);
    return {};
  }
  ahead_->halt();
  if (auto space = backup::require_free_space(platform::temp_dir(), kTempSpaceNeed); !space)
    return fail(std::move(space).error());
  auto dir = restore::PrivateDir::temp();
  if (!dir) return fail(std::move(dir).error());
  ReadbackDir folder(std::move(*dir));
  const std::string payload = TRY(decode_part(container_.get(), path_, part, folder.path()));
  source_ = TRY(open_file(payload, O_RDONLY));
  part_dir_.emplace(std::move(folder));
  ahead_->resume(next_ + 1, false);
  return {};
}

namespace {

Result<std::unique_ptr<tessary::Reader>> open_stream(platform::UniqueFd fd, const std::string& path) {
  const bool container = TRY(is_segmented(fd.get()));
  if (container && !ram_parts::ready())
    TRY_VOID(backup::require_free_space(platform::temp_dir(), kTempSpaceNeed));
  if (!container)
    return std::make_unique<throttle::ThrottledReader>(std::move(fd), throttle::limiter_for(path));
  auto idx = index(fd.get());
  if (!idx) return fail_text(std::move(idx).error().text);
  return std::make_unique<Reader>(path, std::move(*idx), std::move(fd));
}

}  // namespace

Result<std::unique_ptr<tessary::Reader>> open(const std::string& path) {
  auto opened = open_file(path, O_RDONLY);
  if (!opened) return fail_text(std::move(opened).error().text);
  return open_stream(std::move(*opened), path);
}

Result<std::unique_ptr<tessary::Reader>> open(int fd, const std::string& path) {
  // A description of its own (position 0) for the same file, whatever the path names by now.
  auto opened = open_file(platform::proc_fd_path(fd), O_RDONLY);
  if (!opened) return fail_text(std::move(opened).error().text);
  return open_stream(std::move(*opened), path);
}

}  // namespace tessary::segmented
