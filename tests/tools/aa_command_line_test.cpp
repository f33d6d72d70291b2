/*
 * Runs the archive tool with different argument lists and checks its exit status, its output and
 * its error text. Archives made in a test are fed back to the tool to be listed, converted or
 * extracted, so the tests need not parse the stream themselves. The cases cover the paths a
 * selection stores, the command lines that are refused, conversion there and back, and failures
 * caused by the source or by missing rights.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "aa_tool.h"
#include "common/json.h"
#include "platform/file_flags.h"
#include "support/as_nobody.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

std::vector<std::string> listed_paths(const std::string& stream) {
  const ToolRun l = run_aa(kListArgs, stream);
  EXPECT_TRUE(l.ok()) << l.err;
  std::vector<std::string> out;
  // An empty output is read as an empty list, since parsing an empty text would fail.
  for (const auto& e : Json::parse(l.out.empty() ? "[]" : l.out)) out.push_back(e["PAT"]);
  return out;
}

void make_socket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for at least one byte of the zeroed array, which ends it with a NUL.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
}

// The tree holds a file, a link to it, a subfolder with a second file, and a socket, which is in
// none of the lists expected below.
class AaSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "top/a", "a");
    write_file(dir / "top/sub/b", "b");
    ASSERT_EQ(::symlink("a", (dir / "top/link").c_str()), 0);
    make_socket(dir / "top/s");
  }
  TempDir dir;
};

// With -D the folder's own name leads each path, so file a is listed as top/a. With -d paths start
// below the folder, and -i picks one entry, a subfolder together with its content. The pattern ^$
// matches only an empty path, so that form lists everything below top without an entry for top
// itself. Picking the socket gives an empty archive, not an error.
TEST_F(AaSelection, EachFormRootsItsEntries) {
  struct Case {
    std::vector<std::string> selection;
    std::vector<std::string> paths;
  };
  const std::string top = dir / "top";
  for (const auto& c : std::vector<Case>{
           {{"-D", top}, {"top", "top/a", "top/link", "top/sub", "top/sub/b"}},
           {{"-d", top, "-i", "a"}, {"a"}},
           {{"-d", top, "-i", "sub"}, {"sub", "sub/b"}},
           {{"-d", top, "-i", "link"}, {"link"}},
           {{"-d", top, "-i", "s"}, {}},
           {{"-d", top, "-exclude-regex", "^$"}, {"a", "link", "sub", "sub/b"}},
       }) {
    const ToolRun r = run_aa(archive_args(c.selection, "raw"));
    ASSERT_TRUE(r.ok()) << c.selection[0] << " " << r.err;
    EXPECT_EQ(listed_paths(r.out), c.paths) << c.selection.back();
  }
}

// With -o the stream goes to the file and standard output must stay empty. The stored file is then
// listed directly, without converting it to raw first.
TEST_F(AaSelection, OutputFileTakesTheCompressedStream) {
  auto args = archive_args({"-d", dir / "top", "-i", "a"}, "lzfse");
  args.insert(args.end(), {"-o", dir / "a.aar"});
  const ToolRun r = run_aa(args);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_TRUE(r.out.empty());
  const std::string stored = read_file(dir / "a.aar");
  EXPECT_EQ(stored.substr(0, 4), "pbze");
  EXPECT_EQ(listed_paths(stored), std::vector<std::string>{"a"});
}

// Unlike a socket, which is merely left out, a FIFO anywhere in the tree must make the whole run
// fail.
TEST_F(AaSelection, FifoFailsTheRunAndIsNamed) {
  ASSERT_EQ(::mkfifo((dir / "top/sub/pipe").c_str(), 0644), 0);
  const ToolRun r = run_aa(archive_args({"-D", dir / "top"}, "raw"));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(dir / "top/sub/pipe"), std::string::npos) << r.err;
}

// A file must read as the size it had when its header was made: proc files claim 0 bytes and hold more.
TEST(AaChangingSource, FileThatDiffersFromItsSizeFailsTheRun) {
  const ToolRun r = run_aa(archive_args({"-d", "/proc/self", "-i", "stat"}, "raw"));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("/proc/self/stat: file changed while it was being archived"), std::string::npos)
      << r.err;
}

TEST(AaCommandLine, OtherCombinationsAreRefused) {
  TempDir dir;
  const std::string d = dir.path();
  auto archive = [&](std::vector<std::string> sel) { return archive_args(std::move(sel), "raw"); };
  // Removes an option together with its value, two elements, except for -x, which takes none. The
  // option must be in the list, because erasing from end() is undefined.
  auto without = [](std::vector<std::string> a, const std::string& opt) {
    auto it = std::find(a.begin(), a.end(), opt);
    a.erase(it, it + (opt == "-x" ? 1 : 2));
    return a;
  };
  auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // These lists have options missing, repeated or combined wrongly, or values such as zlib, lots
  // or 0 that are not accepted. Note that -d alone is refused, and so is -d with the pattern .*,
  // although ^$ is accepted above.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"create", "-D", d},
      {"list"},
      {"list", "-list-format", "text"},
      {"list", "-list-format", "json", "-x"},
      with(kListArgs, {"-list-format", "json"}),
      without(archive({"-D", d}), "-exclude-type"),
      without(archive({"-D", d}), "-x"),
      without(archive({"-D", d}), "-a"),
      archive({"-d", d}),
      archive({"-D", d, "-d", d, "-i", "x"}),
      archive({"-d", d, "-exclude-regex", ".*"}),
      with(archive({"-D", d}), {"-exclude-field", "uid"}),
      {"archive", "-D", d, "-a", "zlib", "-include-field", "attr,xat,acl,sh2", "-exclude-field", "uid,gid",
       "-exclude-type", "s", "-x"},
      {"archive", "-D", d, "-a", "raw", "-include-field", "attr", "-exclude-field", "uid,gid",
       "-exclude-type", "s", "-x"},
      without(extract_args(d), "-no-ignore-eperm"),
      without(extract_args(d), "-enable-holes"),
      with(extract_args(d), {"-o", d + "/x"}),
      {"convert", "-a", "gzip"},
      {"convert", "-b", "1m", "-t", "2"},
      {"convert", "-a", "raw", "-t", "0"},
      {"convert", "-a", "raw", "-b", "lots"},
      {"convert", "-a", "raw", "-t"},
  };
  for (const auto& args : refused) {
    const ToolRun r = run_aa(args);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_NE(r.status, 0) << shown;
    EXPECT_TRUE(r.out.empty()) << shown;
    EXPECT_FALSE(r.err.empty()) << shown;
    // The first newline must be the last character, so the refusal is exactly one line. For an
    // empty text both sides would be npos and compare equal, which is why emptiness is checked
    // separately before.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << shown;
  }
}

TEST(AaConvert, RawToCompressedAndBackIsByteIdentical) {
  TempDir dir;
  std::string big(3 << 20, '\0');
  // Of every 251 bytes the first 100 are 'a' and the other 151 vary: at i = 100 the value is
  // 791900 >> 5 = 24746, whose low byte is 170. The runs of 'a' give the compressor something to
  // gain, which the size comparison below needs.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i % 251 < 100 ? 'a' : (i * 7919) >> 5);
  write_file(dir / "t/big", big);
  write_file(dir / "t/small", "small");
  const ToolRun raw = run_aa(archive_args({"-D", dir / "t"}, "raw"));
  ASSERT_TRUE(raw.ok()) << raw.err;
  const ToolRun packed = run_aa(convert_args("lzfse"), raw.out);
  ASSERT_TRUE(packed.ok()) << packed.err;
  EXPECT_EQ(packed.out.substr(0, 4), "pbze");
  EXPECT_LT(packed.out.size(), raw.out.size());
  const ToolRun back = run_aa(convert_args("raw"), packed.out);
  ASSERT_TRUE(back.ok()) << back.err;
  // Compared as a plain bool, since EXPECT_EQ would print megabytes of binary data on a mismatch.
  EXPECT_TRUE(back.out == raw.out);

  // Only the last three bytes are missing, so the start of the stream is valid and the tool has to
  // notice that its end is incomplete.
  const ToolRun broken = run_aa(convert_args("raw"), packed.out.substr(0, packed.out.size() - 3));
  EXPECT_NE(broken.status, 0);
  EXPECT_FALSE(broken.err.empty());
  EXPECT_NE(run_aa(convert_args("lzfse"), "plain text").status, 0);
}

// Refusals of the system reach standard error in its own words, which callers look for.
TEST(AaPermissions, UnreadableSourceSaysPermissionDenied) {
  TempDir dir;
  // mkdtemp creates the folder with mode 0700, which would keep the other user from reaching t at
  // all; the refusal has to come from the file secret alone.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  write_file(dir / "t/open", "o");
  write_file(dir / "t/secret", "s");
  ASSERT_EQ(::chmod((dir / "t/secret").c_str(), 0600), 0);
  const std::string t = dir / "t";
  // Status and error text travel back as one string, such as "1|message".
  auto result = as_nobody([&] {
    const ToolRun r = run_aa(archive_args({"-D", t}, "raw"));
    return std::to_string(r.status) + "|" + r.err;
  });
  ASSERT_TRUE(result);
  // Only status 0 makes the text begin with "0|"; status 10 begins with "10" and passes.
  EXPECT_NE(result->substr(0, 2), "0|");
  EXPECT_NE(result->find(dir / "t/secret"), std::string::npos) << *result;
  EXPECT_NE(result->find("Permission denied"), std::string::npos) << *result;
}

// The archive is made with the test's own rights and extracted as another user. That user owns the
// target folder and can create files in it, so what gets refused is setting the immutable flag on
// the extracted file.
TEST(AaPermissions, RefusedFlagsFailTheExtraction) {
  TempDir src, dest;
  write_file(src / "t/frozen", "f");
  ASSERT_TRUE(platform::write_flags(src / "t/frozen", platform::kUfImmutable).has_value());
  const ToolRun made = run_aa(archive_args({"-D", src / "t"}, "raw"));
  ASSERT_TRUE(made.ok()) << made.err;
  ASSERT_EQ(::chmod(dest.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dest / "out").c_str(), 0755), 0);
  ASSERT_EQ(::chown((dest / "out").c_str(), kNobody, kNobody), 0);
  const std::string out = dest / "out";
  auto result = as_nobody([&] {
    const ToolRun r = run_aa(extract_args(out), made.out);
    return std::to_string(r.status) + "|" + r.err;
  });
  ASSERT_TRUE(result);
  EXPECT_NE(result->substr(0, 2), "0|");
  EXPECT_NE(result->find("Operation not permitted"), std::string::npos) << *result;
  // The archive was made with -D, so its entries carry the leading t and the file lands in out/t.
  EXPECT_NE(result->find(out + "/t/frozen"), std::string::npos) << *result;
}

}  // namespace
}  // namespace tessary::testing
