// Parses arbitrary bytes as each of the three inventory texts. Whatever passes must be safe to hand
// to a tool (no name or id that reads as an option), and a Brewfile entry the writer puts back must
// parse to the same entry when its values need no escapes.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "inventory/parsers.h"

using namespace tessary::restore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto ids = mas_ids(text)) {
    if (!std::ranges::is_sorted(*ids) || std::ranges::adjacent_find(*ids) != ids->end()) std::abort();
    for (const std::string& id : *ids)
      if (id.empty() || id.size() > 20 ||
          !std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; }))
        std::abort();
  }

  if (auto ids = extension_ids(text))
    for (const std::string& id : *ids)
      if (id.empty() || id.front() == '-' || std::ranges::count(id, '.') != 1) std::abort();

  if (auto entries = brew_entries(text)) {
    for (const BrewEntry& entry : *entries) {
      if (entry.name.empty() || entry.name.front() == '-') std::abort();
      bool plain = std::ranges::none_of(entry.options, [](const auto& option) {
        return option.second.find_first_of("'\\") != std::string::npos;
      });
      if (!plain) continue;
      auto again = brew_entries(extension_brewfile({&entry}));
      if (!again || again->size() != 1) std::abort();
      const BrewEntry& back = again->front();
      // The kinds without options lose their tail by design.
      if (back.kind != entry.kind || back.name != entry.name || back.options != entry.options) std::abort();
    }
  }
  return 0;
}
