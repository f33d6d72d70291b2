/*
 * Packs bytes into framed LZFSE blocks and unpacks them; workers only encode or decode, while sink
 * and source run on the caller's thread. The writer fills a current block, queues it as a job and
 * emits finished jobs from the front of the in-flight queue, so output order does not depend on
 * which worker ends first. The reader mirrors this, reading frames in order and waiting for the
 * front block. Call finish after the last write, since it sends the short final block. The first
 * stream error is kept and returned by later calls.
 */
#include "platform/pbze.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "common/raw_buffer.h"
#include "platform/lzfse.h"

namespace tessary::platform::pbze {
namespace {

constexpr uint8_t kMagic[4] = {'p', 'b', 'z', 'e'};
// Raw bytes the reader decodes ahead at most; streams of larger blocks are decoded one block at a time.
constexpr uint64_t kMaxAhead = uint64_t{64} << 20;

void put_be64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
// The first byte is the most significant: 00 00 00 00 00 01 00 00 gives 65536.
uint64_t get_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

bool has_magic(std::span<const uint8_t> prefix) {
  return prefix.size() >= 4 && std::memcmp(prefix.data(), kMagic, 4) == 0;
}

struct Writer::Impl {
  struct Job {
    std::vector<uint8_t> raw;
    std::vector<uint8_t> packed;
    bool done = false;
  };

  Sink sink;
  uint64_t block_size;
  unsigned threads;
  bool header_written = false, finished = false;
  std::string error;
  std::vector<uint8_t> current;
  std::vector<std::shared_ptr<Job>> spare;  // written jobs whose buffers the next blocks reuse
  lzfse::Encoder inline_encoder;            // used when threads == 1

  std::mutex mu;
  std::condition_variable work_cv, done_cv;
  std::deque<std::shared_ptr<Job>> inflight;  // in output order
  std::deque<std::shared_ptr<Job>> todo;
  bool stopping = false;
  std::vector<std::jthread> workers;

  void worker() {
    lzfse::Encoder enc;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mu);
        work_cv.wait(lock, [&] { return stopping || !todo.empty(); });
        if (todo.empty()) return;
        job = todo.front();
        todo.pop_front();
      }
      // The job's own buffer, kept from an earlier block: room for a block that does not shrink.
      job->packed.clear();
      job->packed.reserve(job->raw.size() + job->raw.size() / 16 + 64);
      enc.encode(job->raw, job->packed);
      {
        std::lock_guard lock(mu);
        // Set under mu, so that drain cannot test the flag, miss the notification and then sleep
        // for good.
        job->done = true;
      }
      done_cv.notify_all();
    }
  }

  Status emit(const Job& job) {
    uint8_t head[16];
    // Must be strictly smaller, because equal sizes tell the reader that the bytes are raw. A
    // 1000-byte block that packs to 1000 or 1010 bytes is written raw, with both sizes 1000.
    bool compressed = job.packed.size() < job.raw.size();
    const auto& body = compressed ? job.packed : job.raw;
    put_be64(head, job.raw.size());
    put_be64(head + 8, body.size());
    TRY_VOID(sink({head, 16}));
    return sink(body);
  }

  Status header() {
    if (header_written) return {};
    header_written = true;
    uint8_t head[12];
    std::memcpy(head, kMagic, 4);
    put_be64(head + 4, block_size);
    return sink({head, 12});
  }

  // Writes finished blocks from the front while more than keep are in flight.
  Status drain(size_t keep) {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mu);
        if (inflight.size() <= keep) return {};
        // Waits for the oldest block only; later ones that are already done stay queued, which
        // keeps the output in order.
        done_cv.wait(lock, [&] { return inflight.front()->done; });
        job = inflight.front();
        inflight.pop_front();
      }
      // Runs without the lock, so a slow sink does not hold up the workers.
      TRY_VOID(emit(*job));
      recycle(std::move(job));
    }
  }

  void recycle(std::shared_ptr<Job> job) {
    // A stale flag would let drain emit the reused job before it is encoded. The cleared vector
    // keeps its capacity for the next block.
    job->done = false;
    job->raw.clear();
    spare.push_back(std::move(job));
  }

  std::shared_ptr<Job> fresh_job() {
    if (spare.empty()) return std::make_shared<Job>();
    auto job = std::move(spare.back());
    spare.pop_back();
    return job;
  }

  Status submit() {
    // No empty block is written, so empty input yields just the 12-byte header.
    if (current.empty()) return {};
    auto job = fresh_job();
    std::swap(job->raw, current);  // current takes the spare job's emptied buffer
    if (threads == 1) {
      job->packed.clear();
      inline_encoder.encode(job->raw, job->packed);
      TRY_VOID(emit(*job));
      recycle(std::move(job));
      return {};
    }
    // Workers start with the first block, so a writer that never gets one creates no threads.
    if (workers.empty())
      for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { worker(); });
    {
      std::lock_guard lock(mu);
      inflight.push_back(job);
      todo.push_back(job);
    }
    work_cv.notify_one();
    // With 4 threads, the fifth block in flight makes the caller wait for the oldest one. This is
    // what bounds memory when the input outruns the encoders.
    return drain(threads);
  }

  Status fail(Status st) {
    if (!st) error = st.error();
    return st;
  }

  ~Impl() {
    {
      std::lock_guard lock(mu);
      // Without this flag the join below would wait forever on idle workers. Blocks not yet taken
      // by a worker are dropped, and the sink is not called from here.
      stopping = true;
      todo.clear();
    }
    work_cv.notify_all();
    workers.clear();  // joins
  }
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::~Writer() = default;

