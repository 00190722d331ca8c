// The domain's organisational units: fetched into domain_ou by "net ads
// velkdb ou -P", read back into two parallel lists.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

using Strings = std::vector<std::string>;

constexpr char kNet[] = "/usr/local/bin/net";
constexpr char kDomainOu[] = "/usr/velk/etc/private/domain_ou";
// Marks a running update. The file holds a pid and a line feed, and while it exists
// VELKWinsUpdateOU returns 0 without running net, whether or not that pid is alive.
constexpr char kPidFile[] = "/tmp/domain_list.pid";
constexpr char kSmbInfo[] = "/etc/samba/smbinfo.conf";
constexpr char kSupport[] = "/usr/velk/etc/support.conf";

// Each line has three tab-separated fields: the name, a middle field that enumeration drops, and
// the DN.
const std::string kTwoOus =
    "Sales\tx1\tOU=Sales,DC=corp,DC=example\n"
    "Lab 2\tx2\tOU=Lab 2,OU=Sites,DC=corp,DC=example\n";

struct ListFree {
  void operator()(VLIBCSzList *l) const { VLIBCSzListFree(l); }
};
using List = std::unique_ptr<VLIBCSzList, ListFree>;

// VLIBCSzListPush takes the pointer's address and so can replace the list; ownership therefore
// passes to the List only after the last push.
List NewList(const Strings &items = {}) {
  VLIBCSzList *l = VLIBCSzListAlloc(4);
  for (const auto &s : items) VLIBCSzListPush(&l, s.c_str());
  return List(l);
}

// Copies the strings out, so the result stays valid after the list is freed.
Strings Items(const VLIBCSzList *l) {
  Strings out;
  for (int i = 0; i < l->nItem; i++) out.push_back(VLIBCSzListGet(l, i));
  return out;
}

// Single domain: trusted domains not served, the feature supported.
void SingleDomain(const std::string &smbinfo_extra = "") {
  // The extra text lands directly under [global], so it must consist of whole lines, each with its
  // own line feed.
  sandbox::WriteFile(kSmbInfo, "[global]\n" + smbinfo_extra);
  sandbox::Remove(kSupport);
}

void TrustsServed() { sandbox::WriteFile(kSmbInfo, "[global]\n\tenable trusted domains = yes\n"); }

// Names in the private directory that begin with "domain_ou.": temporaries.
Strings Temporaries() {
  Strings found;
  DIR *dir = opendir("/usr/velk/etc/private");
  while (dirent *e = readdir(dir)) {
    std::string name = e->d_name;
    // With position 0, rfind matches only at the start of the name. The trailing dot in the prefix
    // keeps domain_ou itself out of the result.
    if (name.rfind("domain_ou.", 0) == 0) found.push_back(name);
  }
  closedir(dir);
  return found;
}

struct Enumerated {
  int rc;
  Strings ou, dn;
};

// Runs one enumeration on lists that already hold the given items, so a test can tell appending
// from replacing. The lists are released first because the call gets the address of each pointer
// and may change it; whatever pointers come back are owned again before the items are copied out.
Enumerated Enum(const Strings &ou_before = {}, const Strings &dn_before = {}) {
  List ou = NewList(ou_before), dn = NewList(dn_before);
  VLIBCSzList *o = ou.release(), *d = dn.release();
  int rc = VELKWinsEnumOU(&o, &d);
  ou.reset(o);
  dn.reset(d);
  return {rc, Items(o), Items(d)};
}

// ---- update ----------------------------------------------------------------------

TEST(UpdateOU, WritesWhatNetPrintsIntoDomainOuAndClearsItsMark) {
  SingleDomain();
  sandbox::WriteFile(kDomainOu, "Old\tx\tOU=Old,DC=corp,DC=example\n");
  sandbox::FakeProgram net(kNet);
  // The run is marked while net works.
  net.OnExactly({"ads", "velkdb", "ou", "-P"})
      .Prints(kTwoOus)
      .Runs("cat /tmp/domain_list.pid > /tmp/pid-seen");
  // Any other command line exits with 9, so a changed argument list fails the update instead of
  // passing unnoticed.
  net.Otherwise().Exits(9);
  net.Install();

  EXPECT_EQ(VELKWinsUpdateOU(), 0);
  EXPECT_EQ(sandbox::ReadFile(kDomainOu), kTwoOus);
  ASSERT_EQ(net.Runs().size(), 1u);
  // The fake net copied the mark while it ran, since the update removes it before returning. The
  // pid in it is that of the process calling the library, here the test itself, not that of net.
  EXPECT_EQ(sandbox::ReadFile("/tmp/pid-seen"), std::to_string(getpid()) + "\n");
  EXPECT_FALSE(sandbox::Exists(kPidFile));
  EXPECT_TRUE(Temporaries().empty());
}

