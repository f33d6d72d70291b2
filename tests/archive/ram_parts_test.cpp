// The in-memory part codec: the memory rule, the checks of a decoded part and the converter pump.
#include "archive/ram_parts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/sha256.h"
#include "platform/aa_header.h"
#include "platform/memory.h"
#include "platform/tool_path.h"
#include "services/cancel.h"
#include "support/fake_clock.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

namespace aa = platform::aa;
using ram_parts::Bytes;
using testing::FakeTool;
using testing::TempDir;
using testing::write_file;

// Takes MiB and writes kB, the unit of /proc/meminfo, so 8192 becomes 8388608 kB. SReclaimable
// stays at zero, so a row's available memory comes from its free and inactive figures alone.
std::string meminfo(uint64_t total_mib, uint64_t free_mib, uint64_t inactive_mib) {
  return "MemTotal: " + std::to_string(total_mib * 1024) +
         " kB\nMemFree: " + std::to_string(free_mib * 1024) +
         " kB\nInactive(file): " + std::to_string(inactive_mib * 1024) + " kB\nSReclaimable: 0 kB\n";
}

// Both conditions must hold: 8 GiB of physical memory, and 2 GiB available, counted as free memory
// plus half of the inactive file cache. The third row sits exactly on both limits and still
// passes, so the comparisons are inclusive.
TEST(RamPartsReady, PhysicalAndAvailableMemoryRule) {
  struct Case {
    uint64_t total_mib, free_mib, inactive_mib;
    bool ready;
  } cases[] = {
      {8192, 1536, 2048, true},  // 1.5 GiB + 2 GiB / 2 = 2.5 GiB
      {8192, 512, 2048, false},  // 0.5 + 1 = 1.5 GiB
      {8192, 1024, 2048, true},  // exactly 2 GiB
      {8090, 6000, 0, false},    // 7.9 GiB of memory, whatever is free
  };
  for (const auto& c : cases) {
    // The substitute lasts for one loop pass, so each row is judged on its own figures.
    platform::ScopedMemInfo fake(meminfo(c.total_mib, c.free_mib, c.inactive_mib));
    EXPECT_EQ(ram_parts::ready(), c.ready) << c.total_mib << " " << c.free_mib << " " << c.inactive_mib;
  }
  // With nothing free the real rule says no, so a yes inside the block can only come from the
  // override, and the no after it proves that the override ends with its scope.
  platform::ScopedMemInfo low(meminfo(8192, 0, 0));
  {
    ram_parts::ScopedReadyOverride forced(true);
    EXPECT_TRUE(ram_parts::ready());
  }
  EXPECT_FALSE(ram_parts::ready());
}

// A raw single-entry archive: the header built by fill, then payload bytes of its blobs' total size.
Bytes raw_archive(const std::function<void(aa::Header&)>& fill, const std::string& trailing_payload) {
  // The header size and the payload length are not compared here. A caller that declares blobs has
  // to pass matching bytes, or the case fails for another reason than the one it names.
  aa::Header h;
  fill(h);
  Bytes out(h.encoded().begin(), h.encoded().end());
  out.insert(out.end(), trailing_payload.begin(), trailing_payload.end());
  return out;
}

// 25 bytes long; the size checks below count from this length.
const std::string kPayload = "payload bytes of one part";

// The smallest header that decodes: type, path and data block, in that order. It returns void
// because ASSERT_TRUE needs that, and a failed assertion leaves this helper but not the test that
// called it.
void standard(aa::Header& h) {
  ASSERT_TRUE(h.append_uint(aa::key("TYP"), 70));
  ASSERT_TRUE(h.append_string(aa::key("PAT"), "payload"));
  ASSERT_TRUE(h.append_blob(aa::key("DAT"), kPayload.size()));
}

