#include "archive/readback.h"

#include <fmt/format.h>

#include "common/text.h"

namespace tessary {
namespace {

constexpr std::string_view kProvenance = "com.apple.provenance";
constexpr std::string_view kQuarantine = "com.apple.quarantine";

void attribute_labels(const ManifestEntry& found, const ManifestEntry& expected,
                      std::vector<std::string>& labels) {
  // One ordered pass over the union of both maps' names (std::map orders by bytes).
  auto f = found.xattrs.begin();
  auto e = expected.xattrs.begin();
  while (f != found.xattrs.end() || e != expected.xattrs.end()) {
    const std::string* name;
    bool differs;
    bool both;
    if (e == expected.xattrs.end() || (f != found.xattrs.end() && f->first < e->first)) {
      name = &f->first;
      differs = true;
      both = false;
      ++f;
    } else if (f == found.xattrs.end() || e->first < f->first) {
      name = &e->first;
      differs = true;
      both = false;
      ++e;
    } else {
      name = &f->first;
      differs = f->second != e->second;
      both = true;
      ++f;
      ++e;
    }
    if (*name == kProvenance) continue;
    if (*name == kQuarantine && both) continue;
    if (differs) labels.push_back(fmt::format("Erweitertes Attribut {}", *name));
  }
}

}  // namespace

std::vector<std::string> readback_differences(const ManifestEntry& found, const ManifestEntry& expected) {
  std::vector<std::string> labels;
  if (found.p != expected.p && text::nfc(found.p) != text::nfc(expected.p)) labels.emplace_back("Pfad");
  if (found.kind != expected.kind) labels.emplace_back("Dateityp");
  if (found.s != expected.s) labels.emplace_back("Dateigröße");
  if (found.hash != expected.hash) labels.emplace_back("Dateiinhalt (SHA-256)");
  if (found.link != expected.link) labels.emplace_back("Linkziel");
  if (found.mode != expected.mode) labels.emplace_back("Zugriffsmodus");
  if (found.m != expected.m || found.mn != expected.mn) labels.emplace_back("Änderungszeit");
  if (found.acl != expected.acl) labels.emplace_back("Zugriffsrechte (ACL)");
  if (found.flags != expected.flags) {
    labels.push_back(fmt::format("Dateiflags (erwartet 0x{:08x}, zurückgelesen 0x{:08x})", expected.flags,
                                 found.flags));
  }
  attribute_labels(found, expected, labels);
  return labels;
}

}  // namespace tessary
