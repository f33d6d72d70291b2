// The JSON listing of an archive stream: one compact array, one object per entry in stream order with the
// keys PAT, TYP, LNK, DAT, XAT, ACL (blob sizes), FLG, HLC and SH2 (lower-case hexadecimal), each only when
// the entry has it. Each entry is written as it is read; a stream that turns out damaged leaves the array
// unclosed and fails.
#pragma once

#include "byte_io.h"
#include "common/error.h"

namespace tessary::aatool {

[[nodiscard]] Status list_archive(Source& in, Sink& out);

}  // namespace tessary::aatool
