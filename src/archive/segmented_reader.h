// Opening an archive file for reading as one raw archive stream. A part container (.aarset) is checked
// by its index and then decoded part by part: each part's compressed digest, its single "payload" entry
// and its raw size and digest are proven before the first byte of it is handed out. Parts of up to
// 128 MiB are decoded in memory when ram_parts::ready() allows it, others in a private folder in the
// temporary folder (5 GiB free required), so only one decoded part exists at a time. A plain LZFSE
// archive (.aar) is handed out as a throttled file stream.
//
// Threads: a stream may be moved to another thread (the runner's input pump) and is read by one at a
// time; its progress details and clean-up phases go to that thread's reporter. While a part of the memory
// road is handed out, one thread of the reader's own reads and checks the next part's compressed bytes
// (so at most one decoded part and one part's compressed bytes are held); it ends before the reader
// goes. The container is only
// read; a decoded part's folder is removed when the stream moves on or is dropped, and a failed
// decode_part leaves its leftovers in the caller's work folder.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "archive/ram_parts.h"
#include "archive/readback_dir.h"
#include "archive/segmented.h"
#include "common/error.h"
#include "common/reader.h"
#include "platform/fd.h"

namespace tessary::segmented {

// A container's raw stream, or a plain archive file through the throttle; errors as text.
[[nodiscard]] Result<std::unique_ptr<tessary::Reader>> open(const std::string& path);
// The same for a file the caller has opened: everything is read from that file (through a descriptor of
// its own), whatever the path names meanwhile; path chooses the throttle and names the file.
[[nodiscard]] Result<std::unique_ptr<tessary::Reader>> open(int fd, const std::string& path);

// Copies part out of the open container into work_dir (an empty private folder), checks both digests and
// the part's single "payload" entry, and returns the path of the decoded payload file inside it.
// Moves the container's file position.
[[nodiscard]] IoResult<std::string> decode_part(int container, const std::string& container_path,
                                                const Part& part, const std::string& work_dir);

// The same in memory: the decoded payload of part, checked. Moves the container's file position.
[[nodiscard]] IoResult<ram_parts::Bytes> decode_part_ram(int container, const std::string& container_path,
                                                         const Part& part);

// The raw stream of a checked container, one decoded part at a time. A failed part decode leaves the
// reader at that part without a source; it is not retried.
class Reader final : public tessary::Reader {
 public:
  Reader(std::string path, Index index, platform::UniqueFd container);
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // 0 for an empty buffer and at the end; "Backup abgebrochen" before any delivery while cancelled.
  [[nodiscard]] IoResult<size_t> read(std::span<char> buf) override;

 private:
  struct Memory {
    ram_parts::Bytes bytes;
    size_t position = 0;
  };

  [[nodiscard]] IoStatus decode_next();
  [[nodiscard]] bool memory_road(size_t i) const;
  // Starts reading part i's compressed bytes on a thread of its own when it takes the memory road.
  void read_ahead(size_t i);
  // Part i's checked compressed bytes: those read ahead, or read now.
  [[nodiscard]] IoResult<ram_parts::Bytes> compressed_of(size_t i);

  std::string path_;
  Index index_;
  platform::UniqueFd container_;
  std::optional<ReadbackDir> part_dir_;  // ends after source_: the payload file closes before its folder goes
  std::variant<std::monostate, platform::UniqueFd, Memory> source_;
  size_t next_ = 0;
  // The compressed bytes of part ahead_part_ being read meanwhile; waited for before the container closes.
  std::future<IoResult<ram_parts::Bytes>> ahead_;
  size_t ahead_part_ = 0;
};

}  // namespace tessary::segmented
