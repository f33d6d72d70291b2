#include "archive/segmented_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <variant>

#include "archive/apple_archive.h"
#include "archive/native_stream.h"
#include "archive/readback_dir.h"
#include "archive/segmented.h"
#include "archive/segmented_reader.h"
#include "common/c_path.h"
#include "common/fd_io.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/text.h"
#include "platform/fd.h"
#include "platform/memory.h"
#include "platform/temp_dir.h"
#include "services/cancel.h"
#include "services/durable.h"
#include "services/entry_access.h"
#include "services/private_dir.h"
#include "services/protected_access.h"
#include "services/throttle.h"
#include "services/work_progress.h"

namespace tessary::segmented {

namespace {

using ram_parts::Bytes;
using work_progress::Phase;

constexpr uint64_t kTempNeed = uint64_t{5} << 30;      // spool file, its compressed copy and a read-back
constexpr uint64_t kTargetMargin = uint64_t{2} << 30;  // kept free on the backup volume beyond each part
constexpr size_t kChunk = size_t{1} << 20;

constexpr const char* kNoFolder = "Archiv ohne Zielordner";
constexpr const char* kDestinationExists = "Teilarchiv-Ziel existiert bereits";
constexpr const char* kBackToMemory = "Genug freier RAM: weitere Teilarchive im Arbeitsspeicher";
constexpr const char* kToDisk = "Wenig freier RAM: Teilarchive werden auf der internen SSD verarbeitet";

std::mutex seams_mutex;
std::optional<WriterSeams> installed_seams;

WriterSeams current_seams() {
  std::lock_guard lock(seams_mutex);
  return installed_seams.value_or(WriterSeams{});
}

// A service's failure text as an error of the build.
IoStatus io(Status s) {
  if (!s) return fail(std::move(s.error()));
  return {};
}

IoResult<uint64_t> position(int fd) {
  off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return std::unexpected(IoError::last());
  return static_cast<uint64_t>(at);
}

IoStatus seek(int fd, uint64_t at) {
  if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0) return std::unexpected(IoError::last());
  return {};
}

// A second handle on the same open file; both share one position.
IoResult<platform::UniqueFd> second_handle(int fd) {
  platform::UniqueFd d(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!d) return std::unexpected(IoError::last());
  return d;
}

IoStatus require_temp_space(uint64_t need) {
  return io(backup::require_free_space(platform::temp_dir(), need));
}

// Room for a part of compressed bytes plus the margin on the container's volume.
IoStatus require_room_beside(const std::string& container, uint64_t compressed) {
  auto folder = paths::parent(container);
  if (!folder) return fail(kNoFolder);
  return io(backup::require_free_space(folder->empty() ? "." : *folder, compressed + kTargetMargin));
}

// Writes data to the container at its position in pieces of up to 1 MiB, each after a cancellation
// check and paced by the container's throttle.
IoStatus append_paced(int fd, const std::optional<throttle::Limiter>& limiter, std::span<const char> data) {
  for (size_t done = 0; done < data.size();) {
    TRY_VOID(cancelled());
    const size_t n = std::min(kChunk, data.size() - done);
    if (limiter) TRY_VOID(limiter->acquire(n));
    TRY_VOID(files::write_all(fd, data.subspan(done, n)));
    done += n;
  }
  return {};
}

// The index and the trailer behind the last part.
IoStatus write_index(int fd, const std::string& container_path, const Index& index) {
  const std::string json = index_json(index);
  if (json.size() > kMaxIndexBytes || index.parts.empty()) return fail("Teilarchiv-Index zu groß oder leer");
  TRY_VOID(append_paced(fd, throttle::limiter_for(container_path), json));
  const std::string seal = trailer(json);
  return files::write_all(fd, seal);
}

// The container file, created new, with the head magic written.
IoResult<platform::UniqueFd> create_container(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(IoError::last());
  TRY_VOID(files::write_all(fd.get(), kHeadMagic));
  return fd;
}

// The spool folder in the temporary folder and its file "payload", open for writing. The file is
// closed before the folder is removed.
struct Spool {
  restore::PrivateDir dir;
  platform::UniqueFd payload;
};

IoResult<Spool> open_spool() {
  auto dir = restore::PrivateDir::temp();
  if (!dir) return fail(std::move(dir.error()));
  const std::string path = dir->path() + "/payload";
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(IoError::last());
  return Spool{std::move(*dir), std::move(fd)};
}

// What every writer of one build shares.
struct Build {
  std::string container_path;
  WriterSeams seams;
  uint64_t taken = 0;  // raw bytes the writer has accepted so far

