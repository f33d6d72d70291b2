#include "stream_codec.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/pbze.h"

namespace tessary::aatool {

namespace pbze = platform::pbze;

namespace {

constexpr uint8_t kRaw[4] = {'A', 'A', '0', '1'};

class PbzeSource final : public Source {
 public:
  explicit PbzeSource(std::unique_ptr<Source> compressed)
      : compressed_(std::move(compressed)),
        reader_([this](std::span<uint8_t> buf) { return compressed_->read(buf); }) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    auto n = reader_.read(buf);
    if (!n) return fail_text("archive: " + n.error());
    return n;
  }

 private:
  std::unique_ptr<Source> compressed_;
  pbze::Reader reader_;
};

// Runs the reads of another source on a thread of its own, a few buffers ahead, so that decompressing
// overlaps with what the caller does with the bytes. Errors and the end reach the caller in order.
class ReadAheadSource final : public Source {
 public:
  explicit ReadAheadSource(std::unique_ptr<Source> inner) : inner_(std::move(inner)) {
    worker_ = std::jthread([this](std::stop_token stop) { pump(stop); });
  }
  ~ReadAheadSource() override {
    worker_.request_stop();
    {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    }
  }

  Result<size_t> read(std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || done_; });
    if (ready_.empty()) {
      if (!error_.empty()) return fail_text(error_);
      return 0;
    }
    Chunk& c = ready_.front();
    size_t n = std::min(buf.size(), c.bytes.size() - c.pos);
    std::memcpy(buf.data(), c.bytes.data() + c.pos, n);
    c.pos += n;
    if (c.pos == c.bytes.size()) {
      free_.push_back(std::move(c.bytes));
      ready_.pop_front();
      changed_.notify_all();
    }
    return n;
  }

 private:
  static constexpr size_t kChunk = size_t(4) << 20;
  static constexpr size_t kDepth = 3;
  struct Chunk {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
  };

  void pump(std::stop_token stop) {
    for (;;) {
      std::vector<uint8_t> bytes;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop.stop_requested() || ready_.size() < kDepth; });
        if (stop.stop_requested()) return;
        if (!free_.empty()) {
          bytes = std::move(free_.back());
          free_.pop_back();
        }
      }
      bytes.resize(kChunk);
      auto n = read_full(*inner_, bytes);
      std::lock_guard lock(mutex_);
      if (!n || *n == 0) {
        if (!n) error_ = n.error();
        done_ = true;
        changed_.notify_all();
        return;
      }
      bytes.resize(*n);
      ready_.push_back({std::move(bytes), 0});
      changed_.notify_all();
    }
  }

  std::unique_ptr<Source> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> ready_;
  std::vector<std::vector<uint8_t>> free_;
  bool done_ = false;
  std::string error_;
  std::jthread worker_;  // last: it stops and joins before the rest goes
};

class PbzeSink final : public Sink {
 public:
  explicit PbzeSink(std::unique_ptr<pbze::Writer> writer) : writer_(std::move(writer)) {}
  Status write(std::span<const uint8_t> data) override { return writer_->write(data); }
  Status finish() override { return writer_->finish(); }

 private:
  std::unique_ptr<pbze::Writer> writer_;
};

}  // namespace

Result<std::unique_ptr<Source>> open_input(Source& input) {
  std::vector<uint8_t> magic(4);
  size_t got = TRY(read_full(input, magic));
  magic.resize(got);
  const bool raw = got == 4 && std::equal(magic.begin(), magic.end(), kRaw);
  const bool compressed = got == 4 && pbze::has_magic(magic);
  if (got != 0 && !raw && !compressed) return fail_text("archive: input is not an archive stream");
  auto source = std::make_unique<PrefixSource>(std::move(magic), input);
  if (compressed)
    return std::unique_ptr<Source>(
        std::make_unique<ReadAheadSource>(std::make_unique<PbzeSource>(std::move(source))));
  return std::unique_ptr<Source>(std::move(source));
}

Result<std::unique_ptr<Sink>> compressing_sink(Sink& out, size_t block_size, unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  if (block_size == 0) block_size = pbze::kDefaultBlockSize;
  auto writer = pbze::Writer::create([&out](std::span<const uint8_t> bytes) { return out.write(bytes); },
                                     block_size, threads);
  if (!writer) return fail_text("archive: " + writer.error());
  return std::unique_ptr<Sink>(std::make_unique<PbzeSink>(std::move(*writer)));
}

}  // namespace tessary::aatool
