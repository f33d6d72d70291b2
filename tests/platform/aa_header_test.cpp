/*
 * Tests three byte formats by building values, parsing them back and feeding in damaged input: the
 * archive header, the extended attribute blob and the ACL blob. A header is the magic AA01, a
 * two-byte size that includes these six bytes, and then fields made of a three-letter key, a
 * subtype character and a value. Blob fields carry only a size; their offsets follow from the
 * blobs before them. The hand-written bytes check the parser apart from the encoder.
 */
#include "platform/aa_header.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/aa_acl_blob.h"
#include "platform/aa_xat.h"
#include "platform/acl.h"
#include "support/temp_dir.h"

namespace tessary::platform::aa {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// A header from hand-written field bytes, with the size field filled in.
std::vector<uint8_t> raw_header(std::string_view fields) {
  // The size goes in low byte first and counts the prefix: for TYP1F it is 6 + 5 = 11, stored as
  // 0b 00. Since it is always filled in to match, a bad field is refused for its own sake and not
  // for the header size.
  std::vector<uint8_t> b = bytes_of("AA01");
  size_t size = 6 + fields.size();
  b.push_back(uint8_t(size));
  b.push_back(uint8_t(size >> 8));
  b.insert(b.end(), fields.begin(), fields.end());
  return b;
}

TEST(AaHeader, BuildThenParseKeepsEveryFieldKind) {
  Header h;
  // The lengths match the hash functions used below: 32 bytes for SHA-256, 4 for CRC-32 and 64 for
  // SHA-512.
  std::vector<uint8_t> sha(32, 0xAB), crc(4, 1), sha512(64, 7);
  ASSERT_TRUE(h.append_uint(key("TYP"), 70));
  ASSERT_TRUE(h.append_string(key("PAT"), "dir/payload"));
  ASSERT_TRUE(h.append_flag(key("FLX")));
  ASSERT_TRUE(h.append_uint(key("UID"), 0x1234));
  ASSERT_TRUE(h.append_uint(key("INO"), 0x12345678));
  ASSERT_TRUE(h.append_uint(key("SIZ"), 0x123456789AULL));
  ASSERT_TRUE(h.append_timespec(key("MTM"), {-5, 999999999}));
  ASSERT_TRUE(h.append_seconds(key("CTM"), 1700000000));
  ASSERT_TRUE(h.append_hash(key("SH2"), HashFunction::Sha256, sha));
  ASSERT_TRUE(h.append_hash(key("CKS"), HashFunction::Crc32, crc));
  ASSERT_TRUE(h.append_hash(key("SH5"), HashFunction::Sha512, sha512));
  ASSERT_TRUE(h.append_blob(key("XAT"), 10));
  ASSERT_TRUE(h.append_blob(key("DAT"), 0x10000));
  ASSERT_TRUE(h.append_blob(key("ACL"), 0x100000000ULL));
  ASSERT_TRUE(h.append_uint(key("TYP"), 68));  // duplicates are kept

  auto p = Header::parse(h.encoded());
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->encoded_size(), h.encoded_size());
  ASSERT_EQ(p->field_count(), 15u);
  // One character per field in the order appended. Numbers take the narrowest width that holds
  // them: 70 gives 1, 0x1234 gives 2, 0x12345678 gives 4 and the five-byte value gives 8. Blob
  // sizes choose A, B or C in the same way.
  const char* subtypes = "1P*248TSHFJABC1";
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(p->subtype(i), subtypes[i]) << i;
  EXPECT_EQ(key_letters(p->key(1)), "PAT");
  EXPECT_EQ(p->type(2), FieldType::Flag);
  EXPECT_EQ(*p->get_uint(0), 70u);
  EXPECT_EQ(*p->get_string(1), "dir/payload");
  EXPECT_EQ(*p->get_uint(3), 0x1234u);
  EXPECT_EQ(*p->get_uint(4), 0x12345678u);
  EXPECT_EQ(*p->get_uint(5), 0x123456789AULL);
  EXPECT_EQ(*p->get_timespec(6), (Timespec{-5, 999999999}));
  // A time stored as seconds alone reads back with zero nanoseconds.
  EXPECT_EQ(*p->get_timespec(7), (Timespec{1700000000, 0}));
  auto hv = p->get_hash(8);
  ASSERT_TRUE(hv);
  EXPECT_EQ(hv->function, HashFunction::Sha256);
  EXPECT_EQ(hv->digest, sha);
  EXPECT_EQ(p->get_hash(9)->function, HashFunction::Crc32);
  EXPECT_EQ(p->get_hash(10)->digest, sha512);
  // An offset is the sum of the earlier blob sizes: 0, then 10, then 10 + 65536 = 65546. Adding
  // the last size gives the payload size.
  EXPECT_EQ(p->get_blob(11)->offset, 0u);
  EXPECT_EQ(p->get_blob(12)->offset, 10u);
  EXPECT_EQ(p->get_blob(12)->size, 0x10000u);
  EXPECT_EQ(p->get_blob(13)->offset, 0x10000u + 10);
  EXPECT_EQ(p->payload_size(), 0x100000000ULL + 0x10000 + 10);
  // With two TYP fields, the lookup returns the first; the second is reached by its index.
  EXPECT_EQ(*p->index_of(key("TYP")), 0u);
  EXPECT_FALSE(p->index_of(key("LNK")));
  EXPECT_EQ(*p->get_uint(14), 68u);
  // Getters refuse another type and indexes past the end.
  EXPECT_FALSE(p->get_string(0));
  EXPECT_FALSE(p->get_uint(1));
  EXPECT_FALSE(p->get_blob(15));
}

TEST(AaHeader, EncodesTheFormatsBytes) {
  Header h;
  ASSERT_TRUE(h.append_uint(key("TYP"), 70));
  ASSERT_TRUE(h.append_string(key("PAT"), "payload"));
  ASSERT_TRUE(h.append_blob(key("DAT"), 3));
  // The length is given because the literal contains NUL bytes. It adds up to 6 for the prefix, 5
  // for TYP, 4 + 2 + 7 for PAT and 4 + 2 for DAT, so 30, which is the 1e in the size field.
  std::string want(
      "AA01\x1e\x00TYP1F"
      "PATP\x07\x00payload"
      "DATA\x03\x00",
      30);
  EXPECT_EQ(std::string(h.encoded().begin(), h.encoded().end()), want);
  // The first letter sits in the lowest byte: A is 41, C is 43 and L is 4c.
  EXPECT_EQ(key("ACL"), 0x4C4341u);
}

TEST(AaHeader, AppendRefusesWhatDoesNotFit) {
  Header h;
  EXPECT_FALSE(h.append_string(key("PAT"), std::string(65536, 'x')));
  // Fills the header to the largest size two bytes can hold: 6 for the prefix, 6 for key, subtype
  // and string length, and the text. The flag's 4 bytes no longer fit, and the refused append
  // leaves the field count at 1.
  ASSERT_TRUE(h.append_string(key("PAT"), std::string(65535 - 6 - 6, 'x')));
  EXPECT_EQ(h.encoded_size(), 65535u);
  EXPECT_FALSE(h.append_flag(key("FLX")));
  EXPECT_EQ(h.field_count(), 1u);
  EXPECT_FALSE(h.append_hash(key("SH2"), HashFunction::Sha256, std::vector<uint8_t>(31)));
  EXPECT_FALSE(h.append_timespec(key("MTM"), {0, 1000000000}));
}

TEST(AaHeader, ParserRefusesLengthsThatDoNotFit) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  auto sized = [](std::string s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  // Lengths are explicit wherever a NUL occurs, as the literal would otherwise end there. The hash
  // has 31 of its 32 bytes and the timespec 11 of 12. In the last case the sizes 2^64 - 1 and 1
  // would wrap to 0. Its literal is split because the D of DATA would be taken as part of the hex
  // escape before it.
  std::vector<Case> cases = {
      {"bad magic", sized(std::string("AA02\x06\x00", 6))},
      {"size below 6", sized(std::string("AA01\x05\x00", 6))},
      {"size larger than the bytes", sized(std::string("AA01\x07\x00", 6))},
      {"shorter than the prefix", sized("AA0")},
      {"truncated key", raw_header("TY")},
      {"unknown subtype", raw_header("TYPZ")},
      {"truncated uint", raw_header("TYP4\x01\x02")},
      {"string length past the end", raw_header(std::string("PATP\x09\x00payload", 13))},
      {"truncated string length", raw_header(std::string("PATP\x01", 5))},
      {"truncated blob size", raw_header(std::string("DATC\x01\x00\x00", 7))},
      {"truncated hash", raw_header(std::string(4 + 31, 'H').replace(0, 4, "SH2H"))},
      {"truncated timespec", raw_header(std::string(4 + 11, '\0').replace(0, 4, "MTMT"))},
      {"payload overflows", raw_header(std::string("DATC\xff\xff\xff\xff\xff\xff\xff\xff"
                                                   "DATA\x01\x00",
                                                   18))},
  };
  for (const auto& c : cases) EXPECT_FALSE(Header::parse(c.bytes)) << c.what;
  // One byte more than the size field says is refused as well.
  auto ok = raw_header("TYP1F");
  ASSERT_TRUE(Header::parse(ok));
  ok.push_back(0);
  EXPECT_FALSE(Header::parse(ok));
}

TEST(AaHeader, ParserKeepsUnknownAndDuplicateKeys) {
  auto p =
      Header::parse(raw_header("ZZZ1\x05"
                               "TYP1F"
                               "TYP1D"));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->field_count(), 3u);
  EXPECT_EQ(key_letters(p->key(0)), "ZZZ");
  // ZZZ holds index 0, so the first TYP is at 1, and its repeat at 2 stays readable.
  EXPECT_EQ(*p->index_of(key("TYP")), 1u);
  EXPECT_EQ(*p->get_uint(2), uint64_t('D'));
  EXPECT_EQ(p->repeated_key(), key("TYP"));
  // Apart, after another key and among unique ones.
  auto apart =
      Header::parse(raw_header("TYP1F"
                               "ZZZ1\x05"
                               "UID1\x07"
                               "ZZZ1\x06"));
  ASSERT_TRUE(apart) << apart.error();
  // The two ZZZ fields are at 1 and 3, so a check of neighbours alone would miss them.
  EXPECT_EQ(apart->repeated_key(), key("ZZZ"));
  auto unique =
      Header::parse(raw_header("TYP1F"
                               "ZZZ1\x05"));
  ASSERT_TRUE(unique);
  EXPECT_EQ(unique->repeated_key(), std::nullopt);
}