  [[nodiscard]] bool ready() const { return seams.ready ? seams.ready(taken) : ram_parts::ready(); }
  [[nodiscard]] IoResult<Bytes> encode(std::span<const uint8_t> payload) const {
    return seams.encode ? seams.encode(payload) : ram_parts::encode(payload);
  }
};

// Reads part back out of the container through a check folder in the temporary folder.
IoStatus check_on_disk(const Build& build, int container, const Part& part) {
  auto dir = restore::PrivateDir::temp();
  if (!dir) return fail(std::move(dir.error()));
  ReadbackDir check(std::move(*dir));
  auto decoded = decode_part(container, build.container_path, part, check.path());
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return {};
}

class DiskWriter {
 public:
  DiskWriter(Build& build, platform::UniqueFd container, Index index, Spool spool, uint64_t limit,
             uint64_t count, BackgroundSha256 raw_sha)
      : build_(build),
        container_(std::move(container)),
        index_(std::move(index)),
        spool_(std::move(spool)),
        limit_(limit),
        count_(count),
        raw_sha_(std::move(raw_sha)) {}
  DiskWriter(DiskWriter&&) noexcept = default;

  [[nodiscard]] IoResult<size_t> write(std::span<const char> buf) {
    TRY_VOID(cancelled());
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit_ - count_));
    TRY_VOID(files::write_all(spool_->payload.get(), buf.first(n)));
    raw_sha_.update(buf.data(), n);
    count_ += n;
    if (count_ == limit_) TRY_VOID(part());
    return n;
  }

  // Closes the current part: compressed by the archive tool, appended, read back and recorded.
  [[nodiscard]] IoStatus part() {
    if (count_ == 0) return {};
    TRY_VOID(cancelled());
    TRY_VOID(require_temp_space(kTempNeed - std::min(count_, kTempNeed)));
    const size_t k = index_.parts.size() + 1;
    auto phase = Phase::enter(fmt::format("Teilarchiv {} komprimieren und zurücklesen", k));
    const std::string payload = spool_->dir.path() + "/payload";
    const std::string packed = spool_->dir.path() + "/write.aar";
    TRY_VOID(io(apple_archive::create(payload, packed)));
    struct stat st {};
    if (::stat(packed.c_str(), &st) != 0) return std::unexpected(IoError::last());
    const uint64_t compressed = static_cast<uint64_t>(st.st_size);
    if (compressed > kMaxPartCompressed) return fail("Teilarchiv überschreitet die Größenbegrenzung");
    TRY_VOID(require_room_beside(build_.container_path, compressed));

    Part part;
    part.offset = TRY(position(container_.get()));
    part.compressed = compressed;
    part.raw = count_;
    part.raw_sha256 = raw_sha_.finish_hex();
    part.compressed_sha256 = TRY(copy_in(packed, compressed));
    if (::unlink(packed.c_str()) != 0) return std::unexpected(IoError::last());
    if (::ftruncate(spool_->payload.get(), 0) != 0) return std::unexpected(IoError::last());
    TRY_VOID(seek(spool_->payload.get(), 0));

    TRY_VOID(check_on_disk(build_, container_.get(), part));
    TRY_VOID(seek(container_.get(), part.offset + part.compressed));
    index_.raw_bytes += part.raw;
    index_.parts.push_back(std::move(part));
    count_ = 0;
    work_progress::detail(fmt::format("Teilarchiv {} geprüft; temporäre Prüfkopie entfernt", k), true);
    return {};
  }

  // Closes the last part, writes index and trailer and removes the spool folder.
  [[nodiscard]] IoStatus finish() {
    TRY_VOID(part());
    TRY_VOID(write_index(container_.get(), build_.container_path, index_));
    spool_.reset();
    return {};
  }

  [[nodiscard]] bool part_empty() const { return count_ == 0; }
  [[nodiscard]] uint64_t limit() const { return limit_; }
  [[nodiscard]] int container() const { return container_.get(); }
  [[nodiscard]] Index take_index() { return std::move(index_); }

 private:
  // Copies the compressed part file to the container; its SHA-256.
  [[nodiscard]] IoResult<std::string> copy_in(const std::string& packed, uint64_t size) {
    platform::UniqueFd in(::open(packed.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return std::unexpected(IoError::last());
    return copy_paced(in.get(), size, throttle::limiter_for(build_.container_path),
                      [&](std::span<const char> piece) { return files::write_all(container_.get(), piece); });
  }

  Build& build_;
  platform::UniqueFd container_;
  Index index_;
  std::optional<Spool> spool_;
  uint64_t limit_;
  uint64_t count_;
  BackgroundSha256 raw_sha_;  // hashed beside the writes
};

// A full memory part whose compression runs on a thread of its own while the stream goes on.
struct PendingPart {
  std::shared_ptr<Bytes> framed;  // header room, then the payload
  size_t head = 0;
  BackgroundSha256 raw_sha;
  std::future<IoResult<Bytes>> packed;

  [[nodiscard]] std::span<const uint8_t> payload() const {
    return std::span<const uint8_t>(*framed).subspan(head);
  }
};

// The compressed part of a framed buffer: the header is written into its room and the tool reads the
// buffer in place; a header of another length (a part of at most 64 KiB) takes the copying road.
IoResult<Bytes> encode_framed(const std::shared_ptr<Bytes>& framed, size_t head) {
  const std::span<const uint8_t> payload = std::span<const uint8_t>(*framed).subspan(head);
  Bytes header = TRY(ram_parts::payload_header(payload.size()));
  if (header.size() != head) return ram_parts::encode(payload);
  std::copy(header.begin(), header.end(), framed->begin());
  return ram_parts::convert_shared(framed, "lzfse");
}

class RamWriter {
 public:
  RamWriter(Build& build, platform::UniqueFd container, Index index, uint64_t limit)
      : build_(build), container_(std::move(container)), index_(std::move(index)), limit_(limit) {}
  RamWriter(RamWriter&&) noexcept = default;

  [[nodiscard]] IoResult<size_t> write(std::span<const char> buf) {
    TRY_VOID(cancelled());
    if (spilled_) {
      if (!spilled_->part_empty() || !build_.ready()) return spilled_->write(buf);
      back_to_memory();
    }
    // Asked on every write, so memory pressure is met within one write.
    if (!build_.ready()) return spill_and_write(buf);
    if (!buffer_) {
      try {
        const size_t head = TRY(ram_parts::payload_header(limit_)).size();
        auto fresh = std::make_shared<Bytes>();
        fresh->reserve(head + static_cast<size_t>(limit_));
        platform::prefer_huge_pages(fresh->data(), fresh->capacity());
        fresh->resize(head);
        buffer_ = std::move(fresh);
        head_ = head;
      } catch (const std::bad_alloc&) {
        return spill_and_write(buf);
      }
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit_ - count()));
    const auto* bytes = reinterpret_cast<const uint8_t*>(buf.data());
    buffer_->insert(buffer_->end(), bytes, bytes + n);
    raw_sha_.update(bytes, n);
    if (count() == limit_) TRY_VOID(close_part());
    return n;
  }

  // Closes the current part and settles every part still in flight.
  [[nodiscard]] IoStatus part() {
    if (spilled_) return spilled_->part();
    TRY_VOID(close_part());
    while (!pending_.empty()) TRY_VOID(settle_oldest());
    TRY_VOID(collect_store());
    if (spilled_) return spilled_->part();
    return {};
  }

  // The failure of a part stored in the background, when there was one: it came before anything the
  // stream did after that part was handed on.
  [[nodiscard]] std::optional<IoError> stored_failure() {
    if (!store_) return std::nullopt;
    if (auto r = collect_store(); !r) return r.error();
    return std::nullopt;
  }

  // Closes the last part and writes index and trailer (through the spilled writer when there is one).
  [[nodiscard]] IoStatus finish() {
    TRY_VOID(part());
    if (spilled_) return spilled_->finish();
    return write_index(container_.get(), build_.container_path, index_);
  }

 private:
  static constexpr size_t kInFlight = 2;  // parts compressing at once, besides the one being filled

  [[nodiscard]] uint64_t count() const { return buffer_ ? buffer_->size() - head_ : 0; }

  // Hands the current part to a compression of its own; the oldest part is settled once too many run.
  [[nodiscard]] IoStatus close_part() {
    if (count() == 0) return {};
    if (!build_.ready()) {
      TRY_VOID(spill_to_disk());
      return spilled_->part();
    }
    TRY_VOID(cancelled());
    PendingPart job;
    job.framed = std::exchange(buffer_, nullptr);
    job.head = std::exchange(head_, 0);
    job.raw_sha = std::exchange(raw_sha_, BackgroundSha256());
    auto seam = build_.seams.encode;
    try {
      job.packed = std::async(std::launch::async, [framed = job.framed, head = job.head, seam] {
        if (seam) return seam(std::span<const uint8_t>(*framed).subspan(head));
        return encode_framed(framed, head);
      });
    } catch (const std::system_error& e) {
      std::promise<IoResult<Bytes>> failed;
      failed.set_value(std::unexpected(error(e.what())));
      job.packed = failed.get_future();
    }
    pending_.push_back(std::move(job));
    if (pending_.size() >= kInFlight) return settle_oldest();
    return {};
  }

  // The oldest part in flight, once compressed: appended and read back (in the background while the
  // stream goes on, when memory allows); on disk if compression failed.
  [[nodiscard]] IoStatus settle_oldest() {
    TRY_VOID(collect_store());
    PendingPart job = std::move(pending_.front());
    pending_.pop_front();
    const size_t k = index_.parts.size() + 1;
    auto phase = Phase::enter(fmt::format("Teilarchiv {} im RAM komprimieren und zurücklesen", k));
    auto packed = job.packed.get();
    if (!packed) {
      if (packed.error().text == kBackupAbgebrochen) return std::unexpected(std::move(packed.error()));
      // The archive tool on disk makes this part instead; memory parts follow again.
      TRY_VOID(spill_part(job));
      TRY_VOID(spilled_->part());
      leave_disk();
      return {};
    }
    Part part;
    part.raw = job.payload().size();
    job.framed.reset();
    part.raw_sha256 = job.raw_sha.finish_hex();
    if (packed->size() > kMaxPartCompressed) return fail("Teilarchiv überschreitet Größenbegrenzung");
    part.compressed = packed->size();
    TRY_VOID(require_room_beside(build_.container_path, part.compressed));
    part.offset = TRY(position(container_.get()));
    const std::string_view bytes(reinterpret_cast<const char*>(packed->data()), packed->size());

    if (build_.ready()) {
      // Hashed, appended and read back on a thread of its own, which frees the compressed bytes before it
      // reads them back: the stream fills the next part meanwhile, and only one part is stored at a time.
      const int container = container_.get();
      auto limiter = throttle::limiter_for(build_.container_path);
      try {
        store_ = std::async(std::launch::async,
                            [container, limiter, path = build_.container_path, part,
                             bytes = std::make_shared<Bytes>(std::move(*packed)),
                             carried = CarriedCancel()]() mutable -> IoResult<std::string> {
                              carried.adopt();
                              const std::string_view all(reinterpret_cast<const char*>(bytes->data()),
                                                         bytes->size());
                              part.compressed_sha256 = sha256_hex(all);
                              TRY_VOID(append_paced(container, limiter, all));
                              bytes.reset();
                              TRY_VOID(check_part_ram(container, path, part));
                              return part.compressed_sha256;
                            });
      } catch (const std::system_error& e) {
        return fail(e.what());
      }
      stored_ = std::move(part);
      stored_number_ = k;
      return {};
    }
    part.compressed_sha256 = sha256_hex(bytes);
    TRY_VOID(append_paced(container_.get(), throttle::limiter_for(build_.container_path), bytes));
    Bytes().swap(*packed);
    TRY_VOID(require_temp_space(kTempNeed));
    TRY_VOID(check_on_disk(build_, container_.get(), part));
    return record(std::move(part), k);
  }

  // The part stored in the background, once its read-back passed: recorded in the index.
  [[nodiscard]] IoStatus collect_store() {
    if (!store_) return {};
    IoResult<std::string> stored = store_->get();
    store_.reset();
    Part part = std::move(*stored_);
    stored_.reset();
    part.compressed_sha256 = TRY(std::move(stored));
    return record(std::move(part), stored_number_);
  }

  [[nodiscard]] IoStatus record(Part part, size_t k) {
    TRY_VOID(seek(container_.get(), part.offset + part.compressed));
    index_.raw_bytes += part.raw;
    index_.parts.push_back(std::move(part));
    work_progress::detail(fmt::format("Teilarchiv {} im RAM geprüft; Prüfkopie freigegeben", k), true);
    return {};
  }

  // Moves the part so far into a spool file; the part continues on disk with the same limit. Every part
  // in flight is settled first.
  [[nodiscard]] IoStatus spill_to_disk() {
    if (spilled_) return {};
    while (!pending_.empty()) {
      TRY_VOID(settle_oldest());
      if (spilled_) return {};
    }
    PendingPart current;
    current.framed = std::exchange(buffer_, nullptr);
    current.head = std::exchange(head_, 0);
    current.raw_sha = std::exchange(raw_sha_, BackgroundSha256());
    if (!current.framed) current.framed = std::make_shared<Bytes>();
    return spill_part(current);
  }

  // A disk writer whose current part holds the payload of job, hashed so far by its running SHA-256.
  [[nodiscard]] IoStatus spill_part(PendingPart& job) {
    TRY_VOID(collect_store());
    TRY_VOID(require_temp_space(kTempNeed));
    Spool spool = TRY(open_spool());
    const std::span<const uint8_t> payload = job.payload();
    TRY_VOID(files::write_all(spool.payload.get(),
                              {reinterpret_cast<const char*>(payload.data()), payload.size()}));
    const uint64_t count = payload.size();
    job.framed.reset();
    platform::UniqueFd handle = TRY(second_handle(container_.get()));
    spilled_.emplace(build_, std::move(handle), std::move(index_), std::move(spool), limit_, count,
                     std::move(job.raw_sha));
    work_progress::detail(kToDisk, true);
    return {};
  }

  [[nodiscard]] IoResult<size_t> spill_and_write(std::span<const char> buf) {
    TRY_VOID(spill_to_disk());
    return spilled_->write(buf);
  }

  // At a part boundary of the spilled writer: parts are made in memory again, never larger than before.
  void back_to_memory() {
    buffer_.reset();
    head_ = 0;
    raw_sha_ = BackgroundSha256();
    leave_disk();
  }

  // Ends the spilled writer and takes its index back; the part being filled stays as it is.
  void leave_disk() {
    index_ = spilled_->take_index();
    limit_ = std::min(limit_, build_.seams.memory_limit);
    spilled_.reset();
    work_progress::detail(kBackToMemory, true);
  }

  Build& build_;
  platform::UniqueFd container_;
  Index index_;
  std::shared_ptr<Bytes> buffer_;  // header room, then the current part's payload
  size_t head_ = 0;
  uint64_t limit_;
  BackgroundSha256 raw_sha_;  // hashed beside the copies into the buffer
  std::deque<PendingPart> pending_;
  std::optional<std::future<IoResult<std::string>>> store_;  // the part being stored: its digest
  std::optional<Part> stored_;                               // and its record
  size_t stored_number_ = 0;
  std::optional<DiskWriter> spilled_;
};

