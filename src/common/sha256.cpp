/*
 * Wraps an OpenSSL digest context for incremental, reusable hashing, and adds a variant that hands
 * full chunks to a worker thread. In that variant the caller fills a buffer, queues it when full,
 * and finish() waits for the queue to empty before hashing the remainder itself. One mutex and one
 * condition variable guard the queue, the spare buffers and the flags. The rest turns digests into
 * hex and hex into a compact stored form.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

namespace tessary {

namespace {

// The library's SHA-256, looked up once: an init with the built-in method looks it up again each time,
// under a lock all threads share.
const EVP_MD* sha256_method() {
  // A static local is initialized once even when several threads arrive together. The fetched
  // method is kept for the life of the process.
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

// A failing digest call means a broken library, never bad input: stop instead of giving a wrong digest.
void init(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, sha256_method(), nullptr) != 1) std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) std::abort();
  init(ctx_);
}

Sha256::~Sha256() {
  if (ctx_) EVP_MD_CTX_free(ctx_);
}

// The source is left with a null context, which the destructor skips; it must be assigned to
// before it hashes again.
Sha256::Sha256(Sha256&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& o) noexcept {
  std::swap(ctx_, o.ctx_);
  return *this;
}

void Sha256::update(const void* data, size_t len) {
  if (len && EVP_DigestUpdate(ctx_, data, len) != 1) std::abort();
}

Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_, d.data(), &n) != 1 || n != d.size()) std::abort();
  // A finalized context takes no more data until it is initialized again; this makes the object
  // start over with an empty message.
  init(ctx_);
  return d;
}

std::string Sha256::finish_hex() {
  return to_hex(finish());
}

struct BackgroundSha256::Impl {
  static constexpr size_t kChunk = size_t{4} << 20;
  static constexpr size_t kAhead = 2;

  Sha256 sha;  // the thread's while it runs
  std::vector<uint8_t> filling;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> queued;
  std::vector<std::vector<uint8_t>> spare;
  bool busy = false, stopping = false;
  std::thread worker;

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !queued.empty(); });
      // An empty queue here means stopping is set; chunks still queued at that point are hashed
      // first.
      if (queued.empty()) return;
      std::vector<uint8_t> chunk = std::move(queued.front());
      queued.pop_front();
      busy = true;
      // Hashing runs unlocked so that the caller can queue the next chunk meanwhile; busy tells
      // drain() that the popped chunk is not done yet.
      lock.unlock();
      sha.update(chunk.data(), chunk.size());
      lock.lock();
      busy = false;
      chunk.clear();
      spare.push_back(std::move(chunk));
      cv.notify_all();
    }
  }

  void submit() {
    std::unique_lock lock(mu);
    if (!worker.joinable()) worker = std::thread([this] { work(); });
    // Blocks the caller when hashing falls behind. With two chunks queued, one being hashed and
    // one just filled, four chunks of 4 MiB are alive, 16 MiB in all.
    cv.wait(lock, [&] { return queued.size() < kAhead; });
    queued.push_back(std::move(filling));
    if (!spare.empty()) {
      filling = std::move(spare.back());
      spare.pop_back();
    } else {
      filling = {};
    }
    cv.notify_all();
  }

  // Waits until the thread has hashed everything queued.
  void drain() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return queued.empty() && !busy; });
  }

  ~Impl() {
    if (!worker.joinable()) return;
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    worker.join();
  }
};

// The worker holds a pointer to Impl, which lives on the heap, so moving this object leaves that
// pointer valid.
BackgroundSha256::BackgroundSha256() : impl_(std::make_unique<Impl>()) {}
BackgroundSha256::~BackgroundSha256() = default;
BackgroundSha256::BackgroundSha256(BackgroundSha256&&) noexcept = default;
BackgroundSha256& BackgroundSha256::operator=(BackgroundSha256&&) noexcept = default;

void BackgroundSha256::update(const void* data, size_t len) {
  Impl& m = *impl_;
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    if (m.filling.capacity() < Impl::kChunk) m.filling.reserve(Impl::kChunk);
    const size_t take = std::min(len, Impl::kChunk - m.filling.size());
    m.filling.insert(m.filling.end(), p, p + take);
    p += take;
    len -= take;
    if (m.filling.size() == Impl::kChunk) m.submit();
  }
}

Sha256Digest BackgroundSha256::finish() {
  Impl& m = *impl_;
  // sha belongs to the worker while chunks are outstanding; once drained, this thread may add the
  // tail, which keeps the bytes in order. Without a full chunk no thread was started and there is
  // nothing to wait for.
  if (m.worker.joinable()) m.drain();
  m.sha.update(m.filling.data(), m.filling.size());
  m.filling.clear();
  return m.sha.finish();
}

std::string BackgroundSha256::finish_hex() {
  Sha256Digest d = finish();
  return to_hex(d.data(), d.size());
}

Sha256Digest sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string sha256_hex(std::string_view data) {
  return to_hex(sha256(data));
}

// Only lower-case digits become bytes, since str() writes lower case and must return the given
// text: one with "AF" in it stays a string. Because equal texts take the same form, comparing the
// variants compares the texts.
DigestText::DigestText(std::string_view text) {
  Sha256Digest bytes{};
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  if (text.size() == 2 * bytes.size()) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
      if (hi < 0 || lo < 0) {
        held_ = std::string(text);
        return;
      }
      bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    held_ = bytes;
    return;
  }
  held_ = std::string(text);
}

bool DigestText::empty() const {
  const auto* text = std::get_if<std::string>(&held_);
  return text && text->empty();
}

std::string DigestText::str() const {
  if (const auto* text = std::get_if<std::string>(&held_)) return *text;
  return to_hex(std::get<Sha256Digest>(held_));
}

std::ostream& operator<<(std::ostream& out, const DigestText& d) {
  return out << d.str();
}

std::string to_hex(const uint8_t* data, size_t len) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(len * 2, '\0');
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool digest_equal_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace tessary