TEST(UpdateOU, WithNt4EnumerationMakesAnEmptyListWithoutAskingTheDomain) {
  SingleDomain("\tenable nt4 enum = yes\n");
  sandbox::WriteFile(kDomainOu, kTwoOus);
  sandbox::FakeProgram net(kNet);
  net.Install();

  EXPECT_EQ(VELKWinsUpdateOU(), 0);
  EXPECT_TRUE(sandbox::Exists(kDomainOu));
  EXPECT_EQ(sandbox::ReadFile(kDomainOu), "");
  EXPECT_TRUE(net.Runs().empty());
  // An empty domain_ou counts as a present list: enumeration succeeds, adds nothing and does not
  // fetch.
  Enumerated e = Enum({"kept"}, {"kept dn"});
  EXPECT_EQ(e.rc, 0);
  EXPECT_EQ(e.ou, Strings{"kept"});
  EXPECT_EQ(e.dn, Strings{"kept dn"});
}

TEST(UpdateOU, AFailedFetchKeepsThePreviousListAndLeavesNoTemporary) {
  SingleDomain();
  sandbox::WriteFile(kDomainOu, kTwoOus);
  sandbox::FakeProgram net(kNet);
  // The output is a well-formed line, so only the exit status tells the update that the fetch
  // failed and the old list must stay.
  net.Otherwise().Prints("Partial\tx\tOU=Partial\n").Exits(1);
  net.Install();

  sandbox::ClearSyslog();
  EXPECT_EQ(VELKWinsUpdateOU(), -1);
  EXPECT_EQ(sandbox::ReadFile(kDomainOu), kTwoOus);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "can't get domain OU list [0x"));
  EXPECT_FALSE(sandbox::Exists(kPidFile));
  EXPECT_TRUE(Temporaries().empty());
}

TEST(UpdateOU, AListThatCantBePutInPlaceFails) {
  SingleDomain();
  // A non-empty directory where domain_ou belongs: the rename fails.
  sandbox::WriteFile(std::string(kDomainOu) + "/inside", "");
  sandbox::FakeProgram net(kNet);
  net.Otherwise().Prints(kTwoOus);
  net.Install();

  sandbox::ClearSyslog();
  EXPECT_EQ(VELKWinsUpdateOU(), -1);
  // The temporary's name carries the caller's pid, so the expected message is built from getpid().
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "fail mv /usr/velk/etc/private/domain_ou." +
                                           std::to_string(getpid()) + ".velktmp " + kDomainOu));
  EXPECT_FALSE(sandbox::Exists(kPidFile));
  EXPECT_TRUE(Temporaries().empty());
}

TEST(UpdateOU, ARecordedRunMakesEveryUpdateANoOpEvenWhenItsProcessIsGone) {
  SingleDomain();
  // A pid far above any live one: the run that wrote it has ended.
  sandbox::WriteFile(kPidFile, "4194000\n");
  sandbox::FakeProgram net(kNet);
  net.Otherwise().Prints(kTwoOus);
  net.Install();

  EXPECT_EQ(VELKWinsUpdateOU(), 0);
  // The second call shows that the first did not clear the leftover mark, which would have let
  // this one fetch.
  EXPECT_EQ(VELKWinsUpdateOU(), 0);
  EXPECT_TRUE(net.Runs().empty());
  EXPECT_FALSE(sandbox::Exists(kDomainOu));
  EXPECT_TRUE(sandbox::Exists(kPidFile));
  // Nothing to read, and none produced.
  EXPECT_EQ(Enum().rc, -1);
  // The code left when the list is missing and the recorded run keeps it from being fetched.
  EXPECT_EQ(VLIBCErrGet(), 0x0900);
}

TEST(OuList, WithTrustedDomainsServedNeitherCallTouchesAFileOrTheLists) {
  TrustsServed();
  sandbox::FakeProgram net(kNet);
  net.Otherwise().Prints(kTwoOus);
  net.Install();

  EXPECT_EQ(VELKWinsUpdateOU(), 0);
  Enumerated e = Enum({"a"}, {"b"});
  EXPECT_EQ(e.rc, 0);
  EXPECT_EQ(e.ou, Strings{"a"});
  EXPECT_EQ(e.dn, Strings{"b"});
  EXPECT_TRUE(net.Runs().empty());
  EXPECT_FALSE(sandbox::Exists(kDomainOu));
  EXPECT_FALSE(sandbox::Exists(kPidFile));
}

