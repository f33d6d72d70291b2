// Stand-in for the system log tool: `log show --style json [--start T] [--end T] [--predicate P]`.
// This platform keeps no such log, so a well-formed query prints an empty JSON array.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "show") {
    std::fprintf(stderr, "usage: log show --style json [--start TIME] [--end TIME] [--predicate TEXT]\n");
    return 64;
  }
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--style" || a == "--start" || a == "--end" || a == "--predicate") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "log: %s needs a value\n", argv[i]);
        return 64;
      }
      if (a == "--style" && std::string_view(argv[i + 1]) != "json") {
        std::fprintf(stderr, "log: unsupported style %s\n", argv[i + 1]);
        return 64;
      }
      ++i;
    } else {
      std::fprintf(stderr, "log: unknown argument %s\n", argv[i]);
      return 64;
    }
  }
  std::fputs("[]\n", stdout);
  return 0;
}
