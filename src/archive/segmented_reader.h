// Opening an archive file for reading as one raw archive stream. A part container (.aarset) is checked
// by its index and then decoded part by part: each part's compressed digest, its single "payload" entry
// and its raw size and digest are proven before the first byte of it is handed out. Parts of up to
// 128 MiB are decoded in memory when ram_parts::ready() allows it, others in a private folder in the
// temporary folder (5 GiB free required), so only one decoded part exists at a time. A plain LZFSE
// archive (.aar) is handed out as a throttled file stream.
//
// Threads: a stream may be moved to another thread (the runner's input pump) and is read by one at a
// time; its progress details and clean-up phases go to that thread's reporter. Parts of the memory road
// are decoded ahead, in order, on three threads of the reader's own while the current part is handed out,
// within a bound on the memory they hold (see segmented_reader.cpp); parts are still handed out and
// reported one after the other, and a part whose decode ahead failed is decoded again when it is due,
// so that its failure is reported then and as it is then. The threads are joined before the reader goes.
// The container is only read; a decoded part's folder is removed when the stream moves on or is
// dropped, and a failed decode_part leaves its leftovers in the caller's work folder.
#pragma once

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
// Reads at the part's offset; the container's file position stays.
[[nodiscard]] IoResult<std::string> decode_part(int container, const std::string& container_path,
                                                const Part& part, const std::string& work_dir);

// The same in memory: the decoded payload of part, checked.
[[nodiscard]] IoResult<ram_parts::Bytes> decode_part_ram(int container, const std::string& container_path,
                                                         const Part& part);

// The checks of decode_part_ram without keeping the payload: only the compressed bytes are held.
[[nodiscard]] IoStatus check_part_ram(int container, const std::string& container_path, const Part& part);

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
  // True unless the part handed out has bytes left: the next read may move to the next part.
  [[nodiscard]] bool reports_on_next_read() const override;

 private:
  struct Memory {
    ram_parts::Bytes bytes;
    size_t position = 0;
  };

  class Ahead;

  [[nodiscard]] IoStatus decode_next();
  [[nodiscard]] bool memory_road(size_t i) const;

  std::string path_;
  Index index_;
  platform::UniqueFd container_;
  std::optional<ReadbackDir> part_dir_;  // ends after source_: the payload file closes before its folder goes
  std::variant<std::monostate, platform::UniqueFd, Memory> source_;
  size_t next_ = 0;
  std::unique_ptr<Ahead> ahead_;  // ends first: its threads read container_
};

}  // namespace tessary::segmented