// The verdict on a raw archive held whole; the check of the archive streaming past in pieces of any
// length must come to the same verdict.
std::string unpack_error(const Bytes& raw, uint64_t size = kPayload.size(),
                         const std::string& digest = sha256_hex(kPayload)) {
  // The expected size and digest come from the caller and default to those of kPayload, so most
  // cases need to name only the raw bytes.
  auto r = ram_parts::payload_from_raw(raw, size, digest);
  // One byte at a time splits every multi-byte field, 5 and 7 cut at uneven places, and raw.size()
  // + 1 delivers the whole archive in one piece.
  for (size_t piece : {size_t{1}, size_t{5}, size_t{7}, size_t{64}, raw.size() + 1}) {
    auto streamed = ram_parts::check_raw(raw, piece, size, digest);
    EXPECT_EQ(streamed ? std::string("ok") : streamed.error().text, r ? std::string("ok") : r.error().text)
        << "in pieces of " << piece;
  }
  // The prefix keeps a decoded payload from being mistaken for an error text.
  if (r) return "ok:" + std::string(r->begin(), r->end());
  EXPECT_EQ(r.error().kind, IoErrorKind::Other);
  return r.error().text;
}

TEST(RamPartsDecode, RawArchiveChecks) {
  const std::string digest = sha256_hex(kPayload);
  Bytes good = raw_archive(standard, kPayload);
  EXPECT_EQ(unpack_error(good), "ok:" + kPayload);

  // Two complete archives back to back; each is valid alone, so the refusal must come from the
  // extra bytes after the first entry.
  Bytes two_entries = good;
  two_entries.insert(two_entries.end(), good.begin(), good.end());
  Bytes short_size = good;
  // Bytes 4 and 5 hold the header size, low byte first. 5 and 0 give 5, less than the 6 bytes that
  // the magic and the size field take up themselves.
  short_size[4] = 5;
  short_size[5] = 0;
  Bytes long_size = good;
  // Both bytes at 0xff give 65535, far beyond the end of this small archive.
  long_size[4] = 0xff;
  long_size[5] = 0xff;
  Bytes bad_field = good;
  // The magic takes bytes 0 to 3, the size 4 and 5, and the first key 6 to 8, which puts its
  // subtype at byte 9.
  bad_field[9] = '?';  // the subtype of TYP

  auto with = [](const std::function<void(aa::Header&)>& fill, const std::string& payload = kPayload) {
    return raw_archive(fill, payload);
  };
  // The ten extra bytes belong to the XAT blob of the last case. Blob data follows in header
  // order, so they come after the payload and must not appear in the result.
  std::string with_meta = kPayload + std::string(10, 'x');
  // A null error marks a case that must decode to kPayload.
  struct Case {
    const char* name;
    Bytes raw;
    const char* error;
  } cases[] = {
      {"too short", Bytes{'A', 'A', '0', '1', 6}, "Ungültiges RAM-Teilarchiv"},
      {"plain pbze", Bytes{'p', 'b', 'z', 'e', 0, 0, 0, 0}, "Ungültiges RAM-Teilarchiv"},
      {"header size below 6", short_size, "RAM-Teilarchiv-Größe stimmt nicht"},
      {"header size past the end", long_size, "RAM-Teilarchiv-Größe stimmt nicht"},
      {"unparseable header", bad_field, "RAM-Teilarchiv-Header ungültig"},
      {"second entry after the first", two_entries, "RAM-Teilarchiv-Nutzdaten ungültig"},
      {"no fields", with([](aa::Header&) {}, ""), "Teilarchiv ohne Datenblock"},
      {"no DAT", with([](aa::Header& h) { ASSERT_TRUE(h.append_uint(aa::key("TYP"), 70)); }, ""),
       "Teilarchiv ohne Datenblock"},
      {"second TYP", with([](aa::Header& h) {
         standard(h);
         ASSERT_TRUE(h.append_uint(aa::key("TYP"), 70));
       }),
       "Doppelter oder ungültiger Typ"},
      {"TYP as text", with([](aa::Header& h) { ASSERT_TRUE(h.append_string(aa::key("TYP"), "F")); }, ""),
       "Doppelter oder ungültiger Typ"},
      {"second PAT", with([](aa::Header& h) {
         standard(h);
         ASSERT_TRUE(h.append_string(aa::key("PAT"), "payload"));
       }),
       "Ungültiger Teilarchiv-Pfad"},
      {"PAT longer than its buffer", with([](aa::Header& h) {
         ASSERT_TRUE(h.append_uint(aa::key("TYP"), 70));
         // This path is refused while the field is read, whereas the short wrong name "data"
         // further down is read without complaint and fails in the final comparison, with a
         // different message.
         ASSERT_TRUE(h.append_string(aa::key("PAT"), "payload-and-more"));
         ASSERT_TRUE(h.append_blob(aa::key("DAT"), kPayload.size()));
       }),
       "Ungültiger Teilarchiv-Pfad"},
      {"second DAT", with([](aa::Header& h) {
         standard(h);
         // A second block of size 0 adds no bytes, so the sizes still agree and only the
         // repetition can cause the refusal.
         ASSERT_TRUE(h.append_blob(aa::key("DAT"), 0));
       }),
       "Doppelter Datenblock"},
      {"DAT not a blob", with([](aa::Header& h) { ASSERT_TRUE(h.append_uint(aa::key("DAT"), 1)); }, ""),
       "Ungültige Nutzdaten"},
      {"XAT over 64 KiB",
       with(
           [](aa::Header& h) {
             standard(h);
             // One byte over 65536. The trailing bytes are supplied in full, so the archive's
             // length is right and the limit alone decides.
             ASSERT_TRUE(h.append_blob(aa::key("XAT"), 65537));
           },
           kPayload + std::string(65537, 'x')),
       "Teilarchiv-Metadaten zu groß"},
      {"device number", with([](aa::Header& h) {
         standard(h);
         ASSERT_TRUE(h.append_uint(aa::key("DEV"), 1));
       }),
       "Unerwartetes Teilarchiv-Feld"},
      {"named data", with([](aa::Header& h) {
         ASSERT_TRUE(h.append_uint(aa::key("TYP"), 70));
         ASSERT_TRUE(h.append_string(aa::key("PAT"), "data"));
         ASSERT_TRUE(h.append_blob(aa::key("DAT"), kPayload.size()));
       }),
       "Teilarchiv enthält nicht genau die erwarteten Nutzdaten"},
      {"a directory", with([](aa::Header& h) {
         ASSERT_TRUE(h.append_uint(aa::key("TYP"), 68));
         ASSERT_TRUE(h.append_string(aa::key("PAT"), "payload"));
         ASSERT_TRUE(h.append_blob(aa::key("DAT"), kPayload.size()));
       }),
       "Teilarchiv enthält nicht genau die erwarteten Nutzdaten"},
      {"no TYP", with([](aa::Header& h) {
         // A missing type is not a field error; it shows up only when the finished entry is
         // compared with what was expected.
         ASSERT_TRUE(h.append_string(aa::key("PAT"), "payload"));
         ASSERT_TRUE(h.append_blob(aa::key("DAT"), kPayload.size()));
       }),
       "Teilarchiv enthält nicht genau die erwarteten Nutzdaten"},
      {"metadata fields allowed",
       with(
           [](aa::Header& h) {
             standard(h);
             for (const char* k : {"MTM", "CTM", "BTM"}) ASSERT_TRUE(h.append_timespec(aa::key(k), {1, 2}));
             for (const char* k : {"MOD", "FLG", "UID", "GID", "INO"})
               ASSERT_TRUE(h.append_uint(aa::key(k), 1));
             // A SHA-256 field holds 32 bytes. These zeros are not the payload's digest and the
             // case still succeeds: the digest passed in by the caller decides.
             std::vector<uint8_t> d(32, 0);
             ASSERT_TRUE(h.append_hash(aa::key("SH2"), aa::HashFunction::Sha256, d));
             ASSERT_TRUE(h.append_blob(aa::key("XAT"), 10));
           },
           with_meta),
       nullptr},
  };
  for (const auto& c : cases) {
    if (c.error)
      EXPECT_EQ(unpack_error(c.raw), c.error) << c.name;
    else
      EXPECT_EQ(unpack_error(c.raw), "ok:" + kPayload) << c.name;
  }

  // Expecting 24 bytes where the archive holds 25 gives the mismatch error, although the digest is
  // right.
  EXPECT_EQ(unpack_error(good, kPayload.size() - 1),
            "Teilarchiv enthält nicht genau die erwarteten Nutzdaten");
  // The digest is compared as text, so the same value in upper case counts as different; callers
  // must pass lower-case hex.
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(unpack_error(good, kPayload.size(), upper), "Entpackte Prüfsumme stimmt nicht");
  EXPECT_EQ(unpack_error(good, kPayload.size(), sha256_hex("other")), "Entpackte Prüfsumme stimmt nicht");
}

