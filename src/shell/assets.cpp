/*
 * Decodes a built-in UI file into memory and picks its content type from the path's ending.
 */
#include "shell/assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>

namespace tessary::shell {

Result<std::string> decode_asset(const app::Asset& asset) {
  std::string out(asset.decoded_size, '\0');
  // size goes in as the buffer's capacity and comes back as the bytes written, so data too long
  // for decoded_size and data ending short of it both fail below.
  size_t size = out.size();
  auto r = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                                   reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != asset.decoded_size)
    return fail_text(fmt::format("{}: the embedded asset does not decode", asset.key));
  return out;
}

// Endings match case-sensitively: "a.PNG" falls through to application/octet-stream.
std::string_view mime_type(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".json")) return "application/json";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

}  // namespace tessary::shell
