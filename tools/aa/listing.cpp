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
  for (;;) {
    auto next = TRY(reader.next());
    if (!next) break;
    const EntryInfo& e = *next;
    if (!text::is_valid_utf8(e.path)) return fail_text(fmt::format("{}: path is not valid UTF-8", shown(e.path)));
    if (e.link && !text::is_valid_utf8(*e.link))
      return fail_text(fmt::format("{}: link target is not valid UTF-8", shown(e.path)));
    Json o = Json::object();
    o["PAT"] = e.path;
    o["TYP"] = std::string(1, e.type);
    if (e.link) o["LNK"] = *e.link;
    if (e.dat) o["DAT"] = *e.dat;
    if (e.xat) o["XAT"] = *e.xat;
    if (e.acl) o["ACL"] = *e.acl;
    if (e.flags) o["FLG"] = *e.flags;
    if (e.cluster) o["HLC"] = *e.cluster;
    if (e.sh2) o["SH2"] = to_hex(*e.sh2);
    if (!first) text += ',';
    first = false;
    text += json::compact(o);
  }
  text += ']';
  TRY_VOID(out.write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  return out.finish();
}

}  // namespace tessary::aatool
