// Byte streams of the archive tool: a buffered reader and writer over a file descriptor, and the error texts
// the tool prints ("{path}: {system words}"). Single-threaded.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/raw_buffer.h"

namespace tessary::aatool {

// "{what}: {strerror}" for the errno err; what names the path or stream.
[[nodiscard]] std::unexpected<std::string> sys_fail(std::string_view what, int err);
// The same for the current errno.
[[nodiscard]] std::unexpected<std::string> sys_fail(std::string_view what);
// A path as it is shown in an error: UTF-8 with replacements, control characters escaped (one line).
[[nodiscard]] std::string shown(std::string_view path);

class Source {
 public:
  virtual ~Source() = default;
  // Up to buf.size() bytes; 0 only at the end of the stream.
  [[nodiscard]] virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual Status write(std::span<const uint8_t> data) = 0;
  // Writes out everything still held; the last call on a sink.
  [[nodiscard]] virtual Status finish() = 0;
};

// Reads until buf is full or the stream ends; the number of bytes read.
[[nodiscard]] Result<size_t> read_full(Source& source, std::span<uint8_t> buf);

// Reads of a file descriptor through one large buffer; reads at least as large as the buffer bypass it.
class FdSource final : public Source {
 public:
  FdSource(int fd, std::string name, size_t buffer_size = size_t(1) << 20);
  [[nodiscard]] Result<size_t> read(std::span<uint8_t> buf) override;

 private:
  [[nodiscard]] Result<size_t> raw_read(std::span<uint8_t> buf);
  int fd_;
  std::string name_;
  RawBuffer buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Hands out the bytes already read from a stream (its magic), then the rest of the stream.
class PrefixSource final : public Source {
 public:
  PrefixSource(std::vector<uint8_t> prefix, Source& rest) : prefix_(std::move(prefix)), rest_(rest) {}
  [[nodiscard]] Result<size_t> read(std::span<uint8_t> buf) override;

 private:
  std::vector<uint8_t> prefix_;
  size_t pos_ = 0;
  Source& rest_;
};

// Writes to a file descriptor through one large buffer; writes at least as large as the buffer bypass it.
class FdSink final : public Sink {
 public:
  FdSink(int fd, std::string name, size_t buffer_size = size_t(1) << 20);
  [[nodiscard]] Status write(std::span<const uint8_t> data) override;
  [[nodiscard]] Status finish() override;

 private:
  [[nodiscard]] Status raw_write(std::span<const uint8_t> data);
  int fd_;
  std::string name_;
  RawBuffer buffer_;
  size_t used_ = 0;
};

// Writes every byte of data to fd, retrying short and interrupted writes; name is used in the error.
[[nodiscard]] Status write_all(int fd, std::span<const uint8_t> data, std::string_view name);

}  // namespace tessary::aatool