// Through the archive tool itself.
TEST(RamPartsCodec, EncodeDecodeRoundTrip) {
  std::string text;
  // Repeatable, varied lines: i = 1 gives 7919 and i = 13 gives 102947 % 100003 = 2944. The text
  // ends at the first line that reaches 3 MiB, so it spans several of the 1 MiB blocks the tool is
  // asked for.
  for (uint64_t i = 0; text.size() < (3u << 20); ++i)
    text += "line " + std::to_string(i * 7919 % 100003) + "\n";
  // The empty payload must also yield an archive with the magic and decode back to nothing.
  for (const std::string& payload : {text, std::string()}) {
    Bytes bytes(payload.begin(), payload.end());
    auto part = ram_parts::encode(bytes);
    ASSERT_TRUE(part) << part.error().text;
    // Must stop the test on failure, since the next line reads four bytes without checking the
    // length.
    ASSERT_GE(part->size(), 4u);
    EXPECT_EQ(std::string(part->begin(), part->begin() + 4), "pbze");
    std::string digest = sha256_hex(payload);
    auto back = ram_parts::decode(*part, payload.size(), digest);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_TRUE(*back == bytes);
    auto shared = std::make_shared<const Bytes>(*part);
    auto checked = ram_parts::check(shared, payload.size(), digest);
    EXPECT_TRUE(checked) << checked.error().text;
    auto wrong = ram_parts::check(shared, payload.size(), sha256_hex(payload + "x"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text, "Entpackte Prüfsumme stimmt nicht");

    // This changes digest in place, so the size check below computes a fresh lower-case one; there
    // the wrong size is the only difference.
    for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto upper = ram_parts::decode(*part, payload.size(), digest);
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().text, "Entpackte Prüfsumme stimmt nicht");
    auto other_size = ram_parts::decode(*part, payload.size() + 1, sha256_hex(payload));
    ASSERT_FALSE(other_size);
    EXPECT_EQ(other_size.error().text, "Teilarchiv enthält nicht genau die erwarteten Nutzdaten");
  }
}

