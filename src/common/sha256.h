// SHA-256 through OpenSSL's EVP interface, written as 64 lower-case hexadecimal characters.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

struct evp_md_ctx_st;

namespace tessary {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, size_t len);
  void update(std::string_view data) { update(data.data(), data.size()); }
  [[nodiscard]] Sha256Digest finish();  // the object may be reused afterwards
  [[nodiscard]] std::string finish_hex();

 private:
  evp_md_ctx_st* ctx_;
};

// SHA-256 computed on a thread of its own, so that hashing overlaps with what the caller does next:
// update() copies the bytes into chunks the thread hashes in order, at most two chunks ahead of it.
// The thread starts with the first full chunk and ends with the object; finish() waits for it.
class BackgroundSha256 {
 public:
  BackgroundSha256();
  ~BackgroundSha256();
  BackgroundSha256(BackgroundSha256&&) noexcept;
  BackgroundSha256& operator=(BackgroundSha256&&) noexcept;

  void update(const void* data, size_t len);
  [[nodiscard]] Sha256Digest finish();  // the object may be reused afterwards
  [[nodiscard]] std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] Sha256Digest sha256(std::string_view data);
[[nodiscard]] std::string sha256_hex(std::string_view data);

[[nodiscard]] std::string to_hex(const uint8_t* data, size_t len);
template <size_t N>
[[nodiscard]] std::string to_hex(const std::array<uint8_t, N>& d) {
  return to_hex(d.data(), N);
}

// Exactly 64 characters, each 0-9, a-f or A-F.
[[nodiscard]] bool is_sha256_hex(std::string_view s);

// ASCII-case-insensitive comparison of two hex digests.
[[nodiscard]] bool digest_equal_ignore_case(std::string_view a, std::string_view b);

// A digest's text in little room: 64 lower-case hex digits are held as their 32 bytes, any other text
// (the empty one too) as it is. It reads and compares as the text it was given.
class DigestText {
 public:
  DigestText() = default;
  DigestText(std::string_view text);  // NOLINT(google-explicit-constructor): takes the place of a text
  DigestText(const std::string& text) : DigestText(std::string_view(text)) {}  // NOLINT
  DigestText(const char* text) : DigestText(std::string_view(text)) {}         // NOLINT
  explicit DigestText(const Sha256Digest& digest) : held_(digest) {}

  [[nodiscard]] bool empty() const;
  [[nodiscard]] std::string str() const;
  // The 32 bytes of a text held as them; none for any other text.
  [[nodiscard]] const Sha256Digest* bytes() const { return std::get_if<Sha256Digest>(&held_); }

  friend bool operator==(const DigestText&, const DigestText&) = default;

 private:
  std::variant<std::string, Sha256Digest> held_;
};

std::ostream& operator<<(std::ostream& out, const DigestText& d);

}  // namespace tessary
