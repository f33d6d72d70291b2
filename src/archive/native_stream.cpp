#include "archive/native_stream.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "archive/apple_archive.h"
#include "archive/readback.h"
#include "archive/readback_dir.h"
#include "common/parallel_sort.h"
#include "common/raw_buffer.h"
#include "common/sha256.h"
#include "common/text.h"
#include "platform/aa_acl_blob.h"
#include "platform/aa_header.h"
#include "platform/name_form.h"
#include "services/cancel.h"
#include "services/entry_access.h"
#include "services/private_dir.h"
#include "services/work_progress.h"

namespace tessary::native_stream {
namespace {

namespace aa = platform::aa;

constexpr size_t kMaxStringLength = 65535;
constexpr size_t kMaxAttributeName = 4096;

const char* const kInvalidField = "Ungültiges AppleArchive-Feld";

IoError end_of_stream() {
  return IoError::custom(IoErrorKind::UnexpectedEof, "Unerwartetes Ende des Archivdatenstroms");
}

std::string utf8_error(size_t offset) {
  return fmt::format("Ungültiges UTF-8 ab Byte {}", offset);
}

// A failed read of a fixed length as the run's text.
Status read_exact(BufferedReader& in, void* dst, size_t n) {
  auto r = in.read_exact({static_cast<char*>(dst), n});
  if (!r) return fail_text(r.error().text);
  return {};
}

// A stored digest's bytes as the text they stand for.
DigestText digest_text(const std::vector<uint8_t>& bytes) {
  Sha256Digest digest{};
  if (bytes.size() != digest.size()) return DigestText(to_hex(bytes.data(), bytes.size()));
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  return DigestText(digest);
}

Result<std::string> hash_with(Reader& stream, uint64_t size, std::span<char> piece) {
  Sha256 sha;
  while (size > 0) {
    if (any_cancelled()) return fail_text(kBackupAbgebrochen);
    size_t want = static_cast<size_t>(std::min<uint64_t>(size, piece.size()));
    size_t got = 0;
    while (got < want) {
      auto n = stream.read(piece.subspan(got, want - got));
      if (!n) return fail_text(n.error().text);
      if (*n == 0) return fail_text(end_of_stream().text);
      got += *n;
    }
    sha.update(piece.data(), want);
    size -= want;
  }
  return sha.finish_hex();
}

// Digests of file data computed on helper threads while the stream is parsed on. A large file is one job
// whose pieces one thread hashes in order; small files are read whole into a shared batch, which one
// thread hashes file by file once it is full or a digest of it is wanted, so that a thread is woken per
// batch and not per file. Pieces and batches waiting hold at most kBudget bytes (the parser waits for
// room). Without threads there are no jobs and the caller hashes itself. Everything but run() is called
// by the parser alone.
class DataHashes {
 public:
  static constexpr uint64_t kBudget = uint64_t{32} << 20;
  static constexpr size_t kBatchBytes = size_t{1} << 20;
  static constexpr size_t kBatchFiles = 512;
  static constexpr size_t kBatched = size_t{256} << 10;  // files up to this size go into batches

  struct Job {
    std::deque<std::vector<char>> pieces;
    bool closed = false;
    bool done = false;
    bool in_open_batch = false;  // the parser's own: its batch has not been handed over yet
    DigestText digest;
  };

  DataHashes() {
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned threads = cores > 1 ? std::min(3u, cores - 1) : 0;
    try {
      for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // Fewer threads; none: the parser hashes.
    }
  }

  ~DataHashes() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }

  DataHashes(const DataHashes&) = delete;
  DataHashes& operator=(const DataHashes&) = delete;

  [[nodiscard]] bool threaded() const { return !threads_.empty(); }

  std::shared_ptr<Job> open() {
    hand_over();
    auto job = std::make_shared<Job>();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(Work{job, nullptr});
    }
    changed_.notify_all();
    return job;
  }