Result<std::unique_ptr<Writer>> Writer::create(Sink sink, uint64_t block_size, unsigned threads) {
  // A zero size would keep write looping without using up any input. The upper limit is the one
  // the reader enforces, so what is written can be read back.
  if (block_size == 0 || block_size > kMaxBlockSize)
    return fail_text(fmt::format("invalid block size {} (1 to {} bytes)", block_size, kMaxBlockSize));
  if (threads == 0) return fail_text("invalid thread count 0");
  auto impl = std::make_unique<Impl>();
  impl->sink = std::move(sink);
  impl->block_size = block_size;
  impl->threads = threads;
  return std::unique_ptr<Writer>(new Writer(std::move(impl)));
}

Status Writer::write(std::span<const uint8_t> data) {
  Impl& m = *impl_;
  if (!m.error.empty()) return fail_text(m.error);
  if (m.finished) return fail_text("write after the end of the pbze stream");
  if (auto st = m.header(); !st) return m.fail(st);
  while (!data.empty()) {
    if (m.current.capacity() < m.block_size) m.current.reserve(size_t(m.block_size));
    // Fills the current block no further than its end. With a block size of 4, a write of 10 bytes
    // takes 4, 4 and 2; two blocks are submitted and 2 bytes stay for the next write or finish.
    size_t take = std::min<size_t>(data.size(), size_t(m.block_size - m.current.size()));
    m.current.insert(m.current.end(), data.begin(), data.begin() + long(take));
    data = data.subspan(take);
    if (m.current.size() == m.block_size)
      if (auto st = m.submit(); !st) return m.fail(st);
  }
  return {};
}

Status Writer::finish() {
  Impl& m = *impl_;
  if (!m.error.empty()) return fail_text(m.error);
  if (m.finished) return {};
  m.finished = true;
  // Needed here too, for a stream that never had a write.
  if (auto st = m.header(); !st) return m.fail(st);
  if (auto st = m.submit(); !st) return m.fail(st);
  // Keeping 0 waits for every block still in flight; with one thread the queue is already empty.
  return m.fail(m.drain(0));
}

struct Reader::Block {
  // Bytes whose room is not cleared as it grows: every byte in use was written by a read or a decode.
  // The room is kept from block to block.
  class Room {
   public:
    [[nodiscard]] uint8_t* data() { return room_.data(); }
    [[nodiscard]] const uint8_t* data() const { return room_.data(); }
    [[nodiscard]] size_t size() const { return size_; }
    void clear() { size_ = 0; }
    // Keeps the first size() bytes.
    void resize(size_t n) {
      if (n > room_.size()) {
        // At least doubles the room, so growing in steps copies each byte only a few times on
        // average.
        RawBuffer larger(std::max(n, room_.size() * 2));
        if (size_ > 0) std::memcpy(larger.data(), room_.data(), size_);
        room_ = std::move(larger);
      }
      size_ = n;
    }

   private:
    RawBuffer room_;
    size_t size_ = 0;
  };

  Room stored, raw;  // kept from block to block, so their memory is reused
  uint64_t raw_size = 0;
  bool end = false;   // no block: the stream ended here
  bool done = false;  // decoded (or needing no decoding)
  std::string error;  // reported when the block's turn comes