// The writer in one of its two modes; a disk writer passes into memory mode at a part boundary.
class Writer {
 public:
  template <typename W>
  Writer(Build& build, W writer) : build_(build), mode_(std::move(writer)) {}

  [[nodiscard]] IoResult<size_t> write(std::span<const char> buf) {
    if (auto* disk = std::get_if<DiskWriter>(&mode_); disk && disk->part_empty() && build_.ready()) {
      platform::UniqueFd handle = TRY(second_handle(disk->container()));
      RamWriter ram(build_, std::move(handle), disk->take_index(),
                    std::min(disk->limit(), build_.seams.memory_limit));
      mode_.emplace<RamWriter>(std::move(ram));  // the disk writer ends: its spool folder is removed
      work_progress::detail(kBackToMemory, true);
    }
    const size_t n = TRY(std::visit([&](auto& w) { return w.write(buf); }, mode_));
    build_.taken += n;
    return n;
  }

  [[nodiscard]] IoStatus finish() {
    return std::visit([](auto& w) { return w.finish(); }, mode_);
  }

  [[nodiscard]] std::optional<IoError> stored_failure() {
    auto* ram = std::get_if<RamWriter>(&mode_);
    return ram ? ram->stored_failure() : std::nullopt;
  }

 private:
  Build& build_;
  std::variant<DiskWriter, RamWriter> mode_;
};

