// The join's request, made from the caller's record.
#include <syslog.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "join/join_param.h"
#include "sandbox/sandbox.h"
#include "velkwins.h"

namespace {

using velk::join::Goal;
using velk::join::JoinRequest;
using velk::join::Services;

// The record holds the caller's pointers for domain and user, not copies, so the text passed in
// must outlive it; the tests pass string literals.
std::unique_ptr<VELKWinsJoinParam> Record(const char *domain, const char *user) {
  auto p = std::make_unique<VELKWinsJoinParam>();
  // Zero bytes make every embedded name array an empty string, so a test fills in only the fields
  // it is about.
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
    JoinRequest r;
    // This holds for the last two cases as well: an account name that ends up empty does not make
    // the request fail.
    ASSERT_TRUE(JoinRequest::ForJoin(*in, &r));
    EXPECT_EQ(r.user, c.bare);
    EXPECT_STREQ(in->szUser, c.given) << "the caller's text is not changed";
  }
}

// The "ü" takes two bytes in UTF-8, so upper-casing that handles only ASCII letters would fail
// here.
TEST(JoinCopy, NamesAreUpperCasedAndWorkingFieldsCleared) {
  auto in = Record("jürgen.example", "bob");
  in->keepServices = 1;
  std::strcpy(in->szRealm, "jürgen.example");
  std::strcpy(in->szWorkgroup, "jürgen");
  std::strcpy(in->szServer, "dc1.jürgen.example");
  std::strcpy(in->szDCList, "dc1.example:389,*");
  std::strcpy(in->szOU, "OU=Filers,DC=jürgen,DC=example");
  std::strcpy(in->szKDCList, "10.0.0.9:88");
  // Taken after the last field is set and before the call, so the memcmp at the end covers the
  // whole record, including pointer values and the unused tails of the arrays.
  const VELKWinsJoinParam before = *in;

  JoinRequest w;
  ASSERT_TRUE(JoinRequest::ForJoin(*in, &w));
  EXPECT_EQ(w.goal, Goal::kJoinStoringAccount);
  EXPECT_EQ(w.services, Services::kKeep);
  EXPECT_EQ(w.domain, "JÜRGEN.EXAMPLE");
  EXPECT_EQ(w.password, in->szPassword);
  EXPECT_EQ(w.realm, "JÜRGEN.EXAMPLE");
  EXPECT_EQ(w.workgroup, "JÜRGEN");
  EXPECT_EQ(w.server, "DC1.JÜRGEN.EXAMPLE");
  EXPECT_EQ(w.dc_list, "dc1.example:389,*") << "copied unchanged";
  EXPECT_EQ(w.ou, "OU=Filers,DC=jürgen,DC=example") << "copied unchanged";
  EXPECT_EQ(w.kdcs, "") << "what the caller put there is ignored";
  EXPECT_EQ(std::memcmp(&before, in.get(), sizeof before), 0) << "the caller's record is kept";
}

TEST(JoinCopy, EmptyNamesStayEmpty) {
  auto in = Record("CORP", "bob");
  JoinRequest r;
  ASSERT_TRUE(JoinRequest::ForJoin(*in, &r));
  EXPECT_EQ(r.realm, "");
  EXPECT_EQ(r.workgroup, "");
  EXPECT_EQ(r.server, "");
}

TEST(JoinCopy, FieldsWithoutTerminatorAreCutToCapacity) {
  auto in = Record("corp", "bob");
  // No zero byte is left in the array, so reading it as a C string would run past the field. The
  // expected length is one less than the array, the room a terminator would need.
  std::memset(in->szDCList, 'd', sizeof in->szDCList);
  std::memset(in->szRealm, 'r', sizeof in->szRealm);
  JoinRequest r;
  ASSERT_TRUE(JoinRequest::ForJoin(*in, &r));
  EXPECT_EQ(r.dc_list.size(), sizeof in->szDCList - 1);
  EXPECT_EQ(r.realm, std::string(sizeof in->szRealm - 1, 'R'));
}

TEST(JoinCopy, DomainThatCantBeUpperCasedEndsTheJoin) {
  sandbox::ClearSyslog();
  // The byte 0xff can't occur in UTF-8. The literal is split because "d" is a hex digit and would
  // otherwise be read as part of the escape.
  auto in = Record("bad\xff" "domain", "bob");
  JoinRequest r;
  EXPECT_FALSE(JoinRequest::ForJoin(*in, &r));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "VELKWinsJoinDomain("));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "VLIBCUnicodeUTF8StrUpper error:"));
}

TEST(JoinCopy, RealmThatCantBeUpperCasedIsOnlyLogged) {
  // Cleared first, so that a message logged by an earlier test can't satisfy the check below.
  sandbox::ClearSyslog();
  auto in = Record("corp", "bob");
  // 0xc3 opens a two-byte sequence, and the terminator follows where its second byte belongs.
  std::strcpy(in->szRealm, "bad\xc3");
  JoinRequest r;
  EXPECT_TRUE(JoinRequest::ForJoin(*in, &r));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "VLIBCUnicodeUTF8StrUpper error:"));
  EXPECT_EQ(r.domain, "CORP");
}

}  // namespace