  // Room for a piece of n bytes, once the pieces waiting leave room for it.
  std::vector<char> room(size_t n) {
    hand_over();
    std::unique_lock lock(mutex_);
    wait_for_room(lock, n);
    std::vector<char> piece;
    if (!spare_.empty() && n > kSmall) {
      piece = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    piece.resize(n);
    return piece;
  }

  // Hands a filled piece (from room) to job; an unfilled one goes back with nothing added.
  void add(Job& job, std::vector<char> piece, bool filled) {
    {
      std::lock_guard lock(mutex_);
      if (filled) {
        job.pieces.push_back(std::move(piece));
      } else {
        release(piece.size());
        keep_spare(std::move(piece));
      }
    }
    changed_.notify_all();
  }

  void close(Job& job) {
    {
      std::lock_guard lock(mutex_);
      job.closed = true;
    }
    changed_.notify_all();
  }

  // A job for a whole file of n bytes (0 < n <= kBatched) in the open batch, and the room its data is
  // to be read into; then filled() says whether it was.
  std::pair<std::shared_ptr<Job>, std::span<char>> small(size_t n) {
    if (open_ && (open_->used + n > kBatchBytes || open_->files.size() == kBatchFiles)) hand_over();
    if (!open_) {
      {
        std::unique_lock lock(mutex_);
        wait_for_room(lock, kBatchBytes);
        if (!spare_batches_.empty()) {
          open_ = std::move(spare_batches_.back());
          spare_batches_.pop_back();
        }
      }
      if (!open_) open_ = std::make_unique<Batch>();
      open_->used = 0;
      open_->files.clear();
    }
    auto job = std::make_shared<Job>();
    job->in_open_batch = true;
    std::span<char> to(reinterpret_cast<char*>(open_->bytes.data()) + open_->used, n);
    open_->used += n;
    open_->files.push_back({job, n});
    return {std::move(job), to};
  }

  // The data of the last small() job was read (it stays in the batch) or not (it goes again).
  void filled(bool ok) {
    if (ok) return;
    open_->used -= open_->files.back().second;
    open_->files.back().first->in_open_batch = false;
    open_->files.pop_back();
  }

  // The open batch goes to the threads: a digest in it is wanted, the parser is about to wait for room,
  // or a read from the source may want one. Never while a file is read into it.
  void hand_over() {
    if (!open_) return;
    for (auto& file : open_->files) file.first->in_open_batch = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(Work{nullptr, std::move(open_)});
    }
    open_.reset();
    changed_.notify_all();
  }

  bool done(Job& job) {
    if (job.in_open_batch) return false;
    std::lock_guard lock(mutex_);
    return job.done;
  }

  DigestText digest(Job& job) {
    if (job.in_open_batch) hand_over();
    std::unique_lock lock(mutex_);
    job_done_.wait(lock, [&] { return job.done; });
    return job.digest;
  }

 private:
  static constexpr size_t kSmall = size_t{64} << 10;

  struct Batch {
    RawBuffer bytes{kBatchBytes};
    size_t used = 0;
    std::vector<std::pair<std::shared_ptr<Job>, size_t>> files;  // in order, each file's bytes
  };

  // What a thread takes: a large file's job, or a batch of small files.
  struct Work {
    std::shared_ptr<Job> job;
    std::unique_ptr<Batch> batch;
  };

  // Under mutex_.
  void wait_for_room(std::unique_lock<std::mutex>& lock, size_t n) {
    room_freed_.wait(lock, [&] { return held_ == 0 || held_ + n <= kBudget; });
    held_ += n;
  }
  void release(size_t n) {
    held_ -= n;
    room_freed_.notify_all();
  }
  void keep_spare(std::vector<char> piece) {
    if (piece.size() > kSmall && spare_.size() < 8) spare_.push_back(std::move(piece));
  }

  void run() {
    Sha256 sha;
    std::vector<Sha256Digest> digests;
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Work work = std::move(queue_.front());
      queue_.pop_front();
      if (work.batch) {
        lock.unlock();
        Batch& batch = *work.batch;
        digests.clear();
        const uint8_t* at = batch.bytes.data();
        for (const auto& file : batch.files) {
          sha.update(at, file.second);
          digests.push_back(sha.finish());
          at += file.second;
        }
        lock.lock();
        for (size_t i = 0; i < batch.files.size(); ++i) {
          batch.files[i].first->digest = DigestText(digests[i]);
          batch.files[i].first->done = true;
        }
        batch.files.clear();
        release(kBatchBytes);
        if (spare_batches_.size() < 4) spare_batches_.push_back(std::move(work.batch));
        job_done_.notify_all();
        continue;
      }
      Job& job = *work.job;
      for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !job.pieces.empty() || job.closed; });
        if (stopping_) return;
        if (job.pieces.empty()) break;
        std::vector<char> piece = std::move(job.pieces.front());
        job.pieces.pop_front();
        lock.unlock();
        sha.update(piece.data(), piece.size());
        lock.lock();
        release(piece.size());
        keep_spare(std::move(piece));
      }
      lock.unlock();
      const DigestText digest(sha.finish());
      lock.lock();
      job.digest = digest;
      job.done = true;
      job_done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;     // jobs and pieces for the threads
  std::condition_variable room_freed_;  // for the parser
  std::condition_variable job_done_;
  std::vector<std::thread> threads_;
  std::deque<Work> queue_;  // work no thread has taken yet, in order
  std::vector<std::vector<char>> spare_;
  std::vector<std::unique_ptr<Batch>> spare_batches_;
  std::unique_ptr<Batch> open_;  // the parser's: small files read, not yet handed over
  uint64_t held_ = 0;
  bool stopping_ = false;
};

