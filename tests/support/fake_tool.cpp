#include "support/fake_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "support/temp_dir.h"

namespace tessary::testing {

namespace {

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

void write_script(const std::string& path, const std::string& content) {
  // Written under another name and renamed, so that no writable descriptor of the final file can be
  // inherited by a child that another thread forks meanwhile (exec would fail with ETXTBSY).
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) throw std::runtime_error("cannot write " + tmp);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("cannot write " + tmp);
    }
    done += static_cast<size_t>(n);
  }
  fchmod(fd, 0755);
  close(fd);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename " + tmp);
}

static std::string make_script_path(const std::string& dir, platform::Tool tool) {
  return dir + "/" + std::string(platform::tool_name(tool));
}

FakeTool::FakeTool(const std::string& dir, platform::Tool tool, const std::string& body)
    : path_(make_script_path(dir, tool)), log_(path_ + ".calls"), override_(tool, path_) {
  // Each run logs its argument count on a line, then every argument followed by a NUL byte, holding a lock
  // on the log: runs side by side would mix their records.
  std::string script =
      "#!/bin/sh\n{ flock 9 2>/dev/null; printf '%s\\n' \"$#\" >&9; [ $# -eq 0 ] || printf '%s\\0' \"$@\" "
      ">&9; } 9>> " +
      sh_quote(log_) + "\n" + body + "\n";
  write_script(path_, script);
}

std::vector<std::vector<std::string>> FakeTool::calls() const {
  std::vector<std::vector<std::string>> out;
  std::string log = read_file(log_);
  size_t pos = 0;
  while (pos < log.size()) {
    size_t eol = log.find('\n', pos);
    if (eol == std::string::npos) break;
    size_t n = std::stoul(log.substr(pos, eol - pos));
    size_t at = eol + 1;
    std::vector<std::string> args;
    for (size_t i = 0; i < n; ++i) {
      size_t end = log.find('\0', at);
      if (end == std::string::npos) return out;  // a run still writing its record
      args.push_back(log.substr(at, end - at));
      at = end + 1;
    }
    pos = at;
    out.push_back(std::move(args));
  }
  return out;
}

}  // namespace tessary::testing
