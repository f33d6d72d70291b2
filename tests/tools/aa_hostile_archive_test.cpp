#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "aa_tool.h"
#include "common/json.h"
#include "common/sha256.h"
#include "platform/aa_header.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

namespace aa = platform::aa;

struct Fields {
  std::optional<std::string> link{};
  std::optional<std::string> data{};
  std::optional<uint64_t> cluster{};
  std::optional<std::string> sh2_of{};  // digest of this text instead of the data
  uint64_t dat_size_extra = 0;        // announce more data than follows
  bool unknown_blob = false;
};

std::string entry(const std::string& pat, char type, const Fields& f = {}) {
  aa::Header h;
  EXPECT_TRUE(h.append_uint(aa::key("TYP"), uint64_t(type)).has_value());
  EXPECT_TRUE(h.append_string(aa::key("PAT"), pat).has_value());
  if (f.link) {
    EXPECT_TRUE(h.append_string(aa::key("LNK"), *f.link).has_value());
  }
  if (f.cluster) {
    EXPECT_TRUE(h.append_uint(aa::key("HLC"), *f.cluster).has_value());
  }
  EXPECT_TRUE(h.append_uint(aa::key("MOD"), type == 'D' ? 0755 : 0644).has_value());
  std::string payload;
  if (f.data) {
    auto digest = sha256(f.sh2_of.value_or(*f.data));
    EXPECT_TRUE(h.append_hash(aa::key("SH2"), aa::HashFunction::Sha256, digest).has_value());
    EXPECT_TRUE(h.append_blob(aa::key("DAT"), f.data->size() + f.dat_size_extra).has_value());
    payload = *f.data;
  }
  if (f.unknown_blob) {
    EXPECT_TRUE(h.append_blob(aa::key("ZZZ"), 3).has_value());
    payload += "zzz";
  }
  auto bytes = h.encoded();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()) + payload;
}

std::string file(const std::string& pat, const std::string& data, Fields f = {}) {
  f.data = data;
  return entry(pat, 'F', f);
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* de = ::readdir(d))
      if (std::string n = de->d_name; n != "." && n != "..") out.insert(n);
    ::closedir(d);
  }
  return out;
}

struct Hostile {
  std::string name;
  // The stream, given the folder that must stay untouched.
  std::function<std::string(const std::string& outside)> stream;
  bool list_refuses;  // structural faults; path faults are the application's to judge from the listing
  friend void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }
};

class AaHostileArchive : public ::testing::TestWithParam<Hostile> {};

TEST_P(AaHostileArchive, IsRefusedAndNothingLandsOutside) {
  TempDir base;
  const std::string dest = base / "dest", outside = base / "outside";
  ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  const std::string stream = GetParam().stream(outside);

  const ToolRun x = run_aa(extract_args(dest), stream);
  EXPECT_NE(x.status, 0);
  EXPECT_FALSE(x.err.empty());
  EXPECT_EQ(x.err.find('\n'), x.err.size() - 1) << "one line: " << x.err;
  EXPECT_EQ(names_in(base.path()), (std::set<std::string>{"dest", "outside"}));
  EXPECT_TRUE(names_in(outside).empty());

  const ToolRun l = run_aa(kListArgs, stream);
  if (GetParam().list_refuses) {
    EXPECT_NE(l.status, 0);
    EXPECT_FALSE(l.err.empty());
    EXPECT_TRUE(l.out.empty());
  } else {
    EXPECT_TRUE(l.ok()) << l.err;
  }
}

const std::string kValid = entry("d", 'D') + file("d/f", "content");

INSTANTIATE_TEST_SUITE_P(
    Cases, AaHostileArchive,
    ::testing::Values(
        Hostile{"ParentComponent", [](auto&) { return entry("a", 'D') + file("a/../../escape", "x"); }, false},
        Hostile{"AbsolutePath", [](auto& out) { return file(out + "/abs", "x"); }, false},
        Hostile{"EmptyComponent", [](auto&) { return entry("a", 'D') + file("a//b", "x"); }, false},
        Hostile{"DotComponent", [](auto&) { return entry("a", 'D') + file("a/./b", "x"); }, false},
        Hostile{"TrailingSlash", [](auto&) { return entry("a/", 'D'); }, false},
        Hostile{"NulInPath", [](auto&) { return file(std::string("a\0b", 3), "x"); }, false},
        Hostile{"FileThroughLink",
                [](auto& out) { return entry("l", 'L', {.link = out}) + file("l/planted", "x"); }, false},
        Hostile{"FolderThroughLink",
                [](auto& out) { return entry("l", 'L', {.link = out}) + entry("l/sub", 'D'); }, false},
        Hostile{"EntryUnderAFile", [](auto&) { return file("f", "x") + file("f/y", "x"); }, false},
        Hostile{"MissingParent", [](auto&) { return file("nodir/y", "x"); }, false},
        Hostile{"DuplicateFile", [](auto&) { return file("a", "1") + file("a", "2"); }, false},
        Hostile{"DuplicateFolder", [](auto&) { return entry("a", 'D') + entry("a", 'D'); }, false},
        Hostile{"WrongDigest", [](auto&) { return file("a", "data", {.sh2_of = "other"}); }, false},
        Hostile{"Fifo", [](auto&) { return entry("p", 'P'); }, false},
        Hostile{"ConflictingHardLink",
                [](auto&) { return file("a", "one", {.cluster = 7}) + file("b", "two", {.cluster = 7}); }, false},
        Hostile{"HeaderPastTheEnd", [](auto&) { return kValid + kValid.substr(0, 20); }, true},
        Hostile{"DataPastTheEnd", [](auto&) { return file("a", "ten bytes!", {.dat_size_extra = 1000}); }, true},
        Hostile{"Truncated", [](auto&) { return kValid.substr(0, kValid.size() - 1); }, true},
        Hostile{"TrailingBytes", [](auto&) { return kValid + "junk"; }, true},
        Hostile{"TrailingShortHeader", [](auto&) { return kValid + "AA01"; }, true},
        Hostile{"UnknownBlob", [](auto&) { return file("a", "x", {.unknown_blob = true}); }, true},
        Hostile{"NotAnArchive", [](auto&) { return std::string("ustar and other things"); }, true}),
    [](const auto& info) { return info.param.name; });

TEST(AaHostileArchive, ListingEscapesNames) {
  const std::string name = "x\",\"TYP\":\"D";
  const ToolRun l = run_aa(kListArgs, file(name, "x"));
  ASSERT_TRUE(l.ok()) << l.err;
  const Json list = Json::parse(l.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["PAT"], name);
  EXPECT_EQ(list[0]["TYP"], "F");
  EXPECT_EQ(list[0].size(), 4u) << l.out;  // PAT, TYP, DAT, SH2
}

TEST(AaHostileArchive, ValidStreamExtracts) {
  TempDir dest;
  const ToolRun x = run_aa(extract_args(dest.path()), kValid);
  ASSERT_TRUE(x.ok()) << x.err;
  EXPECT_EQ(read_file(dest / "d/f"), "content");
}

}  // namespace
}  // namespace tessary::testing