// The verifier's input: every byte read from the source goes to the writer before it is returned.
class Tee final : public tessary::Reader {
 public:
  Tee(tessary::Reader& source, Writer& writer) : source_(source), writer_(writer) {}

  [[nodiscard]] IoResult<size_t> read(std::span<char> buf) override {
    auto got = source_.read(buf);
    if (!got) {
      failure_kind_ = got.error().kind;
      return std::unexpected(std::move(got.error()));
    }
    const size_t n = *got;
    for (size_t done = 0; done < n;) {
      auto w = writer_.write(buf.subspan(done, n - done));
      if (!w) {
        if (w.error().kind == IoErrorKind::Interrupted) continue;
        failure_kind_ = w.error().kind;
        return std::unexpected(std::move(w.error()));
      }
      if (*w == 0)
        return std::unexpected(IoError::custom(IoErrorKind::Other, "failed to write whole buffer"));
      done += *w;
    }
    return n;
  }

  // Any write may finish a part and report it: checks still waiting settle before every read.
  [[nodiscard]] bool reports_on_next_read() const override { return true; }

  // The kind of the last error of the source or the writer; Other when there was none.
  [[nodiscard]] IoErrorKind failure_kind() const { return failure_kind_; }

 private:
  tessary::Reader& source_;
  Writer& writer_;
  IoErrorKind failure_kind_ = IoErrorKind::Other;
};

