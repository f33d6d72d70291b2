// Writes the archive stream of a selection of the file system: every entry with PAT, TYP, MOD, FLG and MTM;
// links with LNK; files with SH2 and DAT (also when empty), HLC when they have more than one link; XAT and
// ACL blobs when the entry has any. Folders come before their contents, names in byte order. Sockets are
// skipped; FIFOs and devices fail. A file is hashed before its header is written and hashed again while it
// is streamed; a file that changed in between fails the run. Entries are opened relative to their open
// parent folder and never through a link. The stream is written on the calling thread; helper threads
// read the regular files of the folder being written ahead of it (small files whole, large ones through
// their first hashing pass), and the calling thread reads itself whatever they did not.
#pragma once

#include "byte_io.h"
#include "common/error.h"
#include "options.h"

namespace tessary::aatool {

[[nodiscard]] Status write_archive(const Options& options, Sink& out);

}  // namespace tessary::aatool
