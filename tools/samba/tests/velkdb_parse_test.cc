// Reading stock "net ads search" output, and the DN and SID helpers of the
// domain-cache fetch. The .out files were captured from a sample domain
// controller with the argument vectors the fetch uses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ads_search.h"
#include "sandbox/sandbox.h"
#include "velkdb_dn.h"

namespace velkadapter {
namespace {

// Checks the parser that turns search output into records, along with the DN, SID, base64 and
// lockout helpers, against captured outputs and small inline tables. Captured files are read below
// the test data directory and parsed in one call with the attribute names that were searched for.
// Records are then picked out by account name, and the returned summary tells whether the entries
// can be relied on. The inline cases also go through the streaming parser one byte at a time, and
// both routes must agree. The helper tests share no state with the parsing ones.
const std::string kData = VELKDB_TESTDATA;

// The parser uses this list to tell an attribute line from the continuation of a value. A name
// missing here would have its line joined to the value before it, so the list has to cover what
// the captured searches asked for.
const std::vector<std::string> kAccountAttrs = {
    "distinguishedName", "sAMAccountName", "objectSid", "sAMAccountType", "userAccountControl",
    "accountExpires", "lockoutTime", "pwdLastSet", "groupType", "managedBy", "displayName", "mail",
    "description", "physicalDeliveryOfficeName", "telephoneNumber", "title", "department",
    "company"};

// Returns the first record whose account name matches exactly, letter case included, or null. The
// pointer refers into the caller's vector, so it is good only until that vector is cleared or
// grows.
const LdapRecord *ByName(const std::vector<LdapRecord> &records, const std::string &name) {
  for (const auto &r : records)
    if (const std::string *v = r.Get("sAMAccountName"); v && *v == name) return &r;
  return nullptr;
}

TEST(AdsSearchOutput, ReadsEveryEntryOfARealDomainWithItsValues) {
  std::vector<LdapRecord> records;
  AdsSearchSummary s =
      ParseAdsSearchOutput(sandbox::ReadFile(kData + "/accounts.out"), kAccountAttrs, &records);
  EXPECT_FALSE(s.ambiguous());
  EXPECT_EQ(s.reported, 40);
  ASSERT_EQ(records.size(), 40u);

  const LdapRecord *alice = ByName(records, "alice.adams");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->dn, "CN=alice.adams,OU=Engineering,DC=velktest,DC=lan");
  EXPECT_EQ(*alice->Get("objectSid"), "S-1-5-21-4241438598-3142998432-3723814006-1103");
  EXPECT_EQ(*alice->Get("MAIL"), "alice.adams@velktest.lan");  // names ignore letter case
  EXPECT_EQ(*alice->Get("title"), "Storage Architect");

  // A value with a tab and a line break keeps both; UTF-8 passes unchanged.
  const LdapRecord *bob = ByName(records, "bob.baker");
  ASSERT_NE(bob, nullptr);
  EXPECT_TRUE(bob->well_formed);
  EXPECT_EQ(*bob->Get("description"), "Build\tengineer\non two lines");
  // The first literal is split after \xB3 because a hex escape takes in as many hex digits as
  // follow, and the "b" of the name would become part of it.
  EXPECT_EQ(*bob->Get("displayName"), "B\xC3\xB3" "b B\xC3\xA4ker \xC3\xA9\xE4\xB8\xAD");

  // The directory escapes a line break in a DN.
  const LdapRecord *weird = ByName(records, "weird.name");
  ASSERT_NE(weird, nullptr);
  EXPECT_EQ(weird->dn, "CN=we\\0Aird\\, name,OU=Sales,DC=velktest,DC=lan");