// A service's result as a result of the build.
template <typename T>
IoResult<T> io_result(Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  return std::move(*r);
}

// Moves the container to the destination, never over an entry that appeared there meanwhile.
IoStatus move_into_place(const std::string& container, const std::string& destination) {
  auto moved = backup::move_new_at(AT_FDCWD, container, AT_FDCWD, destination);
  if (moved) return {};
  if (moved.error().kind == IoErrorKind::AlreadyExists) return fail(kDestinationExists);
  return std::unexpected(
      IoError::custom(moved.error().kind, fmt::format("{}: Teilarchiv an seinen Platz bringen: {}",
                                                      text::lossy_utf8(destination), moved.error().text)));
}

// One attempt of the whole build; every file it made is gone when it fails. A failure keeps the kind of
// the error behind it, so that a refusal is known as one.
IoStatus build_once(const std::string& source, const std::string& destination, std::string_view root,
                    const std::vector<ManifestEntry>& manifest, const WriterSeams& seams) {
  TRY_VOID(check_c_path(destination));
  auto folder = paths::parent(destination);
  if (!folder) return fail(kNoFolder);
  restore::PrivateDir dir = TRY(io_result(restore::PrivateDir::create(*folder, ".parts")));
  Build build{paths::join(dir.path(), "container"), seams};

  const bool memory = build.ready();
  const uint64_t limit = memory ? seams.memory_limit : seams.disk_limit;
  std::optional<apple_archive::RawSource> raw(TRY(io_result(apple_archive::RawSource::open(source))));

  std::optional<Writer> writer;
  if (memory && build.ready()) {
    auto container = create_container(build.container_path);
    if (!container) return std::unexpected(std::move(container.error()));
    writer.emplace(build, RamWriter(build, std::move(*container), Index{}, limit));
  } else {
    TRY_VOID(require_temp_space(kTempNeed));
    auto spool = open_spool();
    if (!spool) return std::unexpected(std::move(spool.error()));
    auto container = create_container(build.container_path);
    if (!container) return std::unexpected(std::move(container.error()));
    writer.emplace(build, DiskWriter(build, std::move(*container), Index{}, std::move(*spool), limit, 0,
                                     BackgroundSha256()));
  }

  Tee tee(*raw, *writer);
  Status verified = native_stream::verify(tee, root, manifest);
  IoErrorKind kind = tee.failure_kind();
  if (!verified) {
    // A part stored in the background failed before whatever stopped the stream.
    if (std::optional<IoError> earlier = writer->stored_failure()) {
      verified = fail_text(std::move(earlier->text));
      kind = earlier->kind;
    }
    verified = fail_text(fmt::format("Quelle: {}; Archivziel: {}: {}", text::lossy_utf8(source),
                                     text::lossy_utf8(build.container_path), verified.error()));
  }
  if (auto reported = work_progress::report_result(std::move(verified)); !reported)
    return std::unexpected(IoError::custom(kind, std::move(reported.error())));

  IoStatus finished = writer->finish();
  writer.reset();
  raw.reset();
  TRY_VOID(finished);

  platform::UniqueFd check(::open(build.container_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!check) return std::unexpected(IoError::last());
  if (auto checked = index(check.get()); !checked) return std::unexpected(std::move(checked.error()));
  check.reset();
  return move_into_place(build.container_path, destination);
}

}  // namespace

ScopedWriterSeams::ScopedWriterSeams(WriterSeams seams) {
  std::lock_guard lock(seams_mutex);
  installed_seams = std::move(seams);
}

ScopedWriterSeams::~ScopedWriterSeams() {
  std::lock_guard lock(seams_mutex);
  installed_seams.reset();
}

Status create(const std::string& source, const std::string& destination, std::string_view root,
              const std::vector<ManifestEntry>& manifest) {
  auto phase = Phase::enter(
      fmt::format("Teilarchive erstellen: {}", text::lossy_utf8(paths::file_name(source).value_or(""))));
  struct stat st {};
  if (check_c_path(destination) && ::lstat(destination.c_str(), &st) == 0)
    return fail_text(kDestinationExists);

  const WriterSeams seams = current_seams();
  std::optional<std::string> slot;  // the text of the last failed attempt
  auto built = protected_access::retry([&]() -> IoStatus {
    IoStatus attempt = build_once(source, destination, root, manifest, seams);
    if (!attempt) slot = attempt.error().text;
    return attempt;
  });
  if (built) return {};
  if (built.error().is_cancelled()) return fail_text(kBackupAbgebrochen);
  return fail_text(slot ? *slot : built.error().io.text);
}

}  // namespace tessary::segmented
