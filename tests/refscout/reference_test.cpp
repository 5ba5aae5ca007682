// Selection of the "ref" value from where-from bytes, without the file system.
#include "refscout/reference.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

using testing::readFile;

// REFSCOUT_FIXTURES_DIR has to be defined by the build, so the tests find their data whatever
// directory they are started from.
std::string fixture(const std::string& file) { return readFile(std::string(REFSCOUT_FIXTURES_DIR) + "/" + file); }

// Reads two digits a turn: "C3A9" gives the bytes 0xC3 and 0xA9. An empty text gives an empty
// string, and a last digit without a partner is dropped because the loop needs i + 1 inside the
// text.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// One where-from value made by plistlib, and what must be selected from it.
struct WhereFromCase {
  // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
  // underscores, as GoogleTest demands.
  std::string name;
  std::string file;
  // No value means that no reference may be selected, which is not the same as selecting an empty
  // one.
  std::optional<std::string> expected;

  friend void PrintTo(const WhereFromCase& c, std::ostream* os) { *os << c.file; }
};

// Runs while GoogleTest registers the parameterized tests, before any test body, so it cannot
// assert. A manifest that does not open gives an empty list, and ManifestIsPresent turns that into
// a failure.
std::vector<WhereFromCase> loadCases() {
  std::vector<WhereFromCase> cases;
  std::ifstream in(std::string(REFSCOUT_FIXTURES_DIR) + "/cases.json");
  if (!in) return cases;
  for (const auto& entry : nlohmann::json::parse(in)) {
    // The form is part of the name so that one value stored in several forms gives several
    // distinct test names.
    WhereFromCase c{entry["name"].get<std::string>() + "_" + entry["form"].get<std::string>(),
                    entry["file"].get<std::string>(), std::nullopt};
    // A null in the manifest leaves expected without a value, while "" would set it to an empty
    // string. Hexadecimal lets the manifest hold bytes that a JSON string could not.
    if (!entry["expected_hex"].is_null()) c.expected = fromHex(entry["expected_hex"].get<std::string>());
    cases.push_back(std::move(c));
  }
  return cases;
}

// The manifest is parsed once, on the first call, whether that comes from the registration of the
// suite or from ManifestIsPresent.
const std::vector<WhereFromCase>& allCases() {
  static const std::vector<WhereFromCase> cases = loadCases();
  return cases;
}

TEST(RefscoutFixtures, ManifestIsPresent) {
  // Guards against an empty table passing silently.
  EXPECT_GE(allCases().size(), 90u) << "fixtures missing in " << REFSCOUT_FIXTURES_DIR;
}

class RefscoutWhereFrom : public ::testing::TestWithParam<WhereFromCase> {};

// Only the where-from value is set here; how it ranks against the other two attributes is tested
// by RefscoutSources.
TEST_P(RefscoutWhereFrom, SelectsExpectedReference) {
  const WhereFromCase& c = GetParam();
  OriginAttributes attributes;
  attributes.whereFroms = fixture(c.file);
  EXPECT_EQ(referenceFromAttributes(attributes), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Plistlib, RefscoutWhereFrom, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<WhereFromCase>& info) { return info.param.name; });

// The expected \xC3\xA9 is the two-byte UTF-8 form of one character, U+00E9.
TEST(RefscoutDecode, KeepsOrderAndTurnsUtf16IntoUtf8) {
  const auto urls = decodeWhereFroms(fixture("utf16_strings.binary"));
  ASSERT_TRUE(urls);
  EXPECT_EQ(*urls, (std::vector<std::string>{"https://\xC3\xA9.example/a", "https://b.example/?ref=1"}));
}

// An empty list and a failure must stay apart: the array without entries gives a list of size 0,
// while a number next to a URL spoils the whole value instead of being skipped. No bytes at all is
// a failure too.
TEST(RefscoutDecode, EmptyArrayIsAListNotAFailure) {
  const auto urls = decodeWhereFroms(fixture("empty_array.xml"));
  ASSERT_TRUE(urls);
  EXPECT_TRUE(urls->empty());
  EXPECT_FALSE(decodeWhereFroms(fixture("number_beside_url.binary")));
  EXPECT_FALSE(decodeWhereFroms(""));
}

// Counting objects and not references keeps the result small when a short value refers to the same
// string many times.
TEST(RefscoutDecode, ListsAStringObjectOnceHoweverOftenItIsReferred) {
  EXPECT_EQ(decodeWhereFroms(fixture("shared_string.hostile")), (std::vector<std::string>{"?x=1", "?ref=2"}));
  const auto fanout = decodeWhereFroms(fixture("fanout_one_string.hostile"));
  ASSERT_TRUE(fanout);
  EXPECT_EQ(fanout->size(), 1u);
  // Two entries of the offset table that name one offset are one object.
  EXPECT_EQ(decodeWhereFroms(fixture("one_offset_two_objects.hostile")), (std::vector<std::string>{"?x=1", "?ref=3"}));
}