  // A failed read can leave part of the stored bytes behind, so the sizes mean something only when
  // there is no error and no end.
  [[nodiscard]] bool packed() const { return error.empty() && !end && stored.size() != raw_size; }
  [[nodiscard]] const uint8_t* data() const { return packed() ? raw.data() : stored.data(); }
  // Also on a worker thread, where an exception would end the process: running out of memory is an error.
  void decode() {
    if (!packed()) return;
    try {
      raw.resize(size_t(raw_size));
      if (auto st = lzfse::decode_exact({stored.data(), stored.size()}, {raw.data(), raw.size()}); !st)
        error = fmt::format("pbze block does not decode: {}", st.error());
    } catch (const std::bad_alloc&) {
      error = "pbze block does not decode: out of memory";
    }
  }
};

// Worker threads decoding blocks while the caller reads the next ones.
struct Reader::Pool {
  std::mutex mu;
  std::condition_variable work_cv, done_cv;
  std::deque<std::unique_ptr<Block>> order;  // read, in stream order; touched by the caller only
  std::deque<Block*> todo;
  std::vector<std::unique_ptr<Block>> spare;
  bool stopping = false;
  bool input_over = false;  // the end or an error was read: nothing more is read
  std::vector<std::jthread> workers;

  void work() {
    for (;;) {
      Block* b;
      {
        std::unique_lock lock(mu);
        work_cv.wait(lock, [&] { return stopping || !todo.empty(); });
        if (stopping) return;
        b = todo.front();
        todo.pop_front();
      }
      b->decode();
      {
        std::lock_guard lock(mu);
        b->done = true;
      }
      done_cv.notify_all();
    }
  }

  ~Pool() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      todo.clear();
    }
    work_cv.notify_all();
    // A worker may still be decoding a block that order owns, so all must have ended before the
    // queues are destroyed.
    workers.clear();  // joins
  }
};

Reader::Reader(Source source, unsigned threads)
    : source_(std::move(source)), threads_(std::max(1u, threads)), current_(std::make_unique<Block>()) {}
Reader::~Reader() = default;

Result<size_t> Reader::read_fully(uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    // A source may return less than asked, so this loops; a result below n therefore means that
    // the input ended.
    size_t k = TRY(source_({p + got, n - got}));
    if (k == 0) break;
    if (k > n - got) return fail_text("pbze source returned more than asked");
    got += k;
  }
  return got;
}

Status Reader::read_block(Block& b) {
  b.end = false;
  b.done = false;
  b.error.clear();
  b.stored.clear();
  b.raw_size = 0;
  uint8_t head[16];
  size_t got = TRY(read_fully(head, 16));
  if (got == 0) {
    b.end = true;
    return {};
  }
  // Zero bytes at a frame boundary are the normal end; 1 to 15 bytes are a broken frame.
  if (got < 16) return fail_text("trailing bytes after the last pbze block");
  uint64_t raw = get_be64(head), stored = get_be64(head + 8);
  if (raw > block_size_)
    return fail_text(fmt::format("pbze block of {} bytes exceeds the block size {}", raw, block_size_));
  if (stored > raw) return fail_text(fmt::format("pbze block stores {} bytes for {} raw bytes", stored, raw));
  // Grown as the bytes arrive, so a block that claims more than the stream holds costs no more memory.
  while (b.stored.size() < stored) {
    size_t at = b.stored.size();
    // Starts at 1 MiB and then doubles what is there: 5 MiB of stored bytes arrive in steps of 1,
    // 1, 2 and 1 MiB.
    size_t step = std::min<size_t>(size_t(stored) - at, std::max<size_t>(at, 1 << 20));
    b.stored.resize(at + step);
    got = TRY(read_fully(b.stored.data() + at, step));
    if (got < step) return fail_text("truncated pbze block");
  }
  b.raw_size = raw;
  return {};
}

