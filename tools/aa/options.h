// The command lines the tool accepts; every other combination is refused.
//   archive (-D DIR | -d DIR -i NAME | -d DIR -exclude-regex ^$) -a raw|lzfse -include-field attr,xat,acl,sh2
//           -exclude-field uid,gid -exclude-type s -x [-o FILE] [-b SIZE] [-t N]
//   list -list-format json
//   extract -d DIR -exclude-field uid,gid -no-ignore-eperm -enable-holes -afsc lzfse
//   convert -a lzfse|raw [-b SIZE] [-t N]
// Options may come in any order, each at most once. -b is the compressed block size, -t the
// number of threads compressing, and for convert also decompressing, blocks (default: one per core).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"

namespace tessary::aatool {

enum class Verb { Archive, List, Extract, Convert };
enum class Selection { Tree, Entry, Contents };  // -D DIR; -d DIR -i NAME; -d DIR -exclude-regex ^$

struct Options {
  Verb verb = Verb::List;
  Selection selection = Selection::Tree;
  std::string dir;                    // -D or -d
  std::string name;                   // -i
  bool compress = false;              // -a lzfse
  std::optional<std::string> output;  // -o
  size_t block_size = 0;              // -b; 0: the compressed stream's default
  unsigned threads = 0;               // -t; 0: one per core
};

[[nodiscard]] Result<Options> parse_options(std::span<const std::string> args);

}  // namespace tessary::aatool