// Two table entries with one offset pass in the test above as a single object; different objects
// whose bytes overlap make the whole value malformed.
TEST(RefscoutDecode, ObjectsThatShareBytesAreMalformed) {
  // Without the check, the first decodes to about 48 MB of strings from 39 KB.
  EXPECT_FALSE(decodeWhereFroms(fixture("strings_sharing_bytes.hostile")));
  EXPECT_FALSE(decodeWhereFroms(fixture("strings_overlapping.hostile")));
}

// U+FFFD takes three bytes in UTF-8, EF BF BD. The size of 60000 is reached only if 20000
// surrogates each give a replacement of their own, with no merging of neighbours.
TEST(RefscoutDecode, LoneSurrogateBecomesReplacementCharacter) {
  const auto urls = decodeBinaryWhereFroms(fixture("utf16_surrogates.hostile"));
  ASSERT_TRUE(urls);
  ASSERT_EQ(urls->size(), 2u);
  EXPECT_EQ((*urls)[0].size(), 3u * 20000);
  EXPECT_EQ((*urls)[0].substr(0, 6), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(RefscoutDecode, EveryTruncationIsMalformed) {
  for (const char* file : {"long_list.binary", "utf16_strings.binary", "shared_string.hostile"}) {
    const std::string whole = fixture(file);
    // The whole file must decode first; otherwise the cuts below could fail for a reason that has
    // nothing to do with the cut.
    ASSERT_TRUE(decodeWhereFroms(whole)) << file;
    for (std::size_t n = 0; n < whole.size(); ++n) {
      EXPECT_FALSE(decodeWhereFroms(whole.substr(0, n))) << file << " cut to " << n;
    }
  }
  const std::string xml = fixture("long_list.xml");
  // The offset just past the closing tag, which is 8 characters long. What follows the tag is not
  // needed for a complete document, so the cuts stop there: the longest one lacks only the final
  // '>'.
  const std::size_t end = xml.rfind("</plist>") + 8;
  ASSERT_TRUE(decodeWhereFroms(xml));
  for (std::size_t n = 0; n < end; ++n) EXPECT_FALSE(decodeWhereFroms(xml.substr(0, n))) << "cut to " << n;
}

TEST(RefscoutDecode, NothingLongerThanAnAttributeCanBe) {
  const std::string head = "<plist><array><string>?ref=x</string></array></plist>";
  // The document itself is 53 bytes, and trailing spaces, which the decoder must accept, bring it
  // to exactly maxWhereFromsBytes. One space more must be refused, though the document in front is
  // unchanged.
  const std::string fits = head + std::string(maxWhereFromsBytes - head.size(), ' ');
  EXPECT_EQ(decodeWhereFroms(fits), std::vector<std::string>{"?ref=x"});
  EXPECT_FALSE(decodeWhereFroms(fits + " "));
  EXPECT_EQ(decodeWhereFroms(fixture("at_limit.binary")), std::vector<std::string>{"?ref=x"});
  EXPECT_FALSE(decodeWhereFroms(fixture("over_limit.binary")));
}

// The query split, item by item: an absent value differs from an empty one, and decoded text
// keeps NUL bytes.
struct QueryCase {
  // A C string ends at its first NUL, so a URL with a NUL inside cannot be a row of this table and
  // has its own test below.
  const char* url;
  // No value means that the text is not a valid URI. An empty list means a valid one without a
  // query.
  std::optional<std::vector<QueryItem>> items;

  friend void PrintTo(const QueryCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }
};

class RefscoutQueryItems : public ::testing::TestWithParam<QueryCase> {};

TEST_P(RefscoutQueryItems, SplitsThenDecodes) { EXPECT_EQ(parseQueryItems(GetParam().url), GetParam().items); }

using Items = std::vector<QueryItem>;
using std::nullopt;
// Splitting comes before decoding: in "%72ef=a%26b+c" the %26 is no separator, so one item
// results, "ref" with "a&b+c", and the plus sign stays a plus. Only the first '=' divides an item,
// as "ref=a=b" shows. "?" alone gives one item with an empty name, but no question mark gives no
// items. Expected texts with a NUL pass their length, since the string would otherwise end there.
const QueryCase queryCases[] = {
    {"https://a.example/", Items{}},
    {"", Items{}},
    {"https://a.example/?", Items{{"", nullopt}}},
    {"https://a.example/?ref", Items{{"ref", nullopt}}},
    {"https://a.example/?ref=", Items{{"ref", ""}}},
    {"https://a.example/?a=1&&b", Items{{"a", "1"}, {"", nullopt}, {"b", nullopt}}},
    {"https://a.example/?=x&ref=a=b", Items{{"", "x"}, {"ref", "a=b"}}},
    {"https://a.example/?%72ef=a%26b+c", Items{{"ref", "a&b+c"}}},
    {"https://a.example/?ref%00x=1", Items{{std::string("ref\0x", 5), "1"}}},
    {"https://a.example/?ref=a%00", Items{{"ref", std::string("a\0", 2)}}},
    {"https://a.example/?x=1#ref=2", Items{{"x", "1"}}},
    {"https://a.example/#?ref=2", Items{}},
    {"?a=%2F?/", Items{{"a", "/?/"}}},
    {"https://a.example/?ref=a b", nullopt},
    {"https://a.example/?ref=%2", nullopt},
    {"https://a.example/?ref=[x]", nullopt},
    {"https://a.example/?ref=x#a#b", nullopt},
    {"1http://a.example/?ref=x", nullopt},
    {"http://a.example:80x/?ref=x", nullopt},
    {"http://[v1.x]/?ref=x", Items{{"ref", "x"}}},
    {"http://[::1.2.3.256]/?ref=x", nullopt},
};
// Without a name generator the tests are numbered by row, so a row put in the middle renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(Rfc3986, RefscoutQueryItems, ::testing::ValuesIn(queryCases));

// The length of 26 counts the NUL and the 'b' behind it. Without it the string would stop after 24
// characters, as a valid URL.
TEST(RefscoutQueryText, EmbeddedNulIsNoUri) {
  EXPECT_FALSE(parseQueryItems(std::string("https://a.example/?ref=a\0b", 26)));
}

// Which attribute decides: the where-from value alone when present, else origin then referrer.
struct AttributeCase {
  const char* name;
  const char* whereFromsFixture;  // nullptr: absent
  std::optional<std::string> origin;
  std::optional<std::string> referrer;
  std::optional<std::string> expected;

  friend void PrintTo(const AttributeCase& c, std::ostream* os) { *os << c.name; }
};

class RefscoutSources : public ::testing::TestWithParam<AttributeCase> {};

TEST_P(RefscoutSources, PicksTheRightSource) {
  const AttributeCase& c = GetParam();
  OriginAttributes attributes;
  // Left unset when no fixture is named, because a value that is present but empty still decides.
  if (c.whereFromsFixture != nullptr) attributes.whereFroms = fixture(c.whereFromsFixture);
  attributes.originUrl = c.origin;
  attributes.referrerUrl = c.referrer;
  EXPECT_EQ(referenceFromAttributes(attributes), c.expected);
}

// In the last three rows the where-from value yields nothing, yet the ref in the origin or
// referrer is not used. Without a where-from value, an origin that is invalid, lacks a ref or
// decodes to a control character (%0A is a line feed) gives way to the referrer.
const AttributeCase attributeCases[] = {
    {"nothing", nullptr, nullopt, nullopt, nullopt},
    {"origin", nullptr, "https://o.example/?ref=O", nullopt, "O"},
    {"referrer_only", nullptr, nullopt, "https://r.example/?ref=R", "R"},
    {"origin_before_referrer", nullptr, "https://o.example/?ref=O", "https://r.example/?ref=R", "O"},
    {"referrer_when_origin_lacks_ref", nullptr, "https://o.example/f", "https://r.example/?ref=R", "R"},
    {"control_in_origin_value", nullptr, "https://o.example/?ref=a%0Ab", "https://r.example/?ref=R", "R"},
    {"invalid_origin_skipped", nullptr, "https://o.example/?ref=a b", "https://r.example/?ref=R", "R"},
    {"empty_origin", nullptr, "", nullopt, nullopt},
    {"where_froms_win", "earliest_url_wins.binary", "https://o.example/?ref=O", nullopt, "A"},
    {"where_froms_without_ref_decide", "no_ref_anywhere.binary", "https://o.example/?ref=O", nullopt, nullopt},
    {"bad_where_froms_decide", "number_beside_url.xml", "https://o.example/?ref=O", nullopt, nullopt},
    {"empty_where_froms_decide", "empty_bytes.raw", nullopt, "https://r.example/?ref=R", nullopt},
};
INSTANTIATE_TEST_SUITE_P(Attributes, RefscoutSources, ::testing::ValuesIn(attributeCases),
                         [](const ::testing::TestParamInfo<AttributeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwick
