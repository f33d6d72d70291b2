// Stand-in for the user-preferences tool, for float values:
//   defaults read DOMAIN KEY                  prints the value, exits 1 when it is not set
//   defaults write DOMAIN KEY -float VALUE
//   defaults delete DOMAIN KEY                exits 1 when it is not set
// Each domain is one JSON object in ~/.tessary-defaults/<domain>.json, replaced whole by a rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/fd_io.h"
#include "common/file_read.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/home_dir.h"
#include "services/path_checks.h"

namespace {

using tessary::Json;

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

int usage() {
  return fail(
      "usage: defaults read DOMAIN KEY | defaults write DOMAIN KEY -float VALUE | defaults delete DOMAIN "
      "KEY");
}

std::string store_dir() {
  return tessary::platform::home_dir() + "/.tessary-defaults";
}

// A file that does not exist counts as an empty domain, so a first write starts from {} and a read
// or delete goes on to report the missing key. On any other failure out is left as it was.
bool read_domain(const std::string& path, Json& out, std::string& error) {
  auto content = tessary::files::read_all(path);
  if (!content) {
    if (content.error().not_found()) {
      out = Json::object();
      return true;
    }
    error = content.error().text;
    return false;
  }
  auto parsed = tessary::json::parse(*content);
  // Valid JSON that is not an object, such as [1], is refused too, because main finds, sets and
  // erases values by key.
  if (!parsed || !parsed->is_object()) {
    error = "unreadable preferences file " + path;
    return false;
  }
  out = std::move(*parsed);
  return true;
}

bool write_domain(const std::string& path, const Json& domain, std::string& error) {
  // EEXIST is the usual case, on each write after the one that made the folder.
  if (mkdir(store_dir().c_str(), 0700) != 0 && errno != EEXIST) {
    error = tessary::os_error_text(errno);
    return false;
  }
  // The temporary file sits beside its target because rename cannot cross file systems; the pid
  // keeps processes running at the same time off each other's file.
  std::string tmp = path + ".tmp-" + std::to_string(getpid());
  std::string content = tessary::json::pretty(domain) + "\n";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // done keeps the first failure, and the sync and the rename run only while it holds none.
  tessary::IoStatus done =
      fd < 0 ? std::unexpected(tessary::IoError::last()) : tessary::files::write_all(fd, content);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (done && fsync(fd) != 0) done = std::unexpected(tessary::IoError::last());
  if (fd >= 0) close(fd);
  if (done && rename(tmp.c_str(), path.c_str()) != 0) done = std::unexpected(tessary::IoError::last());
  if (!done) {
    // The old domain file is still in place here. The error text comes from done, so an errno set
    // by unlink does not matter.
    unlink(tmp.c_str());
    error = done.error().text;
  }
  return done.has_value();
}

std::string missing(std::string_view domain, std::string_view key) {
  return "The domain/default pair of (" + std::string(domain) + ", " + std::string(key) + ") does not exist";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  std::string_view command = argv[1];
  std::string domain_name = argv[2];
  std::string key = argv[3];
  // The domain names a file of the store.
  if (auto ok = tessary::restore::validate_component(domain_name); !ok) return fail(ok.error());
  std::string path = store_dir() + "/" + domain_name + ".json";

  Json domain;
  std::string error;
  // Loading comes before the command is looked at, so a damaged file stops a write as well instead
  // of being replaced.
  if (!read_domain(path, domain, error)) return fail(error);

  if (command == "read" && argc == 4) {
    if (!domain.contains(key)) return fail(missing(domain_name, key));
    const Json& v = domain[key];
    if (v.is_number())
      std::printf("%s\n", tessary::text::plain_decimal(v.get<double>()).c_str());
    else if (v.is_string())
      std::printf("%s\n", v.get<std::string>().c_str());
    else
      std::printf("%s\n", tessary::json::compact(v).c_str());
    return 0;
  }
  if (command == "write" && argc == 6 && std::string_view(argv[4]) == "-float") {
    auto value = tessary::text::parse_decimal(argv[5]);
    // JSON has no form for infinity or NaN.
    if (!value || !std::isfinite(*value))
      return fail("defaults: not a floating-point number: " + std::string(argv[5]));
    domain[key] = *value;
    return write_domain(path, domain, error) ? 0 : fail(error);
  }
  if (command == "delete" && argc == 4) {
    if (!domain.contains(key)) return fail(missing(domain_name, key));
    domain.erase(key);
    return write_domain(path, domain, error) ? 0 : fail(error);
  }
  // Also reached by a known command with the wrong argument count, such as a read with an extra
  // word; nothing has been written by then.
  return usage();
}
