// "pbze" streams: the compressed form of an Apple Archive. Layout: "pbze", u64 BE block size, then blocks
// of {u64 BE raw size, u64 BE stored size, stored bytes} up to the end of the stream. A block whose stored
// size equals its raw size holds its bytes as they are; any other block is one LZFSE stream that decodes to
// exactly its raw size.
//
// Threads: the writer compresses blocks on up to `threads` worker threads (its own, joined when it ends) and
// hands them to the sink in order, from the caller's thread; the reader reads on the caller's thread and
// decodes there (threads == 1) or on up to `threads` worker threads of its own, a few blocks ahead.
// Memory: the writer holds at most threads + 1 blocks in flight; the reader one block, or with threads
// up to threads + 2 blocks but no more than about 64 MiB of raw bytes ahead (larger blocks: one at a
// time). Nothing is written to disk here; a failed writer leaves whatever the sink already took.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"

namespace tessary::platform::pbze {

inline constexpr uint64_t kDefaultBlockSize = 4u << 20;
inline constexpr uint64_t kMaxBlockSize = 256u << 20;

// Takes the next bytes of the output; an error stops the writer.
using Sink = std::function<Status(std::span<const uint8_t>)>;
// Fills up to the span's size with the next input bytes; 0 at the end of the input.
using Source = std::function<Result<size_t>(std::span<uint8_t>)>;

[[nodiscard]] bool has_magic(std::span<const uint8_t> prefix);

class Writer {
 public:
  // block_size: 1 to kMaxBlockSize bytes; threads: at least 1.
  [[nodiscard]] static Result<std::unique_ptr<Writer>> create(Sink sink, uint64_t block_size,
                                                              unsigned threads);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  [[nodiscard]] Status write(std::span<const uint8_t> data);
  // Writes the last block and waits for every block to reach the sink. Nothing may be written after it.
  [[nodiscard]] Status finish();

 private:
  struct Impl;
  explicit Writer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Reader {
 public:
  // threads: blocks decoded at once (0 counts as 1).
  explicit Reader(Source source, unsigned threads = 1);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Fills up to out.size() decoded bytes; 0 at the end of the stream. Refuses a bad magic or block size, a
  // raw size over the block size, a stored size over the raw size, a block that does not decode to its raw
  // size, a truncated block and bytes after the last whole block. After an error every call fails.
  [[nodiscard]] Result<size_t> read(std::span<uint8_t> out);

  [[nodiscard]] uint64_t block_size() const { return block_size_; }

 private:
  struct Block;
  struct Pool;
  [[nodiscard]] Status next_block();
  // Reads the next block's frame and stored bytes into b; b.end is set at the end of the stream.
  [[nodiscard]] Status read_block(Block& b);
  [[nodiscard]] Result<size_t> read_fully(uint8_t* p, size_t n);

  Source source_;
  unsigned threads_;
  size_t ahead_ = 0;  // blocks read ahead of the caller when threads_ > 1
  std::unique_ptr<Block> current_;
  std::unique_ptr<Pool> pool_;  // threads > 1; joined before the rest goes
  uint64_t block_size_ = 0;
  bool started_ = false, ended_ = false;
  std::string error_;
  size_t pos_ = 0, len_ = 0;  // unread part of the current block
  const uint8_t* data_ = nullptr;
};

// Whole-buffer conveniences.
[[nodiscard]] Result<std::vector<uint8_t>> compress(std::span<const uint8_t> data, uint64_t block_size,
                                                    unsigned threads);
[[nodiscard]] Result<std::vector<uint8_t>> decompress(std::span<const uint8_t> stream, unsigned threads = 1);

}  // namespace tessary::platform::pbze
