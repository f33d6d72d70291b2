/*
 * Adapts the block codec in pbze to the Source and Sink interfaces. open_input looks at the
 * leading bytes to choose between passing the input on and decoding it, and compressing_sink
 * builds the writing counterpart. Both work on a stream the caller keeps, which the returned
 * object refers to for as long as it is used.
 */
#include "stream_codec.h"

#include <cstring>
#include <thread>

#include "platform/pbze.h"

namespace tessary::aatool {

namespace pbze = platform::pbze;

namespace {

constexpr uint8_t kRaw[4] = {'A', 'A', '0', '1'};

class PbzeSource final : public Source {
 public:
  PbzeSource(std::unique_ptr<Source> compressed, unsigned threads)
      : compressed_(std::move(compressed)),
        reader_([this](std::span<uint8_t> buf) { return compressed_->read(buf); }, threads) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    auto n = reader_.read(buf);
    if (!n) return fail_text("archive: " + n.error());
    return n;
  }

 private:
  // Declared before reader_ so that it is built first and destroyed last: the reader's callback
  // reads through it.
  std::unique_ptr<Source> compressed_;
  pbze::Reader reader_;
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

Result<std::unique_ptr<Source>> open_input(Source& input, unsigned threads) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<uint8_t> magic(4);
  size_t got = TRY(read_full(input, magic));
  magic.resize(got);
  const bool raw = got == 4 && std::equal(magic.begin(), magic.end(), kRaw);
  const bool compressed = got == 4 && pbze::has_magic(magic);
  // One to three bytes are refused too, since both forms need all four; zero bytes pass and take
  // the raw path.
  if (got != 0 && !raw && !compressed) return fail_text("archive: input is not an archive stream");
  // The bytes taken for the check go in front of the rest, so whoever reads the source sees the
  // stream from its start.
  auto source = std::make_unique<PrefixSource>(std::move(magic), input);
  if (compressed) return std::unique_ptr<Source>(std::make_unique<PbzeSource>(std::move(source), threads));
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
