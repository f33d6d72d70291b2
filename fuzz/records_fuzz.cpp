// Feeds arbitrary bytes to every reader of a record that comes from the backup disk: the text readers
// directly, and the listing readers through a backup folder whose metadata, receipt, journal and
// latest.json all hold the bytes. None may crash; a receipt that parses must say the same when written.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/timefmt.h"
#include "store/catalogue.h"
#include "store/layout.h"
#include "store/metadata.h"
#include "store/resume_journal.h"
#include "store/verification_state.h"

namespace {

// <target>/tessary/data/<timestamp>/, made once per process.
const std::string& target() {
  static const std::string root = [] {
    std::string t = (std::filesystem::temp_directory_path() / "records-fuzz-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    for (const char* sub : {"/tessary", "/tessary/data", "/tessary/data/20250301-150509"})
      if (::mkdir((t + sub).c_str(), 0700) != 0) std::abort();
    return t;
  }();
  return root;
}

void put(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessary;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto receipt = verification_state::parse_receipt(text)) {
    (void)timefmt::parse_rfc3339(receipt->verified_at);
    auto again = verification_state::parse_receipt(json::compact(verification_state::to_json(*receipt)));
    if (!again || again->verified_at != receipt->verified_at || again->evidence != receipt->evidence)
      std::abort();
  }
  (void)parse_resume_entries(text);
  (void)parse_profile_manifest(text);
  (void)parse_latest_name(text);
  if (auto m = parse_backup_metadata(text)) (void)validate_backup_metadata(*m);
  (void)timefmt::parse_rfc3339(text);
  if (timefmt::parse_local_timestamp(text) && !timefmt::is_backup_timestamp(text)) std::abort();

  const std::string root = target() + "/tessary";
  const std::string dir = root + "/data/20250301-150509";
  put(root + "/latest.json", text);
  put(dir + "/metadata.json", text);
  put(dir + "/" + std::string(verification_state::kReceiptName), text);
  put(dir + "/" + std::string(kResumeJournalName), text);
  (void)read_latest(root);
  (void)list_backups(target());
  (void)list_backup_files(target(), "20250301-150509", "standard");
  (void)list_resumable_backups(target(), "standard");
  return 0;
}
