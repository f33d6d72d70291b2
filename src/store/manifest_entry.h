// ManifestEntry: one file-system entry of a backed-up source, and its one JSON form (compact, 17 keys
// in field order). The manifest writer and reader stream: records are serialised into a bounded
// buffer handed to a sink, and parsed straight from the input into records, with no JSON tree.
// Pure code; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_stream.h"
#include "common/sha256.h"

namespace tessary {

// An optional value held outside the entry: none costs one pointer. Copies copy the value.
template <typename T>
class OptionalBox {
 public:
  OptionalBox() = default;
  OptionalBox(std::nullopt_t) {}                                          // NOLINT
  OptionalBox(T value) : held_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  OptionalBox(const OptionalBox& other) : held_(other.held_ ? std::make_unique<T>(*other.held_) : nullptr) {}
  OptionalBox(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(const OptionalBox& other) {
    if (this != &other) held_ = other.held_ ? std::make_unique<T>(*other.held_) : nullptr;
    return *this;
  }
  OptionalBox& operator=(OptionalBox&&) noexcept = default;
  ~OptionalBox() = default;

  explicit operator bool() const { return held_ != nullptr; }
  [[nodiscard]] bool has_value() const { return held_ != nullptr; }
  const T& operator*() const { return *held_; }
  T& operator*() { return *held_; }
  const T* operator->() const { return held_.get(); }
  T* operator->() { return held_.get(); }
  void reset() { held_.reset(); }

  friend bool operator==(const OptionalBox& a, const OptionalBox& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
  }

 private:
  std::unique_ptr<T> held_;
};

// A value most entries leave at its default, held outside the entry so that the default costs one pointer.
// Reads see the value (the default when none is held); changes go through assignment, edit() or clear().
template <typename T>
class Rare {
 public:
  Rare() = default;
  Rare(T value) { *this = std::move(value); }  // NOLINT(google-explicit-constructor): stands for a T
  Rare& operator=(T value) {
    if (value == T{})
      held_.reset();
    else
      held_ = std::move(value);
    return *this;
  }

  [[nodiscard]] const T& get() const { return held_ ? *held_ : none(); }
  operator const T&() const { return get(); }  // NOLINT(google-explicit-constructor)
  const T* operator->() const { return &get(); }
  [[nodiscard]] auto begin() const { return get().begin(); }
  [[nodiscard]] auto end() const { return get().end(); }
  [[nodiscard]] bool empty() const { return get().empty(); }
  // The value to change in place.
  T& edit() {
    if (!held_) held_ = T{};
    return *held_;
  }
  void clear() { held_.reset(); }
  template <typename K>
  auto& operator[](K&& key) {
    return edit()[std::forward<K>(key)];
  }

  friend bool operator==(const Rare& a, const Rare& b) { return a.get() == b.get(); }
  template <typename U>
  friend bool operator==(const Rare& a, const U& b) {
    return a.get() == b;
  }

 private:
  static const T& none() {
    static const T value{};
    return value;
  }
  OptionalBox<T> held_;
};

struct ManifestEntry {
  std::string p;                           // path below the scanned root, "/"-joined; "" for the root itself
  uint64_t s = 0;                          // size of a regular file, else 0
  std::string kind;                        // "file", "dir" or "link"
  DigestText hash;                         // SHA-256 of a file's content, lower-case hex; "" otherwise
  OptionalBox<std::vector<uint8_t>> link;  // a link's target bytes; none for other kinds
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t m = 0;   // modification time, seconds
  int64_t mn = 0;  // and nanoseconds
  int64_t c = 0;   // status-change time, seconds
  int64_t cn = 0;  // and nanoseconds
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t flags = 0;                               // BSD file flags
  Rare<std::map<std::string, std::string>> xattrs;  // name -> SHA-256 of the value, in byte order of names
  Rare<std::string> acl;                            // extended ACL text; "" when none

  // All 17 fields equal, byte for byte and number for number.
  [[nodiscard]] bool eq(const ManifestEntry& other) const;
  bool operator==(const ManifestEntry&) const = default;
  [[nodiscard]] ManifestEntry clone() const { return *this; }
};

// Appends the compact JSON object of e.
void append_manifest_entry(std::string& out, const ManifestEntry& e);
[[nodiscard]] std::string to_json(const ManifestEntry& e);

// Reads one record object: every key but `link` required, no unknown or repeated key.
[[nodiscard]] Status read_manifest_entry(json::Reader& in, ManifestEntry& out);
[[nodiscard]] Result<ManifestEntry> parse_manifest_entry(std::string_view text);

// A manifest: one JSON array of records. The writer hands the text to sink in pieces of about
// chunk bytes and stops at the first failing piece.
using ChunkSink = std::function<Status(std::string_view)>;
[[nodiscard]] Status write_manifest(const std::vector<ManifestEntry>& entries, const ChunkSink& sink,
                                    size_t chunk = size_t{1} << 20);
[[nodiscard]] std::string manifest_to_json(const std::vector<ManifestEntry>& entries);

// Reads a whole manifest document (nothing but white space may follow the array); fails as a whole
// on the first bad record. With the input's total size the list is sized from the bytes per record
// seen so far, instead of growing by doubling.
[[nodiscard]] Result<std::vector<ManifestEntry>> read_manifest(json::Reader& in, uint64_t input_size = 0);
[[nodiscard]] Result<std::vector<ManifestEntry>> parse_manifest(std::string_view text);

}  // namespace tessary