// Field access with the verifier's texts.
class Fields {
 public:
  explicit Fields(const aa::Header& h) : h_(h) {}

  Result<size_t> index(std::string_view key) const {
    auto i = h_.index_of(aa::key(key));
    if (!i) return fail_text(fmt::format("AppleArchive-Feld fehlt: {}", key));
    return *i;
  }
  bool has(std::string_view key) const { return h_.index_of(aa::key(key)).has_value(); }

  Result<uint64_t> uint(size_t index) const {
    auto v = h_.get_uint(index);
    if (!v) return fail_text(kInvalidField);
    return *v;
  }
  Result<uint64_t> uint(std::string_view key) const { return uint(TRY(index(key))); }

  Result<std::string> string(std::string_view key) const {
    size_t i = TRY(index(key));
    auto v = h_.get_string(i);
    if (!v) return fail_text(kInvalidField);
    if (v->size() > kMaxStringLength) return fail_text("AppleArchive-Zeichenfolge zu groß");
    return std::move(*v);
  }

 private:
  const aa::Header& h_;
};

using Inode = std::pair<uint64_t, uint64_t>;

constexpr uint32_t kUnset = UINT32_MAX;
constexpr uint32_t kInCluster = UINT32_MAX - 1;

// What a file is in the archive: its hard-link cluster, or (outside any cluster) its own entry.
struct Identity {
  uint64_t cluster = 0;
  uint32_t entry = kUnset;  // manifest index; kInCluster for a cluster member
  bool operator==(const Identity&) const = default;
};

// The manifest's paths below root in the platform's spelling ("{root}/{p}", the root's own key being
// root), sorted byte-wise, each with its manifest index. A path that is its own spelling is read from the
// manifest; the others share one buffer.
class KeyIndex {
 public:
  // False when two entries share a key.
  bool build(const std::string& root, const std::vector<ManifestEntry>& manifest) {
    manifest_ = &manifest;
    root_ = platform::name_spelling(root);
    slots_.reserve(manifest.size());
    for (size_t i = 0; i < manifest.size(); ++i) {
      const std::string& p = manifest[i].p;
      // A slash starts no combining sequence, so a key is spelled component by component.
      const std::string spelled = platform::name_spelling(p);
      if (spelled == p) {
        slots_.push_back({kInManifest, 0, static_cast<uint32_t>(i)});
      } else {
        slots_.push_back({chars_.size(), static_cast<uint32_t>(spelled.size()), static_cast<uint32_t>(i)});
        chars_ += spelled;
      }
    }
    // Keys share the root and its slash, so they sort as their paths below it; a manifest comes in path
    // order, so they mostly are in order already.
    auto less = [&](const Slot& a, const Slot& b) { return below(a) < below(b); };
    if (!std::is_sorted(slots_.begin(), slots_.end(), less))
      parallel_sort(slots_.begin(), slots_.end(), less);
    for (size_t i = 1; i < slots_.size(); ++i)
      if (below(slots_[i - 1]) == below(slots_[i])) return false;
    return true;
  }

  // Archives mostly hold their entries in key order: the key after the last one found is tried first.
  std::optional<uint32_t> find(std::string_view key) {
    if (!key.starts_with(root_)) return std::nullopt;
    std::string_view rest = key.substr(root_.size());
    if (!rest.empty()) {
      if (rest.front() != '/' || rest.size() == 1) return std::nullopt;
      rest.remove_prefix(1);
    }
    if (next_ < slots_.size() && below(slots_[next_]) == rest) return slots_[next_++].entry;
    auto it = std::lower_bound(slots_.begin(), slots_.end(), rest,
                               [&](const Slot& s, std::string_view k) { return below(s) < k; });
    if (it == slots_.end() || below(*it) != rest) return std::nullopt;
    next_ = static_cast<size_t>(it - slots_.begin()) + 1;
    return it->entry;
  }