// ---- enumeration -----------------------------------------------------------------

TEST(EnumOU, AppendsNameAndDnOfEachThreeFieldLineBehindWhatTheListsHeld) {
  SingleDomain();
  sandbox::WriteFile(kDomainOu,
                     "Sales\tx\tOU=Sales,DC=corp,DC=example\n"
                     "\n"
                     "TwoFields\tOU=Two,DC=corp,DC=example\n"
                     "Four\tx\tOU=Four,DC=corp,DC=example\textra\n"
                     "Empty fields\t\t\n"
                     "Lab 2\tx\tOU=Lab 2,OU=Sites,DC=corp,DC=example\n"
                     "Last\tx\tOU=Last,DC=corp,DC=example");  // no line feed
  Enumerated e = Enum({"held"}, {"OU=Held"});
  EXPECT_EQ(e.rc, 0);
  // Only lines with exactly three fields count: the blank line, the one with two and the one with
  // four are skipped. "Empty fields" followed by two tabs does have three, so it is kept with an
  // empty DN. Both lists grow together, so index i names the same OU in each.
  EXPECT_EQ(e.ou, (Strings{"held", "Sales", "Empty fields", "Lab 2", "Last"}));
  EXPECT_EQ(e.dn, (Strings{"OU=Held", "OU=Sales,DC=corp,DC=example", "",
                           "OU=Lab 2,OU=Sites,DC=corp,DC=example",
                           "OU=Last,DC=corp,DC=example"}));
}

TEST(EnumOU, FetchesTheListWhenItIsMissing) {
  SingleDomain();
  sandbox::FakeProgram net(kNet);
  net.Otherwise().Prints(kTwoOus);
  net.Install();

  Enumerated e = Enum();
  EXPECT_EQ(e.rc, 0);
  EXPECT_EQ(e.ou, (Strings{"Sales", "Lab 2"}));
  EXPECT_EQ(e.dn, (Strings{"OU=Sales,DC=corp,DC=example", "OU=Lab 2,OU=Sites,DC=corp,DC=example"}));
  EXPECT_EQ(net.Runs().size(), 1u);
  // Present now: read without fetching again.
  EXPECT_EQ(Enum().ou.size(), 2u);
  EXPECT_EQ(net.Runs().size(), 1u);
}

TEST(EnumOU, FailsWhenTheMissingListCantBeFetched) {
  SingleDomain();
  sandbox::FakeProgram net(kNet);
  net.Otherwise().Exits(2);
  net.Install();
  Enumerated e = Enum({"held"}, {});
  EXPECT_EQ(e.rc, -1);
  // A failed fetch leaves the caller's earlier items in place.
  EXPECT_EQ(e.ou, Strings{"held"});
}

TEST(EnumOU, RefusesMissingListsAndModelsWithoutTrustedDomains) {
  SingleDomain();
  // The list is in place, so none of the refusals below can come from a missing file.
  sandbox::WriteFile(kDomainOu, kTwoOus);
  List ou = NewList(), dn = NewList();
  // The List objects keep ownership here, unlike in Enum, because each call is expected to be
  // refused before it adds anything.
  VLIBCSzList *o = ou.get(), *d = dn.get(), *none = nullptr;
  struct Case {
    VLIBCSzList **pOu, **pDn;
    const char *condition;
  };
  // The expected text names the first condition that fails. With both arguments null it is the one
  // for pListOU, which shows that the OU list is checked before the DN list.
  const Case cases[] = {
      {nullptr, &d, "((void *)0) != pListOU"},
      {&none, &d, "NULL != *pListOU"},
      {&o, nullptr, "((void *)0) != pListDN"},
      {&o, &none, "NULL != *pListDN"},
      {nullptr, nullptr, "((void *)0) != pListOU"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.condition);
    sandbox::ClearSyslog();
    EXPECT_EQ(VELKWinsEnumOU(c.pOu, c.pDn), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, std::string("Invaild Argument (") + c.condition + ")=[0]"));
  }

  sandbox::WriteFile(kSupport, "supporttrustdomain=\"no\"\n");
  EXPECT_EQ(VELKWinsEnumOU(&o, &d), -1);
  EXPECT_EQ(VLIBCErrGet(), 0xD900);
  // domain_ou holds two OUs, so empty lists show that the model check comes before anything is
  // added.
  EXPECT_EQ(o->nItem, 0);
  EXPECT_EQ(d->nItem, 0);
}

}  // namespace
