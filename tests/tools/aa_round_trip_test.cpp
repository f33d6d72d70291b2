/*
 * Archives a real folder tree with the aa tool, lists and extracts the result, and checks that the
 * copy equals the source. build_tree makes the source, with one example of each kind of entry or
 * metadata that needs care, and the snapshots of both trees are compared path by path. Further
 * tests look at the stream itself: stream_keys walks the raw headers to see which fields each
 * entry carries, and a link target that is not valid UTF-8 must survive unchanged.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <set>

#include "aa_tool.h"
#include "aa_tree_snapshot.h"
#include "common/json.h"
#include "platform/aa_header.h"

namespace tessary::testing {
namespace {

namespace aa = platform::aa;

// UTIME_OMIT leaves the access time alone, and AT_SYMLINK_NOFOLLOW stamps a link itself instead of
// its target. A failed ASSERT here leaves only this helper, not the test that called it.
void set_mtime(const std::string& path, long long sec, long nsec) {
  const struct timespec t[2] = {{0, UTIME_OMIT}, {time_t(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Files, an empty file, a hard-link pair, a link, xattrs, ACLs, a socket, a sparse file, an immutable file
// and odd modes and times.
void build_tree(const std::string& root) {
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  write_file(root + "/docs/report.txt", "quarterly numbers\n");
  write_file(root + "/docs/deep/er/file.bin", std::string(70000, 'z'));
  write_file(root + "/empty", "");
  write_file(root + "/pair-a", "shared inode");
  // Two names in different folders for one inode, so the archive has to record the pair across
  // folders.
  ASSERT_EQ(::link((root + "/pair-a").c_str(), (root + "/docs/pair-b").c_str()), 0);
  ASSERT_EQ(::symlink("docs/report.txt", (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere/at/all", (root + "/docs/dangling").c_str()), 0);
  ASSERT_TRUE(
      platform::set_xattr(root + "/docs/report.txt", "com.example.tag", std::string("v\0w", 3)).has_value());
  ASSERT_TRUE(platform::set_xattr(root + "/docs", "folder.note", "n").has_value());
  ASSERT_TRUE(platform::apply_acl_text(root + "/docs/report.txt",
                                       "user::rw-\nuser:1234:r--\ngroup::r--\nmask::r--\nother::---\n")
                  .has_value());
  ASSERT_TRUE(platform::apply_acl_text(root + "/docs/deep",
                                       "user::rwx\nuser:1234:r-x\ngroup::r-x\nmask::r-x\n"
                                       "other::---\ndefault:user::rwx\ndefault:group::r-x\n"
                                       "default:other::---\n")
                  .has_value());
  {
    // 8 MiB hole between two short runs of data.
    const std::string sparse = root + "/sparse.img";
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, 8 << 20), 4);
    ::close(fd);
  }
  write_file(root + "/big.dat", [] {
    // Spreads the index over the bytes, so the content varies (byte 0 is 0, byte 1 is 187), unlike
    // the single repeated letter in file.bin.
    std::string s(5 << 20, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = char((i * 2654435761u) >> 13);
    return s;
  }());
  write_file(root + "/frozen", "cannot change");
  ASSERT_EQ(::chmod((root + "/docs/deep/er/file.bin").c_str(), 04751), 0);
  ASSERT_EQ(::chmod((root + "/docs/deep/er").c_str(), 0500), 0);
  {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = root + "/runtime.sock";
    // Strictly less, so that at least one zero byte of addr stays behind the name as its end. bind
    // creates the socket file, and closing the descriptor leaves it in the tree.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
  // Times come after all content is in place, because adding an entry to a folder or writing to a
  // file would change its mtime again.
  set_mtime(root + "/docs/report.txt", 1700000000, 123456789);
  set_mtime(root + "/link", 1600000000, 5);
  set_mtime(root + "/docs/deep/er", 1500000000, 999999999);
  set_mtime(root + "/docs", 1400000000, 1);
  // Set once nothing more has to change in the file, since an immutable file refuses writes, new
  // links and mode changes.
  ASSERT_TRUE(platform::write_flags(root + "/frozen", platform::kUfImmutable).has_value());
  ASSERT_TRUE(platform::write_flags(root + "/docs/deep", platform::kUfNodump).has_value());
  set_mtime(root, 1300000000, 42);
}

// The field keys of every entry of a raw stream, by path.
std::map<std::string, std::set<std::string>> stream_keys(const std::string& raw) {
  std::map<std::string, std::set<std::string>> out;
  size_t pos = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
  // Each round reads one header, whose own prefix gives its size, and then steps over the payload
  // without decoding it. A header that does not parse makes value() throw, which fails the test.
  while (pos < raw.size()) {
    size_t size = aa::header_size_from_prefix({p + pos, raw.size() - pos}).value();
    auto h = aa::Header::parse({p + pos, size}).value();
    std::set<std::string> keys;
    for (size_t i = 0; i < h.field_count(); ++i) keys.insert(aa::key_letters(h.key(i)));
    out[h.get_string(*h.index_of(aa::key("PAT"))).value()] = keys;
    pos += size + h.payload_size();
  }
  // A last payload shorter than announced would carry pos past the end, so equality shows that the
  // stream stops exactly at the edge of an entry.
  EXPECT_EQ(pos, raw.size());
  return out;
}

class AaRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(AaRoundTrip, ExtractedTreeEqualsTheSource) {
  TempDir src, out;
  const std::string root = src / "tree";
  build_tree(root);
  // A failed ASSERT in build_tree returns only from build_tree, so the test has to stop here
  // itself instead of going on with half a tree.
  if (HasFailure()) return;

  const ToolRun made = run_aa(archive_args({"-D", root}, GetParam()));
  ASSERT_TRUE(made.ok()) << made.status << " " << made.err;
  EXPECT_EQ(made.out.substr(0, 4), GetParam() == "raw" ? "AA01" : "pbze");

  const ToolRun listed = run_aa(kListArgs, made.out);
  ASSERT_TRUE(listed.ok()) << listed.err;
  const Json list = json::parse(listed.out).value();
  ASSERT_TRUE(list.is_array());
  std::vector<std::string> paths;
  std::map<std::string, Json> by_path;
  for (const auto& e : list) {
    paths.push_back(e["PAT"]);
    by_path[e["PAT"]] = e;
  }
  // Folders before their contents, names in byte order, the socket left out.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"tree", "tree/big.dat", "tree/docs", "tree/docs/dangling",
                                      "tree/docs/deep", "tree/docs/deep/er", "tree/docs/deep/er/file.bin",
                                      "tree/docs/pair-b", "tree/docs/report.txt", "tree/empty", "tree/frozen",
                                      "tree/link", "tree/pair-a", "tree/sparse.img"}));
  EXPECT_EQ(by_path["tree/empty"]["DAT"], 0);
  EXPECT_EQ(by_path["tree/link"]["TYP"], "L");
  EXPECT_EQ(by_path["tree/link"]["LNK"], "docs/report.txt");
  EXPECT_EQ(by_path["tree/frozen"]["FLG"], platform::kUfImmutable);
  EXPECT_EQ(by_path["tree/docs/deep"]["FLG"], platform::kUfNodump);
  EXPECT_TRUE(by_path["tree/docs/report.txt"].contains("XAT"));
  EXPECT_TRUE(by_path["tree/docs/report.txt"].contains("ACL"));
  EXPECT_TRUE(by_path["tree/docs/deep"].contains("ACL"));
  // Both names of the pair carry the same cluster number, and each has the digest and data size in
  // full. A file with a single name gets no cluster.
  EXPECT_EQ(by_path["tree/pair-a"]["HLC"], by_path["tree/docs/pair-b"]["HLC"]);
  EXPECT_EQ(by_path["tree/pair-a"]["SH2"], by_path["tree/docs/pair-b"]["SH2"]);
  EXPECT_EQ(by_path["tree/pair-a"]["DAT"], by_path["tree/docs/pair-b"]["DAT"]);
  EXPECT_FALSE(by_path["tree/empty"].contains("HLC"));

  const ToolRun extracted = run_aa(extract_args(out.path()), made.out);
  ASSERT_TRUE(extracted.ok()) << extracted.err;
  EXPECT_TRUE(extracted.out.empty());

  TreeSnapshot want = snapshot(root);
  want.erase("runtime.sock");
  want["docs/deep/er/file.bin"].mode = 0751;  // root restores no owner, nor the set-user-ID bit
  const TreeSnapshot got = snapshot(out / "tree");
  for (const auto& [path, state] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      ADD_FAILURE() << "missing " << path;
      continue;
    }
    EXPECT_EQ(it->second, state) << path;
  }
  // Every wanted path was looked up above, so with none missing, equal counts mean that nothing
  // extra was extracted.
  EXPECT_EQ(got.size(), want.size());
  struct stat st {};
  ASSERT_EQ(::stat((out / "tree/sparse.img").c_str(), &st), 0);
  // st_blocks counts units of 512 bytes. Written out in full, the file would take over 8 MiB; with
  // the hole kept, only the blocks around "head" and "tail" are used.
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the hole was written out";
}

INSTANTIATE_TEST_SUITE_P(Algorithms, AaRoundTrip, ::testing::Values("raw", "lzfse"));

TEST(AaStream, LinkTargetsAreBytes) {
  TempDir src, out;
  const std::string root = src / "tree";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  // The byte 0xff cannot occur in UTF-8, so JSON cannot show this target as it is. The listing
  // puts U+FFFD (ef bf bd) in its place, while the archive and the extracted link must keep the
  // original six bytes.
  ASSERT_EQ(::symlink("ziel-\xff", (root + "/link").c_str()), 0);
  const ToolRun made = run_aa(archive_args({"-D", root}, "raw"));
  ASSERT_TRUE(made.ok()) << made.err;
  const ToolRun listed = run_aa(kListArgs, made.out);
  ASSERT_TRUE(listed.ok()) << listed.err;
  const Json list = json::parse(listed.out).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["LNK"], "ziel-\xef\xbf\xbd");  // shown with a replacement character
  const ToolRun extracted = run_aa(extract_args(out.path()), made.out);
  ASSERT_TRUE(extracted.ok()) << extracted.err;
  char buf[64] = {};
  // readlink adds no terminating zero, so the length comes from its return value.
  ASSERT_EQ(::readlink((out / "tree/link").c_str(), buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "ziel-\xff");
}

TEST(AaStream, EntriesCarryExactlyTheirFields) {
  TempDir src;
  const std::string root = src / "tree";
  build_tree(root);
  if (HasFailure()) return;
  const ToolRun made = run_aa(archive_args({"-D", root}, "raw"));
  ASSERT_TRUE(made.ok()) << made.err;
  using Keys = std::set<std::string>;
  // FLG belongs to the base set, so entries without any flag set carry it too. The sets are
  // compared whole, so an extra key fails as much as a missing one.
  const Keys base{"PAT", "TYP", "MOD", "FLG", "MTM"};
  auto with = [&](Keys more) {
    more.insert(base.begin(), base.end());
    return more;
  };
  auto keys = stream_keys(made.out);
  // A path that is not in the stream gives an empty set here, which matches none of the expected
  // ones.
  EXPECT_EQ(keys["tree"], base);
  EXPECT_EQ(keys["tree/docs"], with({"XAT"}));
  EXPECT_EQ(keys["tree/docs/deep"], with({"ACL"}));
  EXPECT_EQ(keys["tree/empty"], with({"SH2", "DAT"}));
  EXPECT_EQ(keys["tree/docs/report.txt"], with({"SH2", "DAT", "XAT", "ACL"}));
  EXPECT_EQ(keys["tree/pair-a"], with({"SH2", "DAT", "HLC"}));
  EXPECT_EQ(keys["tree/link"], with({"LNK"}));
}

}  // namespace
}  // namespace tessary::testing
