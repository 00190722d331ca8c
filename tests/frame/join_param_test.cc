// The join's working copy of the caller's record.
#include <syslog.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "join/join_param.h"
#include "sandbox/sandbox.h"
#include "velkwins.h"

namespace {

using velk::join::JoinWork;

// The domain and user pointers are stored as given, so the strings must outlive the record.
// Zeroing it first leaves every fixed-size text field empty, and a test fills in only the ones it
// is about.
std::unique_ptr<VELKWinsJoinParam> Record(const char *domain, const char *user) {
  auto p = std::make_unique<VELKWinsJoinParam>();
  std::memset(p.get(), 0, sizeof *p);
  p->joinType = 1;
  p->szDomain = domain;
  p->szUser = user;
  p->szPassword = "Secret#1";
  return p;
}

TEST(JoinCopy, AccountNameIsBare) {
  struct Case {
    const char *given, *bare;
  };
  const Case cases[] = {
      {"alice", "alice"},
      {"CORP\\alice", "alice"},
      {"alice@CORP.EXAMPLE", "alice"},
      {"CORP\\alice@CORP.EXAMPLE", "alice"},
      {"a\\b\\c", "b\\c"},  // only up to the first backslash
      {"@realm", ""},
      {"", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.given);
    auto in = Record("corp.example", c.given);
    auto work = std::make_unique<JoinWork>();
    ASSERT_TRUE(work->Fill(*in));
    EXPECT_STREQ(work->rec.szUser, c.bare);
    EXPECT_STREQ(in->szUser, c.given) << "the caller's text is not changed";
  }
}

TEST(JoinCopy, NamesAreUpperCasedAndWorkingFieldsCleared) {
  // The ü takes two bytes in UTF-8, so upper-casing that handled only ASCII letters would leave it
  // small and fail the comparisons below.
  auto in = Record("jürgen.example", "bob");
  in->keepServices = 1;
  std::strcpy(in->szRealm, "jürgen.example");
  std::strcpy(in->szWorkgroup, "jürgen");
  std::strcpy(in->szServer, "dc1.jürgen.example");
  std::strcpy(in->szDCList, "dc1.example:389,*");
  std::strcpy(in->szOU, "OU=Filers,DC=jürgen,DC=example");
  std::strcpy(in->szKDCList, "10.0.0.9:88");
  const VELKWinsJoinParam before = *in;

  auto work = std::make_unique<JoinWork>();
  ASSERT_TRUE(work->Fill(*in));
  const VELKWinsJoinParam &w = work->rec;
  EXPECT_EQ(w.joinType, 1u);
  EXPECT_EQ(w.keepServices, 1u);
  EXPECT_STREQ(w.szDomain, "JÜRGEN.EXAMPLE");
  // This compares addresses, not text: the working record points at the caller's own password,
  // which must therefore stay valid as long as the record is used.
  EXPECT_EQ(w.szPassword, in->szPassword);
  EXPECT_STREQ(w.szRealm, "JÜRGEN.EXAMPLE");
  EXPECT_STREQ(w.szWorkgroup, "JÜRGEN");
  EXPECT_STREQ(w.szServer, "DC1.JÜRGEN.EXAMPLE");
  EXPECT_STREQ(w.szDCList, "dc1.example:389,*") << "copied unchanged";
  EXPECT_STREQ(w.szOU, "OU=Filers,DC=jürgen,DC=example") << "copied unchanged";
  EXPECT_STREQ(w.szKDCList, "") << "what the caller put there is ignored";
  EXPECT_EQ(std::memcmp(&before, in.get(), sizeof before), 0) << "the caller's record is kept";
}

TEST(JoinCopy, EmptyNamesStayEmpty) {
  auto in = Record("CORP", "bob");
  auto work = std::make_unique<JoinWork>();
  ASSERT_TRUE(work->Fill(*in));
  EXPECT_STREQ(work->rec.szRealm, "");
  EXPECT_STREQ(work->rec.szWorkgroup, "");
  EXPECT_STREQ(work->rec.szServer, "");
}

TEST(JoinCopy, FieldsWithoutTerminatorAreCutToCapacity) {
  auto in = Record("corp", "bob");
  // Every byte is filled, the last one included, so the field has no terminator and an unbounded
  // copy would run on into whatever follows it.
  std::memset(in->szDCList, 'd', sizeof in->szDCList);
  std::memset(in->szRealm, 'r', sizeof in->szRealm);
  auto work = std::make_unique<JoinWork>();
  ASSERT_TRUE(work->Fill(*in));
  // A field of N bytes gives N - 1 characters, the last byte being kept for the terminator. The
  // realm is cut in the same way and upper-cased as well.
  EXPECT_EQ(std::strlen(work->rec.szDCList), sizeof in->szDCList - 1);
  EXPECT_EQ(std::string(work->rec.szRealm), std::string(sizeof in->szRealm - 1, 'R'));
}

TEST(JoinCopy, DomainThatCantBeUpperCasedEndsTheJoin) {
  sandbox::ClearSyslog();
  // The literal is split because a hex escape takes every hex digit after it, so the d of "domain"
  // would become part of the escape. The byte 0xff cannot occur in valid UTF-8.
  auto in = Record("bad\xff" "domain", "bob");
  auto work = std::make_unique<JoinWork>();
  EXPECT_FALSE(work->Fill(*in));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "VELKWinsJoinDomain("));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "VLIBCUnicodeUTF8StrUpper error:"));
}

TEST(JoinCopy, RealmThatCantBeUpperCasedIsOnlyLogged) {
  sandbox::ClearSyslog();
  auto in = Record("corp", "bob");
  // 0xc3 opens a two-byte UTF-8 sequence, and the string ends before the second byte.
  std::strcpy(in->szRealm, "bad\xc3");
  auto work = std::make_unique<JoinWork>();
  // Unlike a bad domain, a bad realm does not stop the join: Fill still returns true and the
  // domain is upper-cased as usual.
  EXPECT_TRUE(work->Fill(*in));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "VLIBCUnicodeUTF8StrUpper error:"));
  EXPECT_STREQ(work->rec.szDomain, "CORP");
}

}  // namespace
