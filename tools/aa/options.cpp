/*
 * Turns the command-line arguments into an Options value or a usage error, without touching the
 * file system. parse_options first collects the given options by name, then builds for the chosen
 * verb a table of required values and a set of optional names, and compares what was given with
 * both. Only after that are the algorithm, sizes, thread count and paths converted, so these steps
 * can rely on each option belonging to the verb. Parsing stops at the first problem found.
 */
#include "options.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <set>

#include "byte_io.h"

namespace tessary::aatool {

namespace {

const std::set<std::string> kValued = {
    "-D", "-d", "-i", "-exclude-regex", "-a",   "-include-field", "-exclude-field", "-exclude-type",
    "-o", "-b", "-t", "-list-format",   "-afsc"};
const std::set<std::string> kFlags = {"-x", "-no-ignore-eperm", "-enable-holes"};

// Options that must be given with exactly this value.
using Fixed = std::map<std::string, std::string>;

std::unexpected<std::string> usage(std::string_view why) {
  return fail_text(fmt::format("usage: {}", why));
}

// The whole text must be decimal digits: for an unsigned type from_chars takes no sign or leading
// space, it reports empty or overflowing input through ec, and it leaves end short on input such
// as 12x.
std::optional<uint64_t> parse_number(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<size_t> parse_block_size(std::string_view s) {
  uint64_t scale = 1;
  if (!s.empty() && (s.back() == 'k' || s.back() == 'm')) {
    scale = s.back() == 'k' ? 1024 : 1024 * 1024;
    s.remove_suffix(1);
  }
  auto v = parse_number(s);
  // Dividing the 64 MiB limit by scale keeps the product from overflowing, as it is computed only
  // once that bound holds. So 64m and 4k pass, while 65m and 3k (3072 bytes) are refused.
  if (!v || *v == 0 || *v > (uint64_t(64) << 20) / scale || *v * scale < 4096)
    return usage(fmt::format("invalid block size {}", shown(s)));
  return size_t(*v * scale);
}

}  // namespace

Result<Options> parse_options(std::span<const std::string> args) {
  if (args.empty()) return usage("aa archive|list|extract|convert OPTIONS");
  Options o;
  const std::string& verb = args[0];
  if (verb == "archive")
    o.verb = Verb::Archive;
  else if (verb == "list")
    o.verb = Verb::List;
  else if (verb == "extract")
    o.verb = Verb::Extract;
  else if (verb == "convert")
    o.verb = Verb::Convert;
  else
    return usage(fmt::format("unknown command {}", shown(verb)));

  std::map<std::string, std::string> given;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (given.contains(a)) return usage(fmt::format("option {} given twice", shown(a)));
    if (kFlags.contains(a)) {
      given[a] = "";
    } else if (kValued.contains(a)) {
      if (i + 1 >= args.size()) return usage(fmt::format("option {} needs a value", shown(a)));
      // The next argument is taken as it is, even when it looks like an option: -d -x names a
      // folder called -x.
      given[a] = args[++i];
    } else {
      return usage(fmt::format("unknown argument {}", shown(a)));
    }
  }

  Fixed fixed;
  std::set<std::string> optional;
  switch (o.verb) {
    case Verb::Archive:
      fixed = {{"-include-field", "attr,xat,acl,sh2"},
               {"-exclude-field", "uid,gid"},
               {"-exclude-type", "s"},
               {"-x", ""}};
      optional = {"-o", "-b", "-t", "-a"};
      if (given.contains("-D")) {
        o.selection = Selection::Tree;
        // Copying the given value makes the later comparison succeed for any folder, while still
        // marking the option as required and allowed. A -d next to -D enters neither fixed nor
        // optional, so it is refused below.
        fixed["-D"] = given["-D"];
      } else if (given.contains("-d") && given.contains("-i")) {
        o.selection = Selection::Entry;
        fixed["-d"] = given["-d"];
        fixed["-i"] = given["-i"];
      } else if (given.contains("-d") && given.contains("-exclude-regex")) {
        o.selection = Selection::Contents;
        fixed["-d"] = given["-d"];
        fixed["-exclude-regex"] = "^$";
      } else {
        return usage("archive needs -D DIR, -d DIR -i NAME or -d DIR -exclude-regex ^$");
      }
      // -a has two accepted values, so it cannot go in fixed; its presence is checked here and its
      // value further down.
      if (!given.contains("-a")) return usage("archive needs -a raw or -a lzfse");
      break;
    case Verb::List:
      fixed = {{"-list-format", "json"}};
      break;
    case Verb::Extract:
      fixed = {
          {"-exclude-field", "uid,gid"}, {"-no-ignore-eperm", ""}, {"-enable-holes", ""}, {"-afsc", "lzfse"}};
      if (!given.contains("-d")) return usage("extract needs -d DIR");
      fixed["-d"] = given["-d"];
      break;
    case Verb::Convert:
      optional = {"-b", "-t", "-a"};
      if (!given.contains("-a")) return usage("convert needs -a raw or -a lzfse");
      break;
  }

  for (const auto& [name, value] : fixed) {
    auto it = given.find(name);
    if (it == given.end()) return usage(fmt::format("{} needs {} {}", verb, name, shown(value)));
    if (it->second != value)
      return usage(fmt::format("unsupported value {} for {}", shown(it->second), name));
  }
  for (const auto& [name, value] : given)
    if (!fixed.contains(name) && !optional.contains(name))
      return usage(fmt::format("option {} is not supported with {}", name, verb));

  if (auto it = given.find("-a"); it != given.end()) {
    if (it->second != "raw" && it->second != "lzfse")
      return usage(fmt::format("unsupported algorithm {}", shown(it->second)));
    o.compress = it->second == "lzfse";
  }
  if (auto it = given.find("-b"); it != given.end()) o.block_size = TRY(parse_block_size(it->second));
  if (auto it = given.find("-t"); it != given.end()) {
    auto n = parse_number(it->second);
    if (!n || *n == 0 || *n > 256) return usage(fmt::format("invalid thread count {}", shown(it->second)));
    o.threads = unsigned(*n);
  }
  if (auto it = given.find("-o"); it != given.end()) {
    if (it->second.empty()) return usage("empty output path");
    o.output = it->second;
  }
  // operator[] adds an empty entry for a missing name, so this has to come after the loop that
  // checks every name in given.
  if (o.verb == Verb::Archive || o.verb == Verb::Extract)
    o.dir = given["-D"].empty() ? given["-d"] : given["-D"];
  if (o.selection == Selection::Entry) o.name = given["-i"];
  if ((o.verb == Verb::Archive || o.verb == Verb::Extract) && o.dir.empty())
    return usage("empty folder path");
  return o;
}

}  // namespace tessary::aatool
