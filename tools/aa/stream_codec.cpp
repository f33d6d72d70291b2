#include "stream_codec.h"

#include <cstring>

namespace tessary::aatool {

namespace {

constexpr uint8_t kRaw[4] = {'A', 'A', '0', '1'};
constexpr uint8_t kPbze[4] = {'p', 'b', 'z', 'e'};

}  // namespace

Result<std::unique_ptr<Source>> open_input(Source& input) {
  std::vector<uint8_t> magic(4);
  size_t got = TRY(read_full(input, magic));
  magic.resize(got);
  if (got == 0 || (got == 4 && std::memcmp(magic.data(), kRaw, 4) == 0))
    return std::unique_ptr<Source>(std::make_unique<PrefixSource>(std::move(magic), input));
  if (got == 4 && std::memcmp(magic.data(), kPbze, 4) == 0)
    return fail_text("archive: compressed streams are not supported yet");
  return fail_text("archive: input is not an archive stream");
}

Result<std::unique_ptr<Sink>> compressing_sink(Sink& out, size_t block_size, unsigned threads) {
  (void)out;
  (void)block_size;
  (void)threads;
  return fail_text("archive: compressed streams are not supported yet");
}

}  // namespace tessary::aatool