  size_t size() const { return slots_.size(); }
  std::string key(size_t i) const {
    const std::string_view rest = below(slots_[i]);
    return rest.empty() ? root_ : root_ + "/" + std::string(rest);
  }
  size_t key_size(size_t i) const {
    const size_t rest = below(slots_[i]).size();
    return root_.size() + (rest ? rest + 1 : 0);
  }
  uint32_t entry(size_t i) const { return slots_[i].entry; }

 private:
  static constexpr size_t kInManifest = SIZE_MAX;
  struct Slot {
    size_t offset;  // in chars_, or kInManifest
    uint32_t size;
    uint32_t entry;
  };
  // The key without the root and its slash.
  std::string_view below(const Slot& s) const {
    if (s.offset == kInManifest) return (*manifest_)[s.entry].p;
    return std::string_view(chars_).substr(s.offset, s.size);
  }

  const std::vector<ManifestEntry>* manifest_ = nullptr;
  std::string root_;
  std::string chars_;
  std::vector<Slot> slots_;
  size_t next_ = 0;  // the slot after the last one found
};

std::string quoted_key(std::string_view key) {
  std::string out = "\"";
  for (unsigned char c : key) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The stream as the parser reads it: before a read that may report on its own, the checks still waiting
// for their digests are settled, so that a failure among them comes first.
class Settling final : public Reader {
 public:
  Settling(Reader& source, std::function<Status()> settle) : source_(source), settle_(std::move(settle)) {}

  IoResult<size_t> read(std::span<char> buf) override {
    if (source_.reports_on_next_read())
      if (auto settled = settle_(); !settled)
        return std::unexpected(IoError::custom(IoErrorKind::Other, std::move(settled).error()));
    return source_.read(buf);
  }

 private:
  Reader& source_;
  std::function<Status()> settle_;
};

class Run {
 public:
  Run(Reader& stream, std::string_view root, const std::vector<ManifestEntry>& manifest)
      : settling_(stream, [this] { return settle(true); }),
        in_(settling_),
        root_(root),
        manifest_(manifest),
        piece_(kHashPiece, 0) {}

  Status go() {
    if (!keys_.build(root_, manifest_)) return fail_text("Kollidierende Quellpfade");
    seen_.assign(manifest_.size(), false);
    group_inodes();
    size_t path_bytes = 0;
    for (size_t i = 0; i < keys_.size(); ++i) path_bytes += keys_.key_size(i);
    listing_.reserve(manifest_.size(), path_bytes);  // each entry is taken at most once
    while (true) {
      auto more = entry();
      // The entries before a failed one are checked first: their failure is the one to report.
      if (!more) {
        TRY_VOID(settle(true));
        return std::unexpected(std::move(more).error());
      }
      if (!*more) break;
      TRY_VOID(settle(false));
    }
    TRY_VOID(settle(true));
    return finish();
  }

 private:
  // The stored content digest of an entry: none, unreadable, of another function, or this one.
  struct StoredDigest {
    enum class Kind { None, Invalid, Other, Sha256 } kind = Kind::None;
    DigestText digest;
  };

  // The checks of an entry that need its data digest, run in stream order once the digest is known.
  struct Pending {
    ManifestEntry got;
    const ManifestEntry* want = nullptr;
    std::string path;
    uint64_t typ = 0;
    std::optional<uint64_t> cluster;
    StoredDigest stored;
    std::shared_ptr<DataHashes::Job> data;  // none: got.hash is the digest
  };

  // Runs the waiting checks in order: all of them when wait is set, else those whose digest is done.
  // A failure ends the run; it is answered again by every later call.
  Status settle(bool wait) {
    if (settled_failure_) return std::unexpected(*settled_failure_);
    while (!pending_.empty()) {
      Pending& next = pending_.front();
      if (next.data && !wait && !hashes_.done(*next.data)) break;
      if (auto r = complete(next); !r) {
        settled_failure_ = r.error();
        pending_.clear();
        return r;
      }
      pending_.pop_front();
    }
    return {};
  }

  // The data of size bytes handed to the hashing threads, piece by piece as read.
  Result<std::shared_ptr<DataHashes::Job>> hash_ahead(uint64_t size) {
    if (size <= DataHashes::kBatched) {
      if (any_cancelled()) return fail_text(kBackupAbgebrochen);
      // A read from the source may settle the entries before, whose digests may be in the open batch:
      // it goes to the threads before this file's bytes are read into the batch after it.
      if (in_.buffered() < size) hashes_.hand_over();
      auto [job, room] = hashes_.small(static_cast<size_t>(size));
      auto read = read_exact(in_, room.data(), room.size());
      hashes_.filled(read.has_value());
      if (!read) return std::unexpected(std::move(read).error());
      return job;
    }
    auto job = hashes_.open();
    while (size > 0) {
      if (any_cancelled()) return fail_text(kBackupAbgebrochen);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(size, kHashPiece));
      std::vector<char> piece = hashes_.room(want);
      size_t got = 0;
      while (got < want) {
        auto n = in_.read(std::span<char>(piece).subspan(got, want - got));
        if (!n || *n == 0) {
          hashes_.add(*job, std::move(piece), false);
          return fail_text(n ? end_of_stream().text : n.error().text);
        }
        got += *n;
      }
      hashes_.add(*job, std::move(piece), true);
      size -= want;
    }
    hashes_.close(*job);
    return job;
  }

  Status complete(Pending& e) {
    ManifestEntry& got = e.got;
    const ManifestEntry& want = *e.want;
    const std::string& path = e.path;
    if (e.data) got.hash = hashes_.digest(*e.data);
    switch (e.stored.kind) {
      case StoredDigest::Kind::None:
        break;
      case StoredDigest::Kind::Invalid:
        return fail_text(kInvalidField);
      case StoredDigest::Kind::Other:
        return fail_text(fmt::format("AppleArchive-Inhaltsprüfsumme stimmt nicht: {}", path));
      case StoredDigest::Kind::Sha256:
        if (e.stored.digest != got.hash)
          return fail_text(fmt::format("AppleArchive-Inhaltsprüfsumme stimmt nicht: {}", path));
        break;
    }

    // Comparison: differences are collected, never end the run.
    auto labels = readback_differences(got, want);
    if (got.xattrs != want.xattrs) labels.emplace_back("Erweiterte Attribute im Archiv");
    if (!labels.empty()) {
      failed_ = true;
      if (problems_.size() < kMaxProblemLines) {
        std::string line = fmt::format("Archiv-Rückleseprüfung fehlgeschlagen bei {}: ", path);
        for (size_t i = 0; i < labels.size(); ++i) {
          if (i) line += ", ";
          line += labels[i];
        }
        problems_.push_back(std::move(line));
      }
    }
    apple_archive::Entry record;
    record.pat = path;
    record.typ = std::string(1, char(e.typ));
    if (got.link)
      record.lnk = text::lossy_utf8({reinterpret_cast<const char*>(got.link->data()), got.link->size()});
    record.dat = got.s;
    record.flg = got.flags;
    record.hlc = e.cluster;
    if (e.cluster) record.sh2 = got.hash.str();  // the listing rules compare digests only within a cluster
    listing_.add(record);
    return {};
  }

  Result<bool> entry() {
    // Header: one read call for the first byte tells the end of the stream.
    std::vector<uint8_t>& bytes = header_;
    bytes.assign(aa::kHeaderPrefixSize, 0);
    auto first = in_.read({reinterpret_cast<char*>(bytes.data()), 1});
    if (!first) return fail_text(first.error().text);
    if (*first == 0) return false;
    TRY_VOID(read_exact(in_, bytes.data() + 1, aa::kHeaderPrefixSize - 1));
    auto size = aa::header_size_from_prefix(bytes);
    if (!size) return fail_text("Ungültiger AppleArchive-Header");
    bytes.resize(*size, 0);
    TRY_VOID(read_exact(in_, bytes.data() + aa::kHeaderPrefixSize, *size - aa::kHeaderPrefixSize));
    auto parsed = aa::Header::parse(bytes);
    if (!parsed) return fail_text("AppleArchive-Header nicht lesbar");
    const aa::Header& h = *parsed;
    if (h.repeated_key()) return fail_text("Doppelte AppleArchive-Felder");
    if (any_cancelled()) return fail_text(kBackupAbgebrochen);
    Fields f(h);

    // Path.
    std::string path = TRY(f.string("PAT"));
    if (auto bad = text::utf8_error_offset(path)) return fail_text(utf8_error(*bad));
    const auto found = keys_.find(platform::name_spelling(path));
    if (!found) return fail_text(fmt::format("Unerwarteter Archiveintrag: {}", path));
    if (seen_[*found]) return fail_text(fmt::format("Doppelter Archiveintrag: {}", path));
    seen_[*found] = true;
    ++seen_count_;
    const ManifestEntry& want = manifest_[*found];

    // Type, permissions, flags, time, link target.
    ManifestEntry got = want;
    uint64_t typ = TRY(f.uint("TYP"));
    switch (typ) {
      case 'D':
        got.kind = "dir";
        break;
      case 'F':
        got.kind = "file";
        break;
      case 'L':
        got.kind = "link";
        break;
      default:
        return fail_text(fmt::format("Ungültiger Dateityp: {}", path));
    }
    const bool is_file = typ == 'F';
    got.s = 0;
    got.hash = is_file ? empty_digest_ : DigestText();
    uint64_t mod = TRY(f.uint("MOD"));
    if (mod > 07777) return fail_text(fmt::format("Ungültiger Zugriffsmodus: {}", path));
    got.mode = (want.mode & ~uint32_t{07777}) | static_cast<uint32_t>(mod);
    uint64_t flg = TRY(f.uint("FLG"));
    if (flg > UINT32_MAX) return fail_text("Ganzzahl passt nicht in das Feld FLG");
    got.flags = static_cast<uint32_t>(flg);
    auto mtm = h.get_timespec(TRY(f.index("MTM")));
    if (!mtm) return fail_text(kInvalidField);
    got.m = mtm->sec;
    got.mn = mtm->nsec;
    if (f.has("LNK")) {
      std::string target = TRY(f.string("LNK"));
      got.link = std::vector<uint8_t>(target.begin(), target.end());
    } else {
      got.link.reset();
    }
    got.xattrs.clear();
    got.acl.clear();
    std::optional<uint64_t> cluster;
    if (f.has("HLC")) cluster = TRY(f.uint("HLC"));

    // Hard links: one inode in the source is one cluster in the archive, and the reverse. An entry
    // outside a cluster is its own identity, which no other entry can claim: only clusters need the
    // reverse map.
    if (is_file) {
      const Identity id = cluster ? Identity{*cluster, kInCluster} : Identity{0, *found};
      Identity& of_inode = inode_identity_[inode_group_[*found]];
      if (of_inode.entry == kUnset)
        of_inode = id;
      else if (of_inode != id)
        return fail_text(fmt::format("Hardlink-Beziehung verloren: {}", path));
      if (cluster) {
        const Inode inode{want.dev, want.ino};
        auto [b, fresh_b] = by_cluster_.emplace(*cluster, inode);
        if (!fresh_b && b->second != inode) {
          return fail_text(fmt::format("Unerwartete Hardlink-Beziehung: {}", path));
        }
      }
    }

    // Blobs tile the payload in offset order.
    struct Blob {
      uint32_t key;
      uint64_t offset;
      uint64_t size;
    };
    std::vector<Blob> blobs;
    for (size_t i = 0; i < h.field_count(); ++i) {
      if (h.type(i) != aa::FieldType::Blob) continue;
      auto b = h.get_blob(i);
      if (!b) return fail_text(kInvalidField);
      blobs.push_back({h.key(i), b->offset, b->size});
    }
    std::stable_sort(blobs.begin(), blobs.end(),
                     [](const Blob& x, const Blob& y) { return x.offset < y.offset; });
    uint64_t position = 0;
    std::shared_ptr<DataHashes::Job> data;
    for (const Blob& b : blobs) {
      if (b.offset != position) return fail_text("Überlappende oder lückenhafte AppleArchive-Nutzdaten");
      if (b.size > UINT64_MAX - position) return fail_text("AppleArchive-Größenüberlauf");
      position += b.size;
      if (b.key == aa::key("ACL")) {
        got.acl = TRY(acl_blob(b.size, got.kind));
      } else if (b.key == aa::key("XAT")) {
        TRY_VOID(xat_blob(b.size, got));
      } else if (b.key == aa::key("DAT")) {
        if (!is_file) return fail_text("Dateidaten auf einem Nicht-Datei-Eintrag");
        got.s = b.size;
        data.reset();
        if (hashes_.threaded() && b.size > 0)
          data = TRY(hash_ahead(b.size));
        else
          got.hash = TRY(hash_with(in_, b.size, piece_));
      } else {
        return fail_text(fmt::format("Unbekannter AppleArchive-Datenblock: {:x}", b.key));
      }
    }
    if (position != h.payload_size()) return fail_text("AppleArchive-Nutzdatengröße stimmt nicht");
    StoredDigest stored;
    if (auto i = h.index_of(aa::key("SH2"))) {
      auto digest = h.get_hash(*i);
      if (!digest)
        stored.kind = StoredDigest::Kind::Invalid;
      else if (digest->function != aa::HashFunction::Sha256)
        stored.kind = StoredDigest::Kind::Other;
      else
        stored = {StoredDigest::Kind::Sha256, digest_text(digest->digest)};
    }
    pending_.push_back(
        {std::move(got), &want, std::move(path), typ, cluster, std::move(stored), std::move(data)});
    return true;
  }

  Result<std::string> acl_blob(uint64_t size, std::string_view kind) {
    if (size > aa::kMaxAclBlobSize) return fail_text("AppleArchive-ACL zu groß");
    std::vector<uint8_t> bytes(static_cast<size_t>(size), 0);
    TRY_VOID(read_exact(in_, bytes.data(), bytes.size()));
    auto blob = aa::AclBlob::from_encoded(bytes);
    if (!blob) return fail_text("Ungültige AppleArchive-ACL");
    return acl_text(*blob, kind);
  }

  Status xat_blob(uint64_t size, ManifestEntry& got) {
    uint64_t remaining = size;
    while (remaining > 0) {
      if (remaining < 5) return fail_text("Abgeschnittene AppleArchive-Attribute");
      uint8_t le[4];
      TRY_VOID(read_exact(in_, le, 4));
      uint64_t r = uint64_t(le[0]) | uint64_t(le[1]) << 8 | uint64_t(le[2]) << 16 | uint64_t(le[3]) << 24;
      if (r < 5 || r > remaining) return fail_text("Ungültige AppleArchive-Attributgröße");
      std::string name;
      while (true) {
        if (name.size() > kMaxAttributeName) return fail_text("Ungültiger AppleArchive-Attributname");
        char c;
        TRY_VOID(read_exact(in_, &c, 1));
        if (c == '\0') break;
        name += c;
        if (name.size() >= r - 4) return fail_text("Ungültiger AppleArchive-Attributname");
      }
      if (auto bad = text::utf8_error_offset(name)) return fail_text(utf8_error(*bad));
      if (name.empty()) return fail_text("Doppeltes oder leeres AppleArchive-Attribut");
      std::string digest = TRY(hash_with(in_, r - 5 - name.size(), piece_));
      if (!got.xattrs.edit().emplace(std::move(name), std::move(digest)).second) {
        return fail_text("Doppeltes oder leeres AppleArchive-Attribut");
      }
      remaining -= r;
    }
    return {};
  }

  Status finish() {
    if (seen_count_ != manifest_.size()) {
      std::string missing = "[";
      size_t listed = 0;
      for (size_t i = 0; i < keys_.size(); ++i) {
        if (listed == 10) break;
        if (seen_[keys_.entry(i)]) continue;
        if (listed++) missing += ", ";
        missing += quoted_key(keys_.key(i));
      }
      missing += "]";
      return fail_text(fmt::format("Unvollständiges Archiv: {} von {} Einträgen; fehlend: {}", seen_count_,
                                   manifest_.size(), missing));
    }
    // The listing rules' last pass needs room of its own: the maps above are done with.
    keys_ = {};
    seen_ = {};
    inode_group_ = {};
    inode_identity_ = {};
    by_cluster_ = {};
    if (auto valid = listing_.finish(); !valid) return fail_text(valid.error());
    if (!failed_) return {};
    std::string text;
    for (size_t i = 0; i < problems_.size(); ++i) {
      if (i) text += '\n';
      text += problems_[i];
    }
    return fail_text(std::move(text));
  }

  DataHashes hashes_;  // first in, last out: pending_ and the reads use it
  Settling settling_;
  BufferedReader in_;
  std::string root_;
  const std::vector<ManifestEntry>& manifest_;
  std::vector<char> piece_;  // one zero-filled hashing buffer for the whole run
  std::vector<uint8_t> header_;
  // Each entry's inode group: the entries of the manifest that share one (dev, ino).
  void group_inodes() {
    // The sort goes over the identities side by side, not through the entries, each device by the number
    // it got when first met.
    struct Key {
      uint64_t ino;
      uint32_t dev;
      uint32_t entry;
    };
    std::unordered_map<uint64_t, uint32_t> devices;
    std::vector<Key> order(manifest_.size());
    const ManifestEntry* last = nullptr;  // neighbours mostly share their device
    uint32_t dev = 0;
    for (size_t i = 0; i < manifest_.size(); ++i) {
      const ManifestEntry& e = manifest_[i];
      if (!last || e.dev != last->dev)
        dev = devices.emplace(e.dev, static_cast<uint32_t>(devices.size())).first->second;
      last = &e;
      order[i] = {e.ino, dev, static_cast<uint32_t>(i)};
    }
    parallel_sort(order.begin(), order.end(),
                  [](const Key& x, const Key& y) { return std::tie(x.dev, x.ino) < std::tie(y.dev, y.ino); });
    inode_group_.resize(manifest_.size());
    uint32_t groups = 0;
    for (size_t k = 0; k < order.size(); ++k) {
      if (k > 0 && (order[k].dev != order[k - 1].dev || order[k].ino != order[k - 1].ino)) ++groups;
      inode_group_[order[k].entry] = groups;
    }
    inode_identity_.assign(order.empty() ? 0 : groups + 1, Identity{});
  }

  const DigestText empty_digest_ = DigestText(sha256(""));
  KeyIndex keys_;
  std::vector<bool> seen_;  // by manifest index
  size_t seen_count_ = 0;
  std::vector<uint32_t> inode_group_;     // by manifest index
  std::vector<Identity> inode_identity_;  // by inode group: the archive identity its files carry
  std::unordered_map<uint64_t, Inode> by_cluster_;
  std::vector<std::string> problems_;
  apple_archive::ListingCheck listing_;  // the listing rules, fed entry by entry
  std::deque<Pending> pending_;
  std::optional<std::string> settled_failure_;
  bool failed_ = false;
};

}  // namespace

