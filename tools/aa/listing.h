// The JSON listing of an archive stream: one compact array, one object per entry in stream order with the
// keys PAT, TYP, LNK, DAT, XAT, ACL (blob sizes), FLG, HLC and SH2 (lower-case hexadecimal), each only when
// the entry has it. The whole stream is read; the listing is written only once it has been read to its end.
#pragma once

#include "byte_io.h"
#include "common/error.h"

namespace tessary::aatool {

[[nodiscard]] Status list_archive(Source& in, Sink& out);

}  // namespace tessary::aatool
