#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

// Every test process has a home folder of its own, so that the user's records and the operation lock
// of one test never meet those of a test running beside it. Removed when the process ends.
std::string own_home;
pid_t own_home_owner = 0;

void remove_own_home() {
  if (::getpid() != own_home_owner) return;  // a forked child leaves it to its parent
  std::error_code ec;
  std::filesystem::remove_all(own_home, ec);
}

void make_own_home() {
  // A test program started by a test (a re-executed child) shares its parent's.
  if (const char* home = std::getenv("HOME");
      home && std::string_view(home).find("/tessary-test-home-") != std::string_view::npos)
    return;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessary-test-home-XXXXXX";
  if (!::mkdtemp(pattern.data())) return;
  own_home = pattern;
  own_home_owner = ::getpid();
  ::setenv("HOME", own_home.c_str(), 1);
  std::atexit(remove_own_home);
}

}  // namespace

int main(int argc, char** argv) {
  // As in the application: a write to a closed pipe is an error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  make_own_home();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
