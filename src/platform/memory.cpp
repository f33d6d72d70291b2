/*
 * Turns meminfo text into byte counts, and passes the kernel a hint about large buffers. Each
 * statistics call takes the text from the override slot if it is filled and otherwise reads
 * /proc/meminfo afresh; both texts go through the same parser. Scoped overrides nest like a stack,
 * since each one holds the value it displaced and writes it back when it ends.
 */
#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/file_read.h"
#include "platform/override_slot.h"

namespace tessary::platform {

namespace {

OverrideSlot<std::string> g_text;

std::uint64_t saturating_kib(std::uint64_t kib) {
  // The product fits only up to UINT64_MAX / 1024; a larger figure is clamped, as wrapping would
  // make it look small.
  return kib > UINT64_MAX / 1024 ? UINT64_MAX : kib * 1024;
}

}  // namespace

Result<MemoryStats> parse_meminfo(std::string_view text) {
  MemoryStats s;
  bool total = false, free = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    // from_chars does not skip blanks, so they are passed over here. It stops at the first
    // non-digit: "   2048 kB" gives 2048, which becomes 2097152 bytes.
    size_t digits = rest.find_first_not_of(' ');
    if (digits == std::string_view::npos) continue;
    std::uint64_t kib = 0;
    auto [p, ec] = std::from_chars(rest.data() + digits, rest.data() + rest.size(), kib);
    if (ec != std::errc()) continue;
    std::uint64_t bytes = saturating_kib(kib);
    if (key == "MemTotal") {
      s.physical = bytes;
      total = true;
    } else if (key == "MemFree") {
      s.free = bytes;
      free = true;
    } else if (key == "Inactive(file)") {
      s.inactive = bytes;
    } else if (key == "SReclaimable") {
      s.purgeable = bytes;
    }
  }
  if (!total || !free) return fail_text("meminfo lacks MemTotal or MemFree");
  return s;
}

Result<MemoryStats> memory_stats() {
  std::optional<std::string> text = g_text.get();
  if (!text) {
    auto bytes = files::read_all("/proc/meminfo");
    if (!bytes) return fail_text("/proc/meminfo: " + bytes.error().text);
    text = std::move(*bytes);
  }
  return parse_meminfo(*text);
}

void prefer_huge_pages(const void* data, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (data == nullptr || page == 0 || size < (std::size_t{2} << 20)) return;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  // madvise needs a page-aligned start, so the range shrinks inward to the whole pages inside the
  // buffer. With 4096-byte pages, a buffer at 5000 starts at 8192.
  const auto begin = (at + page - 1) / page * page;
  const auto end = (at + size) / page * page;
  // Pointer arithmetic on the caller's buffer keeps its provenance.
  auto* first = const_cast<char*>(static_cast<const char*>(data)) + (begin - at);
  if (end > begin) (void)::madvise(first, end - begin, MADV_HUGEPAGE);
}

ScopedMemInfo::ScopedMemInfo(std::string meminfo_text) {
  previous_ = g_text.exchange(std::move(meminfo_text));
}

ScopedMemInfo::~ScopedMemInfo() {
  // An empty previous_ clears the slot, so later calls read /proc/meminfo again.
  g_text.exchange(std::move(previous_));
}

}  // namespace tessary::platform