Status Reader::next_block() {
  if (!started_) {
    started_ = true;
    uint8_t head[12];
    size_t got = TRY(read_fully(head, 12));
    if (got < 4 || !has_magic({head, 4})) return fail_text("not a pbze stream");
    if (got < 12) return fail_text("truncated pbze header");
    block_size_ = get_be64(head + 4);
    if (block_size_ == 0 || block_size_ > kMaxBlockSize)
      return fail_text(fmt::format("invalid pbze block size {}", block_size_));
    // With 4 threads and 4 MiB blocks this is min(5, 16) = 5; with 32 MiB blocks it is 2. At 64
    // MiB only one block fits, so there is nothing to decode in parallel and the reader falls back
    // to one thread.
    ahead_ = size_t(std::min<uint64_t>(threads_ + 1, kMaxAhead / block_size_));
    if (ahead_ < 2) threads_ = 1;
  }
  if (threads_ > 1) {
    if (!pool_) {
      pool_ = std::make_unique<Pool>();
      for (unsigned i = 0; i < threads_; ++i) pool_->workers.emplace_back([p = pool_.get()] { p->work(); });
    }
    Pool& p = *pool_;
    // The caller has used up this block, as next_block runs only when no unread bytes are left, so
    // its buffers can be overwritten.
    if (current_) p.spare.push_back(std::move(current_));
    // Keeps every worker busy: one block more in flight than there are threads, within kMaxAhead.
    while (!p.input_over && p.order.size() < ahead_) {
      std::unique_ptr<Block> b;
      if (p.spare.empty()) {
        b = std::make_unique<Block>();
      } else {
        b = std::move(p.spare.back());
        p.spare.pop_back();
      }
      // The error is stored in the block and not returned yet, so the good blocks ahead of it are
      // still delivered first.
      if (auto st = read_block(*b); !st) b->error = st.error();
      p.input_over = b->end || !b->error.empty();
      // Asked before the block is queued, because a worker may change its error from then on.
      const bool decode = b->packed();
      if (!decode) b->done = true;
      Block* raw = b.get();
      p.order.push_back(std::move(b));
      if (decode) {
        {
          std::lock_guard lock(p.mu);
          p.todo.push_back(raw);
        }
        p.work_cv.notify_one();
      }
    }
    {
      std::unique_lock lock(p.mu);
      // order cannot be empty here: once the end or an error block has been taken from it, read no
      // longer calls next_block.
      p.done_cv.wait(lock, [&] { return p.order.front()->done; });
    }
    current_ = std::move(p.order.front());
    p.order.pop_front();
  } else {
    TRY_VOID(read_block(*current_));
    current_->decode();
  }
  Block& b = *current_;
  if (!b.error.empty()) return fail_text(b.error);
  if (b.end) {
    ended_ = true;
    return {};
  }
  // Points into current_, so it stays valid until the next call replaces or refills that block.
  data_ = b.data();
  pos_ = 0;
  len_ = size_t(b.raw_size);
  return {};
}

Result<size_t> Reader::read(std::span<uint8_t> out) {
  if (!error_.empty()) return fail_text(error_);
  size_t done = 0;
  while (done < out.size() && !ended_) {
    // A block with a raw size of 0 leaves both positions equal, so the loop simply goes on to the
    // next block.
    if (pos_ == len_) {
      if (auto st = next_block(); !st) {
        error_ = st.error();
        // Bytes already copied during this call are not reported when a later block fails.
        return fail_text(error_);
      }
      continue;
    }
    size_t k = std::min(out.size() - done, len_ - pos_);
    std::memcpy(out.data() + done, data_ + pos_, k);
    pos_ += k;
    done += k;
  }
  return done;
}

Result<std::vector<uint8_t>> compress(std::span<const uint8_t> data, uint64_t block_size, unsigned threads) {
  std::vector<uint8_t> out;
  auto w = TRY(Writer::create(
      [&](std::span<const uint8_t> b) -> Status {
        out.insert(out.end(), b.begin(), b.end());
        return {};
      },
      block_size, threads));
  TRY_VOID(w->write(data));
  TRY_VOID(w->finish());
  return out;
}

Result<std::vector<uint8_t>> decompress(std::span<const uint8_t> stream, unsigned threads) {
  size_t pos = 0;
  Reader r(
      [&](std::span<uint8_t> b) -> Result<size_t> {
        // Once everything is handed out k is 0, which the reader takes as the end of the input.
        size_t k = std::min(b.size(), stream.size() - pos);
        if (k > 0) std::memcpy(b.data(), stream.data() + pos, k);
        pos += k;
        return k;
      },
      threads);
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    size_t k = TRY(r.read(buf));
    // buf is never empty, so 0 can only mean the end of the stream. An output of 150000 bytes
    // comes as 65536, 65536, 18928 and then 0.
    if (k == 0) return out;
    out.insert(out.end(), buf, buf + k);
  }
}

}  // namespace tessary::platform::pbze
