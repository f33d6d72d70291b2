// The web UI built into the program: its Brotli-compressed files, decoded on each request.
#pragma once

#include <string>
#include <string_view>

#include "app/context.h"
#include "common/error.h"

namespace tessary::shell {

// The table generated at build time from dist/ (a placeholder page when dist/ is empty).
[[nodiscard]] app::AssetTable embedded_assets();

// The decoded bytes of one asset; fails when the stored bytes do not decode to the recorded size.
[[nodiscard]] Result<std::string> decode_asset(const app::Asset& asset);

// The MIME type for a request path, by its extension.
[[nodiscard]] std::string_view mime_type(std::string_view path);

}  // namespace tessary::shell
