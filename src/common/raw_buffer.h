// A byte buffer whose memory is not cleared: pages a short stream never reaches are never touched, and
// nothing is written twice where a read fills the buffer anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tessary {

class RawBuffer {
 public:
  RawBuffer() = default;
  explicit RawBuffer(size_t size) : data_(std::make_unique_for_overwrite<uint8_t[]>(size)), size_(size) {}

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t* begin() { return data_.get(); }
  uint8_t* end() { return data_.get() + size_; }
  const uint8_t* begin() const { return data_.get(); }
  const uint8_t* end() const { return data_.get() + size_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace tessary
