#include "listing.h"

#include <fmt/format.h>

#include "common/json.h"
#include "common/text.h"
#include "entry_reader.h"

namespace tessary::aatool {

Status list_archive(Source& in, Sink& out) {
  EntryReader reader(in);
  std::string text = "[";
  bool first = true;
  auto put = [&] { return out.write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}); };
  for (;;) {
    auto next = TRY(reader.next());
    if (!next) break;
    const EntryInfo& e = *next;
    if (!text::is_valid_utf8(e.path))
      return fail_text(fmt::format("{}: path is not valid UTF-8", shown(e.path)));
    Json o = Json::object();
    o["PAT"] = e.path;
    o["TYP"] = std::string(1, e.type);
    if (e.link) o["LNK"] = text::lossy_utf8(*e.link);  // the target's bytes, shown with replacements
    if (e.dat) o["DAT"] = *e.dat;
    if (e.xat) o["XAT"] = *e.xat;
    if (e.acl) o["ACL"] = *e.acl;
    if (e.flags) o["FLG"] = *e.flags;
    if (e.cluster) o["HLC"] = *e.cluster;
    if (e.sh2) o["SH2"] = to_hex(*e.sh2);
    if (!first) text += ',';
    first = false;
    text += json::compact(o);
    // Each entry goes out as soon as it is read: the listing's memory follows one entry, not the archive.
    TRY_VOID(put());
    text.clear();
  }
  text += ']';
  TRY_VOID(put());
  return out.finish();
}

}  // namespace tessary::aatool
