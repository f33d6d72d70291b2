// LZFSE: our encoder and decoder of the format's streams. A stream is a sequence of blocks, each opened by
// a four-byte magic: "bvx2" and "bvx1" (LZ matches with finite-state entropy coding, packed or plain
// header), "bvxn" (LZVN, for small inputs), "bvx-" (stored), and the end marker "bvx$".
//
// The decoder checks every read against its input and every write against the caller's limit; a corrupt
// stream gives an error, never an over-read. The encoder writes "bvx2" blocks, "bvxn" for small inputs and
// "bvx-" when nothing else is smaller. Both are single-threaded and reentrant (an Encoder object is one
// thread's state); nothing touches the disk.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"

namespace tessary::platform::lzfse {

// Decodes one complete stream (through "bvx$", nothing after it) and appends the bytes to out. Fails when
// the decoded size would pass max_output bytes.
[[nodiscard]] Status decode(std::span<const uint8_t> stream, std::vector<uint8_t>& out, size_t max_output);

// Decodes one complete stream that must give exactly out.size() bytes.
[[nodiscard]] Status decode_exact(std::span<const uint8_t> stream, std::span<uint8_t> out);

class Encoder {
 public:
  Encoder();
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Appends the stream of input (blocks and the end marker) to out.
  void encode(std::span<const uint8_t> input, std::vector<uint8_t>& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One-shot convenience over Encoder.
[[nodiscard]] std::vector<uint8_t> encode(std::span<const uint8_t> input);

}  // namespace tessary::platform::lzfse