  const LdapRecord *engineers = ByName(records, "Engineers");
  ASSERT_NE(engineers, nullptr);
  EXPECT_EQ(*engineers->Get("managedBy"), "CN=alice.adams,OU=Engineering,DC=velktest,DC=lan");
  // The value stays as the text the directory printed: a signed 32-bit number, negative because
  // the top bit is set (0x80000002).
  EXPECT_EQ(*engineers->Get("groupType"), "-2147483646");
}

TEST(AdsSearchOutput, AValueHoldingABlankLineAndAForgedEntryMakesTheOutputAmbiguous) {
  // frank.ford's description is "555", a blank line, then lines naming
  // another account and the Administrator's SID.
  std::vector<LdapRecord> records;
  AdsSearchSummary s = ParseAdsSearchOutput(
      sandbox::ReadFile(kData + "/accounts_injected.out"), kAccountAttrs, &records);
  EXPECT_TRUE(s.ambiguous());
  EXPECT_EQ(s.reported, 40);
  // The blank line inside the description ends frank.ford's entry early and the rest counts as one
  // more, hence 41 entries against 40 reported replies.
  EXPECT_EQ(s.entries, 41u);
  EXPECT_GE(s.malformed, 1u);

  // Only an attribute-by-attribute read tells the pieces apart: in the
  // description's own search the forged lines are no attributes at all.
  records.clear();
  // With only these two names requested, a forged sAMAccountName line cannot start an attribute,
  // so no record may hold one.
  s = ParseAdsSearchOutput(sandbox::ReadFile(kData + "/attr_description.out"),
                           {"distinguishedName", "description"}, &records);
  EXPECT_TRUE(s.ambiguous());
  for (const auto &r : records) EXPECT_EQ(r.Count("sAMAccountName"), 0u);
}

TEST(AdsSearchOutput, SmallOutputsTable) {
  struct Case {
    const char *what;
    std::string text;
    // Requested names; with an empty list, the cases below expect names such as cn to be taken as
    // attributes without being asked for.
    std::vector<std::string> attrs;
    size_t entries;
    bool ambiguous;
    // An empty check_attr skips the value check, for cases where only the entry count and the
    // ambiguity matter.
    std::string check_attr, check_value;  // in the first entry
  };
  const std::string sid_b64 = "AQUAAAAAAAUVAAAAhjfP/KBZVrt25PTdTwQAAA==";
  const Case cases[] = {
      {"no entries", "Got 0 replies\n\n", {}, 0, false, "", ""},
      {"no reply count", "cn: a\ndistinguishedName: CN=a\n\n", {}, 1, true, "cn", "a"},
      {"base64 value", "Got 1 replies\n\ncn:: w6Rh\ndistinguishedName: CN=a\n\n", {}, 1, false,
       "cn", "\xC3\xA4" "a"},
      {"binary objectSid as base64",
       "Got 1 replies\n\nobjectSid:: " + sid_b64 + "\ndistinguishedName: CN=a\n\n", {}, 1, false,
       "objectSid", "S-1-5-21-4241438598-3142998432-3723814006-1103"},
      {"an unrequested name continues the value",
       "Got 1 replies\n\ndescription: x\nmail: y\ndistinguishedName: CN=a\n\n",
       {"distinguishedName", "description"}, 1, false, "description", "x\nmail: y"},
      {"the last entry without its blank line",
       "Got 1 replies\n\ncn: a\ndistinguishedName: CN=a", {}, 1, false, "cn", "a"},
      {"two entries naming one object",
       "Got 2 replies\n\ndistinguishedName: CN=a\n\ndistinguishedName: CN=a\n\n", {}, 2, true,
       "", ""},
      {"an entry without a DN", "Got 1 replies\n\ncn: a\n\n", {}, 1, true, "cn", "a"},
      {"more entries than replies",
       "Got 1 replies\n\ndistinguishedName: CN=a\n\ndistinguishedName: CN=b\n\n", {}, 2, true,
       "", ""},
      {"range options keep the attribute",
       "Got 1 replies\n\nmember;range=0-1: CN=x\ndistinguishedName: CN=a\n\n",
       {"distinguishedName", "member"}, 1, false, "member;range=0-1", "CN=x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<LdapRecord> records;
    AdsSearchSummary s = ParseAdsSearchOutput(c.text, c.attrs, &records);
    EXPECT_EQ(records.size(), c.entries);
    EXPECT_EQ(s.ambiguous(), c.ambiguous);
    if (!c.check_attr.empty() && !records.empty()) {
      const std::string *v = records[0].Get(c.check_attr);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(*v, c.check_value);
    }

    // Pieces of any size give the same entries.
    std::vector<LdapRecord> bytewise;
    AdsOutputParser parser(c.attrs, [&](LdapRecord &&r) { bytewise.push_back(std::move(r)); });
    // Splits names, separators and base64 across calls. Each view points at a loop variable that
    // is gone after the iteration, so the parser has to copy whatever it keeps.
    for (char ch : c.text) parser.Feed(std::string_view(&ch, 1));
    // Finish has to come before the records are compared: an entry without its closing blank line
    // can only be known complete once the input ends.
    EXPECT_EQ(parser.Finish().ambiguous(), c.ambiguous);
    // Stops the test on a mismatch, since the loop below indexes both vectors with the same i.
    ASSERT_EQ(bytewise.size(), records.size());
    for (size_t i = 0; i < records.size(); i++) EXPECT_EQ(bytewise[i].attrs, records[i].attrs);
  }
}

TEST(AdsSearchOutput, BinarySidsAndBase64) {
  std::string bin;
  ASSERT_TRUE(DecodeBase64("AQUAAAAAAAUVAAAAhjfP/KBZVrt25PTdTwQAAA==", &bin));
  EXPECT_EQ(SidToText(bin), "S-1-5-21-4241438598-3142998432-3723814006-1103");
  ASSERT_TRUE(DecodeBase64("AQEAAAAAAAUSAAAA", &bin));
  EXPECT_EQ(SidToText(bin), "S-1-5-18");
  // The full SID is 12 bytes, 8 of header and 4 for its single sub-authority; 11 bytes leave that
  // last number incomplete.
  EXPECT_EQ(SidToText(bin.substr(0, 11)), "");          // cut short
  EXPECT_EQ(SidToText(std::string(8, '\0')), "");        // revision 0
  EXPECT_EQ(SidToText("S-1-5-21-1-2-3-4"), "");          // text, not bytes
  EXPECT_FALSE(DecodeBase64("ab$d", &bin));
  // Padding may only stand at the end, so a letter after "=" fails the decoding.
  EXPECT_FALSE(DecodeBase64("ab=d", &bin));
}

TEST(VelkdbNames, DnAndSidHelpers) {
  // The escaped comma belongs to the first component, so the cut falls at the next one.
  EXPECT_EQ(ParentDn("CN=Adams\\, Alice,OU=Sales,DC=corp,DC=example"), "OU=Sales,DC=corp,DC=example");
  EXPECT_EQ(ParentDn("CN=a\\\\,OU=X,DC=d"), "OU=X,DC=d");  // an escaped backslash ends at the comma
  EXPECT_EQ(ParentDn("DC=example"), "");

  std::string v;
  ASSERT_TRUE(FirstRdnValue("OU=R\\26D\\0Aone\\,two,DC=d", "ou", &v));
  // \26 gives "&", \0A a line feed and "\," a plain comma; the type "ou" matches "OU" without
  // regard to case.
  EXPECT_EQ(v, "R&D\none,two");
  EXPECT_FALSE(FirstRdnValue("CN=x,DC=d", "OU", &v));
  // A backslash at the end escapes nothing, so the call fails instead of returning a partial
  // value.
  EXPECT_FALSE(FirstRdnValue("OU=broken\\", "OU", &v));

  EXPECT_EQ(DnsNameOfDn("DC=VelkTest,DC=LAN"), "velktest.lan");
  // Only the DC components count, joined with dots.
  EXPECT_EQ(DnsNameOfDn("OU=x,DC=corp,DC=example,DC=com"), "corp.example.com");
  EXPECT_EQ(DnsNameOfDn("CN=x"), "");

  struct RidCase {
    const char *sid;
    bool ok;
    uint32_t rid;
  };
  const char *dom = "S-1-5-21-1-2-3";
  // The RID must be exactly one number after the domain SID and a dash, and fit 32 bits:
  // 4294967295 passes, one more fails. "...-2-33-1103" begins with the same characters as the
  // domain SID but belongs to another domain.
  const RidCase rids[] = {{"S-1-5-21-1-2-3-1103", true, 1103},
                          {"S-1-5-21-1-2-3-4294967295", true, 4294967295u},
                          {"S-1-5-21-1-2-3-4294967296", false, 0},
                          {"S-1-5-21-1-2-33-1103", false, 0},
                          {"S-1-5-21-1-2-3", false, 0},
                          {"S-1-5-21-1-2-3-1-2", false, 0},
                          {"S-1-5-32-544", false, 0}};
  for (const auto &c : rids) {
    SCOPED_TRACE(c.sid);
    uint32_t rid = 0;
    EXPECT_EQ(RidInDomain(c.sid, dom, &rid), c.ok);
    if (c.ok) {
      EXPECT_EQ(rid, c.rid);
    }
  }

  struct LockoutCase {
    const char *value;
    bool ok;
    int64_t seconds;
  };
  // Input is a negative count of 100-nanosecond units: 18000000000 / 10000000 = 1800 seconds. The
  // smallest 64-bit value comes back unchanged, as its positive counterpart does not fit the type.
  // Trailing characters and empty text are refused.
  const LockoutCase lockouts[] = {{"-18000000000", true, 1800},
                                  {"0", true, 0},
                                  {"-9223372036854775808", true, INT64_MIN},
                                  {"-1800x", false, 0},
                                  {"", false, 0}};
  for (const auto &c : lockouts) {
    SCOPED_TRACE(c.value);
    int64_t s = 0;
    EXPECT_EQ(LockoutSeconds(c.value, &s), c.ok);
    if (c.ok) {
      EXPECT_EQ(s, c.seconds);
    }
  }
}

}  // namespace
}  // namespace velkadapter