// Callers encode and decode on several threads at once; each gets its own payload back.
TEST(RamPartsCodec, ConcurrentRoundTripsKeepTheirOwnData) {
  constexpr int kThreads = 4;
  // Every slot starts as an error, so a thread that stores nothing shows up as a failure. The
  // vector keeps its size and each thread writes only its own slot, so no lock is needed.
  std::vector<Result<Bytes>> back(kThreads, fail_text("not run"));
  std::vector<Bytes> payloads;
  for (int t = 0; t < kThreads; ++t) {
    Bytes p(size_t{1} << 20);
    // The multiplier differs per thread, so mixed-up data is noticed: at i = 128 thread 0 has 384
    // >> 7 = 3 and thread 1 has 512 >> 7 = 4.
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>((i * (t + 3)) >> 7);
    payloads.push_back(std::move(p));
  }
  {
    // The jthreads join at the end of this block, so the results are complete before the loop
    // below reads them.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // The index is captured by value because the loop variable moves on while the threads run.
        // Errors are stored in the slot and asserted later on the test's own thread.
        auto part = ram_parts::encode(payloads[t]);
        if (!part) {
          back[t] = fail_text(part.error().text);
          return;
        }
        const std::string digest = sha256_hex(
            std::string_view(reinterpret_cast<const char*>(payloads[t].data()), payloads[t].size()));
        auto decoded = ram_parts::decode(std::move(*part), payloads[t].size(), digest);
        back[t] = decoded ? Result<Bytes>(std::move(*decoded)) : fail_text(decoded.error().text);
      });
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(back[t]) << t << ": " << back[t].error();
    EXPECT_TRUE(*back[t] == payloads[t]) << t;
  }
}

// GoogleTest builds a new fixture for each test, so each one gets its own directory, which
// outlives the fake tools created in the test body.
class RamPartsTool : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(RamPartsTool, DecodeRefusesBeforeStartingTheTool) {
  // If the tool were started, its status 9 would give another error and the call would be
  // recorded; the empty call list at the end proves that neither decode got that far.
  FakeTool tool(dir.path(), platform::Tool::Aa, "exit 9");
  auto uncompressed =
      ram_parts::decode(raw_archive(standard, kPayload), kPayload.size(), sha256_hex(kPayload));
  ASSERT_FALSE(uncompressed);
  EXPECT_EQ(uncompressed.error().text, "Teilarchive müssen native LZFSE-Archive sein");
  // 134217729 is 128 MiB plus one byte. The input carries the right magic, so the size limit is
  // what refuses it.
  auto too_big = ram_parts::decode(Bytes{'p', 'b', 'z', 'e'}, 134217729, sha256_hex(""));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text, "RAM-Teilarchiv zu groß");
  EXPECT_TRUE(tool.calls().empty());
}

TEST_F(RamPartsTool, DecodeChecksWhatTheToolGaveBack) {
  // The converter's answer is a raw archive holding a second entry.
  Bytes raw = raw_archive(standard, kPayload);
  Bytes doubled = raw;
  doubled.insert(doubled.end(), raw.begin(), raw.end());
  write_file(dir / "raw", std::string(doubled.begin(), doubled.end()));
  // The script drains its input before answering and ignores what it read, so the bytes after the
  // magic in the decode below can be arbitrary.
  FakeTool tool(dir.path(), platform::Tool::Aa, "cat >/dev/null; cat '" + (dir / "raw") + "'");
  auto r = ram_parts::decode(Bytes{'p', 'b', 'z', 'e', 1, 2, 3}, kPayload.size(), sha256_hex(kPayload));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "RAM-Teilarchiv-Nutzdaten ungültig");
  // Checked with ASSERT because the next line indexes the first call.
  ASSERT_EQ(tool.calls().size(), 1u);
  EXPECT_EQ(tool.calls()[0], (std::vector<std::string>{"convert", "-a", "raw", "-b", "1m", "-t", "2"}));
}

TEST_F(RamPartsTool, ConvertPassesInputAndOutputThrough) {
  // tr writes while it is still reading. A pump that sent all its input before reading would
  // deadlock: the full output pipe stops tr, which then stops taking input.
  FakeTool tool(dir.path(), platform::Tool::Aa, "tr a-z A-Z");
  std::string big(3 << 20, 'q');  // more than a pipe holds, in both directions at once
  auto r = ram_parts::convert(Bytes(big.begin(), big.end()), "lzfse");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(std::string(r->begin(), r->end()), std::string(3 << 20, 'Q'));
  EXPECT_EQ(tool.calls()[0], (std::vector<std::string>{"convert", "-a", "lzfse", "-b", "1m", "-t", "2"}));
}

TEST_F(RamPartsTool, ConvertFailures) {
  // Any text on stderr is a failure even with status 0. The octal 377 is byte 0xFF, invalid in
  // UTF-8, and comes back as U+FFFD, the bytes EF BF BD. The expected literal is split because the
  // hex escape would otherwise swallow the following b. The last row writes 129 MiB, above
  // kMaxOutput.
  struct Case {
    const char* name;
    std::string script;
    std::string error;
  } cases[] = {
      {"warning with status 0", "cat >/dev/null; printf 'warn\\n' >&2",
       "AppleArchive (exit status: 0): warn\n"},
      {"exit status", "cat >/dev/null; exit 3", "AppleArchive (exit status: 3): "},
      {"killed", "kill -9 $$", "AppleArchive (signal: 9 (SIGKILL)): "},
      {"invalid UTF-8 on stderr", "printf 'a\\377b' >&2",
       "AppleArchive (exit status: 0): a\xEF\xBF\xBD"
       "b"},
      {"output over the limit", "dd if=/dev/zero bs=1048576 count=129 status=none",
       "AppleArchive-Ausgabe überschreitet RAM-Grenze"},
  };
  for (const auto& c : cases) {
    FakeTool tool(dir.path(), platform::Tool::Aa, c.script);
    // Some scripts end without reading these 100 bytes, so the pump may find the input pipe
    // closed; the expected error is still the tool's own status or output.
    auto r = ram_parts::convert(Bytes(100, 'x'), "raw");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
    EXPECT_EQ(r.error().kind, IoErrorKind::Other) << c.name;
  }
  // The output limit itself is still accepted.
  FakeTool exact(dir.path(), platform::Tool::Aa,
                 "cat >/dev/null; dd if=/dev/zero bs=262144 count=513 status=none");
  // 513 blocks of 256 KiB are 134479872 bytes, or 128 MiB plus 256 KiB, which equals kMaxOutput.
  auto r = ram_parts::convert(Bytes(1, 'x'), "raw");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->size(), ram_parts::kMaxOutput);

  // Takes over from the fake above, which is still in scope. A tool that cannot be found is
  // reported as NotFound, not as Other like the failures of a running tool.
  platform::ScopedToolOverride missing(platform::Tool::Aa, dir / "no-such-tool");
  auto start = ram_parts::convert(Bytes(1, 'x'), "raw");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().kind, IoErrorKind::NotFound);
}

TEST_F(RamPartsTool, ConvertStopsOnCancellationAndOnTheTimeLimit) {
  using namespace std::chrono;
  // A tool that ends only when killed (exec: the killed child holds the pipes alone), so a convert that
  // waited it out would never return.
  FakeTool tool(dir.path(), platform::Tool::Aa, "exec sleep infinity");
  BACKUP_CANCELLED = true;
  auto r = ram_parts::convert(Bytes(10, 'x'), "raw");
  // The flag is global, so it is reset before the assertions: a failing ASSERT returns at once and
  // would leave later tests cancelled.
  BACKUP_CANCELLED = false;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Backup abgebrochen");

  testing::FakeClock fake;
  std::stop_source finished;
  // One advance would not be enough, since it could come before convert has noted its start time;
  // the limit would then count from the moved clock and never pass.
  std::jthread later([&] {
    // Moves the clock past the limit again and again, whenever the pump has read it.
    while (fake.await_reads(1, finished.get_token())) fake.advance(seconds(601));
  });
  r = ram_parts::convert(Bytes(10, 'x'), "raw");
  // The stop must come before the join: the helper loops until await_reads sees it, so joining
  // first could wait forever.
  finished.request_stop();
  later.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "AppleArchive-Zeitlimit überschritten");
}

TEST_F(RamPartsTool, ClosedOutputWithLiveToolDoesNotSpin) {
  // The tool closes its output first and keeps running a while: the pump sees the end and waits.
  FakeTool tool(dir.path(), platform::Tool::Aa, "printf out; exec >&-; sleep 0.4; cat >/dev/null");
  timespec before{}, after{};
  // This clock counts the CPU time of the calling thread, so time spent blocked adds nothing and a
  // busy loop shows in full.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
  auto r = ram_parts::convert(Bytes(10, 'x'), "raw");
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(std::string(r->begin(), r->end()), "out");
  // The nanosecond difference may be negative and still add up: from 1.9 s to 2.05 s is 1 - 0.85 =
  // 0.15.
  double cpu = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator maps the shadow of the reserved output buffer up front, which costs CPU
  // time of its own; the spin check is the normal build's.
  (void)cpu;
#else
  // Spinning through the sleep would cost about 0.4 seconds, twice this bound, while a blocked
  // wait stays far below it.
  EXPECT_LT(cpu, 0.2);
#endif
}

}  // namespace
}  // namespace tessary