TEST(AaHeader, PrefixGivesTheSize) {
  EXPECT_EQ(*header_size_from_prefix(raw_header("TYP1F")), 11u);
  // Five bytes hold just half of the size field, so no size can be given; has_magic needs only the
  // first four.
  EXPECT_FALSE(header_size_from_prefix(bytes_of("AA01\x05")));
  EXPECT_FALSE(header_size_from_prefix(bytes_of("AA02\x06\x00")));
  EXPECT_TRUE(has_magic(bytes_of("AA01")));
  EXPECT_FALSE(has_magic(bytes_of("AA0")));
}

TEST(AaXat, RoundTripsRecords) {
  // Covers an empty value, a name at the limit of 4096 bytes, a value with a NUL inside and a
  // repeated name. The name ends at the first NUL, so later ones belong to the value.
  std::vector<XattrRecord> records = {
      {"user.a", ""}, {std::string(4096, 'n'), std::string("v\0w", 3)}, {"a", "value"}, {"a", "again"}};
  auto blob = encode_xat(records);
  ASSERT_TRUE(blob);
  // A record starts with a four-byte size, low byte first, that counts itself: 4 + 6 for user.a +
  // 1 for the NUL + 0 for the value = 11, or 0b.
  EXPECT_EQ(std::string(blob->begin(), blob->begin() + 11), std::string("\x0b\0\0\0user.a\0", 11));
  auto back = decode_xat(*blob);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, records);
  EXPECT_TRUE(decode_xat({})->empty());
  EXPECT_FALSE(encode_xat(std::vector<XattrRecord>{{"", "x"}}));
  EXPECT_FALSE(encode_xat(std::vector<XattrRecord>{{std::string(4097, 'n'), ""}}));
}

TEST(AaXat, RefusesMalformedBlobs) {
  struct Case {
    const char* what;
    std::string blob;
  };
  // The size and the NUL alone take 5 bytes, hence the lower bound. In the last case 0x1006 is
  // 4102 = 4 + 4097 + 1, so the record is consistent and just its name is one byte too long. The
  // truncated second record shows that a good first one does not rescue the blob.
  std::vector<Case> cases = {
      {"tail shorter than a record", std::string("\x05\0\0", 3)},
      {"record size below 5", std::string("\x04\0\0\0\0", 5)},
      {"record size past the end", std::string("\x08\0\0\0a\0b", 7)},
      {"name without NUL", std::string("\x06\0\0\0ab", 6)},
      {"empty name", std::string("\x06\0\0\0\0v", 6)},
      {"second record truncated", std::string("\x06\0\0\0a\0\x09\0\0\0", 10)},
      {"name too long", std::string("\x06\x10\0\0", 4) + std::string(4097, 'n') + std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b(c.blob.begin(), c.blob.end());
    EXPECT_FALSE(decode_xat(b)) << c.what;
  }
}

TEST(AaAclBlob, CarriesTheCanonicalTextAndAppliesIt) {
  std::string text = "user::rw-\nuser:1000:r--\ngroup::r--\nmask::r--\nother::---\n";
  auto blob = AclBlob::from_text(text);
  ASSERT_TRUE(blob) << blob.error();
  auto back = AclBlob::from_encoded(blob->encoded());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text(), text);

  testing::TempDir dir;
  testing::write_file(dir / "metadata", "");
  ASSERT_TRUE(back->apply_to_path(dir.path(), "metadata"));
  EXPECT_EQ(*read_acl_text(dir / "metadata"), text);
  // A link is not followed: its target keeps no ACL, and the link cannot carry one.
  testing::write_file(dir / "target", "");
  // Applying to the link must fail, and the empty ACL read from the target afterwards shows that
  // the call did not reach through it.
  ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
  EXPECT_FALSE(back->apply_to_path(dir.path(), "link"));
  EXPECT_EQ(*read_acl_text(dir / "target"), "");
  EXPECT_FALSE(back->apply_to_path(dir.path(), "a/b"));

  // Refused are empty text, an embedded NUL, a byte that is not UTF-8, text that is no ACL and one
  // byte more than the size limit. The printed length tells which one failed.
  for (std::string bad : {std::string(), std::string("a\0b", 3), std::string("\xff"), std::string("no acl"),
                          std::string(kMaxAclBlobSize + 1, 'a')})
    EXPECT_FALSE(AclBlob::from_text(bad)) << bad.size();
}

}  // namespace
}  // namespace tessary::platform::aa
