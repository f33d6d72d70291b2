// The loopback bridge program: prints the page's address (with the token) as its first line, then
// serves until a test asks it to quit or it gets SIGINT or SIGTERM.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bridge.h"

namespace {

int usage() {
  std::fputs(
      "usage: tessary-bridge [--dist DIR] [--store FILE] [--app-version TEXT] [--update-feed URL]\n"
      "                      [--update-key BASE64] [--update-executable FILE]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  tessary::bridge::Options options;
  options.dist_dir = TESSARY_DIST_DIR;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--dist") {
      options.dist_dir = argv[++i];
    } else if (arg == "--store") {
      options.store_file = argv[++i];
    } else if (arg == "--app-version") {
      options.app_version = argv[++i];
    } else if (arg == "--update-feed") {
      options.updater.endpoints.push_back(argv[++i]);
    } else if (arg == "--update-key") {
      options.updater.public_key = argv[++i];
    } else if (arg == "--update-executable") {
      options.update_executable = argv[++i];
    } else {
      return usage();
    }
  }

  // Signals end the run through the same door as the quit endpoint.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tessary::bridge::Bridge bridge(options);
  if (auto started = bridge.start(); !started) {
    fmt::print(stderr, "tessary-bridge: {}\n", started.error());
    return 1;
  }
  fmt::print("{}\n", bridge.url());
  std::fflush(stdout);

  std::thread([&bridge, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    bridge.quit(0);
  }).detach();
  int status = bridge.run();
  std::fflush(stdout);
  std::_Exit(status);
}