BufferedReader::BufferedReader(Reader& source, size_t capacity) : source_(source), buf_(capacity) {}

IoResult<size_t> BufferedReader::read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (pos_ == len_) {
    if (buf.size() >= buf_.size()) return source_.read(buf);
    auto n = source_.read(buf_);
    if (!n) return std::unexpected(n.error());
    pos_ = 0;
    len_ = *n;
    if (len_ == 0) return 0;
  }
  size_t n = std::min(buf.size(), len_ - pos_);
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

IoStatus BufferedReader::read_exact(std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = read(buf.subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(end_of_stream());
    got += *n;
  }
  return {};
}

Status verify(Reader& stream, std::string_view root, const std::vector<ManifestEntry>& manifest) {
  auto phase = work_progress::Phase::enter("Teilarchive: Quelldaten und macOS-Metadaten prüfen");
  Run run(stream, root, manifest);
  return run.go();
}

Result<std::string> hash_blob(Reader& stream, uint64_t size) {
  std::vector<char> piece(size == 0 ? 0 : kHashPiece, 0);
  return hash_with(stream, size, piece);
}

Result<std::string> acl_text(const platform::aa::AclBlob& blob, std::string_view kind) {
  ReadbackDir probe(TRY(restore::PrivateDir::temp()));
  std::string object = probe.path() + "/metadata";
  int rc;
  if (kind == "dir") {
    rc = ::mkdir(object.c_str(), 0777);
  } else if (kind == "link") {
    rc = ::symlink("missing", object.c_str());
  } else {
    int fd = ::open(object.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    rc = fd < 0 ? -1 : ::close(fd);
  }
  if (rc != 0) return fail_text(IoError::last().text);
  if (auto nul = probe.path().find('\0'); nul != std::string::npos) {
    return fail_text(fmt::format("NUL-Byte im Pfad an Position {}", nul));
  }
  if (!blob.apply_to_path(probe.path(), "metadata")) return fail_text(kInvalidField);
  return backup::read_acl(object);
}

}  // namespace tessary::native_stream
