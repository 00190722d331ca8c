// The host's name and addresses, what a name resolves to, and the
// name-service switch editor.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/test_netns.h"
#include "sandbox/sandbox.h"
#include "velksvc.h"
#include "vlibc.h"

namespace {

// Tests of the host name, name lookup, interface address and name-service switch calls, run
// against real system state. Each test first sets up what the library will read, such as a host
// name in a UTS namespace, text in the two files below or links in its own network, then compares
// results, buffers and the error code. Small helpers turn the library's fixed-size records into
// sorted vectors, so expectations don't depend on the order of answers. Many buffers and the error
// code are given known values before a call, so that a leftover can't pass for a result.
const std::string kHosts = "/etc/hosts";
const std::string kNsswitch = "/etc/nsswitch.conf";

// Names resolve from /etc/hosts only: no test waits for a DNS server.
void HostsOnly(const std::string &hosts) {
  sandbox::WriteFile(kNsswitch, "hosts: files\n");
  sandbox::WriteFile(kHosts, hosts);
}

// ---- host name ------------------------------------------------------------

TEST(HostName, IsTheKernelsNameCutToTheBuffer) {
  // The name is set inside a new UTS namespace, so sethostname doesn't rename the machine. Making
  // one needs privilege, hence the skip.
  if (unshare(CLONE_NEWUTS) != 0) GTEST_SKIP() << "can't make a UTS namespace";
  ASSERT_EQ(sethostname("filer-07", 8), 0);

  char buf[64];
  // With no zero bytes beforehand, EXPECT_STREQ can pass only if the call itself ends the eight
  // characters with a NUL.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(VELKLnxGetHostname(buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "filer-07");

  // The size counts the terminator, and the result is the length stored, not the full length: 4
  // bytes hold "fil" and its NUL, giving 3.
  EXPECT_EQ(VELKLnxGetHostname(buf, 4), 3);
  EXPECT_STREQ(buf, "fil");

  // The longest name the kernel allows still fits 65 bytes whole.
  std::string longest(64, 'n');
  ASSERT_EQ(sethostname(longest.c_str(), longest.size()), 0);
  char big[65];
  EXPECT_EQ(VELKLnxGetHostname(big, sizeof big), 64);
  EXPECT_EQ(std::string(big), longest);

  // Refilled so that buf[0] shows a size of 0 writes nothing, not even a terminator.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(VELKLnxGetHostname(buf, 0), -1);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG);
}

// A failed call must empty the buffer, so a caller that ignores the result doesn't go on using
// "old". The error has to be set, but its exact code isn't pinned.
TEST(HostName, AnEmptyNameIsAFailure) {
  if (unshare(CLONE_NEWUTS) != 0) GTEST_SKIP() << "can't make a UTS namespace";
  ASSERT_EQ(sethostname("", 0), 0);
  char buf[64] = "old";
  EXPECT_LT(VELKLnxGetHostname(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_NE(VLIBCErrGet(), 0);
}

// ---- name lookup ----------------------------------------------------------------

using Entry = std::pair<std::string, int>;  // text, family

// Returns the addresses sorted as text, with the raw result in rc; a failure or 0 gives an empty
// vector. n must not exceed 20, the size of the local array.
std::vector<Entry> Lookup(const char *name, int n, int family, int *rc) {
  VELKIPEntry entries[20];
  // Starting from 0xFF means the zero checks on fill below prove that the call clears those fields
  // itself.
  std::memset(entries, 0xFF, sizeof entries);
  *rc = VELKNetLookupIP(name, entries, n, family);
  std::vector<Entry> out;
  for (int i = 0; i < *rc; i++) {
    EXPECT_EQ(entries[i].fill[0], 0);
    EXPECT_EQ(entries[i].fill[1], 0);
    out.emplace_back(entries[i].szAddr, entries[i].family);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LookupIP, GivesEveryAddressOfTheNameOnceAsCanonicalText) {
  // Pins the record layout: family starts at byte 48 and the whole record is 52 bytes.
  static_assert(sizeof(VELKIPEntry) == 52 && offsetof(VELKIPEntry, family) == 48);
  HostsOnly("127.0.0.1 localhost\n"
            "192.0.2.10 filer.corp.test filer\n"
            "2001:0db8:0:0::0020 filer.corp.test\n"
            "198.51.100.7 filer.corp.test\n"
            "192.0.2.10 filer.corp.test\n"
            "203.0.113.5 other.corp.test\n");
  int rc = 0;
  // Family 0 asks for both kinds; 2 and 10 are Linux's AF_INET and AF_INET6.
  EXPECT_EQ(Lookup("filer.corp.test", 20, 0, &rc),
            (std::vector<Entry>{{"192.0.2.10", 2}, {"198.51.100.7", 2}, {"2001:db8::20", 10}}));
  EXPECT_EQ(rc, 3);

  EXPECT_EQ(Lookup("filer.corp.test", 20, 2, &rc),
            (std::vector<Entry>{{"192.0.2.10", 2}, {"198.51.100.7", 2}}));
  EXPECT_EQ(Lookup("filer.corp.test", 20, 10, &rc), (std::vector<Entry>{{"2001:db8::20", 10}}));
  // With room for one entry the result is 1, the number stored, not the 3 that match.
  Lookup("filer.corp.test", 1, 0, &rc);
  EXPECT_EQ(rc, 1);
}

TEST(LookupIP, NameWithoutAddressIsZeroAndBadArgumentsFail) {
  HostsOnly("192.0.2.10 filer.corp.test\n2001:db8::30 six.corp.test\n");
  int rc = -2;
  Lookup("nosuch.corp.test", 20, 0, &rc);
  EXPECT_EQ(rc, 0);
  // The name exists but has only an IPv6 address, so asking for IPv4 is an empty answer, not an
  // error.
  Lookup("six.corp.test", 20, 2, &rc);
  EXPECT_EQ(rc, 0);

  VELKIPEntry entries[2];
  struct Case {
    const char *name;
    VELKIPEntry *entries;
    int n, family;
  };
  // Each row spoils one argument: null name, empty name, null array, negative count, and a family
  // other than 0, 2 or 10.
  const Case cases[] = {{nullptr, entries, 2, 0},
                        {"", entries, 2, 0},
                        {"filer.corp.test", nullptr, 2, 0},
                        {"filer.corp.test", entries, -1, 0},
                        {"filer.corp.test", entries, 2, 3}};
  for (const Case &c : cases) {
    // Cleared for each row, so the code left by the row before can't satisfy the check.
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VELKNetLookupIP(c.name, c.entries, c.n, c.family), -1)
        << (c.name ? c.name : "(null)") << " n=" << c.n << " family=" << c.family;
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG);
  }
}

// ---- interface addresses ------------------------------------------------------------

VLIBNetIfInfo Record(const char *name, const char *stale_ipv4 = "") {
  // The record starts zeroed and strncpy stops one byte short of each field, so both strings stay
  // terminated.
  VLIBNetIfInfo rec{};
  std::strncpy(rec.szName, name, sizeof rec.szName - 1);
  std::strncpy(rec.szIPv4, stale_ipv4, sizeof rec.szIPv4 - 1);
  rec.kind = VLIBNET_KIND_NORMAL;
  return rec;
}

// Gives each address as "address/prefix", sorted, with the raw result in rc. n must not exceed 16,
// the size of the local array.
std::vector<std::string> V6(const char *name, int n, int *rc) {
  VELKIPv6Entry entries[16];
  std::memset(entries, 0xFF, sizeof entries);
  VLIBNetIfInfo rec = Record(name);
  *rc = VELKLnxV6IPGet(&rec, entries, n);
  std::vector<std::string> out;
  for (int i = 0; i < *rc; i++)
    out.push_back(std::string(entries[i].szAddr) + "/" + std::to_string(entries[i].prefixLen));
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test a network with three links: one with two addresses of each family, one with IPv4
// only and one with IPv6 only.
class InterfaceAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // The order matters: links are added only once the process is in its own network. The first
    // step to fail ends the chain, and its reason becomes the skip message.
    if (!testnet::EnterOwnNetwork(&why) || !testnet::AddLink("lan0", &why) ||
        !testnet::AddLink("v4only", &why) || !testnet::AddLink("v6only", &why))
      GTEST_SKIP() << why;
    for (auto [link, cidr] : std::vector<std::pair<const char *, const char *>>{
             {"lan0", "192.0.2.10/24"},
             {"lan0", "192.0.2.11/24"},
             {"lan0", "2001:db8::10/64"},
             {"lan0", "fe80::10/64"},
             {"v4only", "198.51.100.1/24"},
             {"v6only", "2001:db8:1::1/64"}})
      ASSERT_TRUE(testnet::AddAddress(link, cidr)) << link << " " << cidr;
  }
};

TEST_F(InterfaceAddresses, IPv4IsTheInterfacesFirstAddressReadAfresh) {
  static_assert(sizeof(VELKIPv6Entry) == 60);
  // The record only names the interface: an address it still carries from
  // an earlier listing does not count.
  VLIBNetIfInfo lan = Record("lan0", "10.1.1.1");
  char buf[46];
  EXPECT_EQ(VELKILnxGetIP(&lan, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "192.0.2.10");
  // A short buffer cuts the address and still reports 1: 8 bytes hold "192.0.2" and the NUL.
  EXPECT_EQ(VELKILnxGetIP(&lan, buf, 8), 1);
  EXPECT_STREQ(buf, "192.0.2");

  for (const char *name : {"v6only", "nosuch0"}) {
    VLIBNetIfInfo rec = Record(name, "10.1.1.1");
    std::strcpy(buf, "old");
    VLIBCErrSetEx(0, "", 0);
    EXPECT_LT(VELKILnxGetIP(&rec, buf, sizeof buf), 0) << name;
    EXPECT_STREQ(buf, "") << name;
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_NOTFOUND) << name;
  }

  // A name that fills its whole field is read no further.
  VLIBNetIfInfo full{};
  std::memset(full.szName, 'a', sizeof full.szName);
  std::strcpy(full.szIPv4, "10.1.1.1");
  EXPECT_LT(VELKILnxGetIP(&full, buf, sizeof buf), 0);
  EXPECT_EQ(VELKILnxGetIP(nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(VELKILnxGetIP(&lan, buf, 0), -1);
}

TEST_F(InterfaceAddresses, IPv6AreAllOfTheInterfacesAddressesLinkLocalIncluded) {
  int rc = 0;
  EXPECT_EQ(V6("lan0", 16, &rc), (std::vector<std::string>{"2001:db8::10/64", "fe80::10/64"}));
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(V6("v6only", 16, &rc), (std::vector<std::string>{"2001:db8:1::1/64"}));
  // As with name lookup, the result counts what was stored: 1 of lan0's two.
  V6("lan0", 1, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(V6("v4only", 16, &rc), std::vector<std::string>{});
  EXPECT_EQ(rc, 0);
  // Unlike the IPv4 call, which fails for an unknown interface, this one reports zero addresses.
  // Only the null record below gives -1.
  EXPECT_EQ(V6("nosuch0", 16, &rc), std::vector<std::string>{});
  EXPECT_EQ(rc, 0);
  VELKIPv6Entry entries[1];
  EXPECT_EQ(VELKLnxV6IPGet(nullptr, entries, 1), -1);
}

// ---- name-service switch ------------------------------------------------------------

ino_t Inode(const std::string &path) {
  // A missing path gives 0. lstat looks at the entry itself, so a symbolic link would give its own
  // inode, not its target's.
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Each row is a whole file before and after one call; flag 1 adds the module and 0 removes it.
// Comparing the full text also catches changes to spacing, comments or other databases' lines.
TEST(NssSet, EditsOnlyTheModulesWordInTheDatabasesLine) {
  struct Case {
    const char *name;
    const char *before;
    const char *db, *module;
    int flag;
    const char *after;  // nullptr: the file is left as it was, not rewritten
  };
  const Case cases[] = {
      {"adds after the last service, spacing and comment kept",
       "passwd:         files systemd   # local\n", "passwd", "winbind", 1,
       "passwd:         files systemd winbind   # local\n"},
      {"adds after an action item", "group: files [NOTFOUND=return]\n", "group", "winbind", 1,
       "group: files [NOTFOUND=return] winbind\n"},
      {"adds to a line without services", "shadow:\t# none yet\n", "shadow", "winbind", 1,
       "shadow: winbind\t# none yet\n"},
      {"a module that is there already", "passwd: files winbind systemd\n", "passwd", "winbind",
       1, nullptr},
      {"a longer name is another module", "passwd: files winbindx\n", "passwd", "winbind", 1,
       "passwd: files winbindx winbind\n"},
      {"blanks before the name and the colon", "  passwd : files\n", "passwd", "winbind", 1,
       "  passwd : files winbind\n"},
      {"a CRLF line keeps its CR", "passwd: files\r\n", "passwd", "winbind", 1,
       "passwd: files winbind\r\n"},
      {"only the database's own lines change",
       "# passwd: files\npasswdx: files\npasswd: files\nshadow: files\n", "passwd", "winbind", 1,
       "# passwd: files\npasswdx: files\npasswd: files winbind\nshadow: files\n"},
      {"every line of the database", "group: files\nhosts: files\ngroup: compat\n", "group",
       "winbind", 1, "group: files winbind\nhosts: files\ngroup: compat winbind\n"},
      {"a missing line is added as files and the module", "hosts: files dns", "passwd",
       "winbind", 1, "hosts: files dns\npasswd: files winbind\n"},
      {"removes the last service with the blanks before it", "passwd: files winbind  # c\n",
       "passwd", "winbind", 0, "passwd: files  # c\n"},
      {"removes the first service keeping the column", "passwd:         winbind files\n",
       "passwd", "winbind", 0, "passwd:         files\n"},
      {"removes a service with its action items",
       "passwd: files sss [NOTFOUND=return] [UNAVAIL=continue] winbind\n", "passwd", "sss", 0,
       "passwd: files winbind\n"},
      {"removes the only service", "shadow: sss\n", "shadow", "sss", 0, "shadow:\n"},
      {"removes every mention", "group: sss files sss # x\n", "group", "sss", 0,
       "group: files # x\n"},
      {"a module in the comment only", "passwd: files # winbind\n", "passwd", "winbind", 0,
       nullptr},
      {"removing a module that is not there", "passwd: files systemd\n", "passwd", "winbind", 0,
       nullptr},
      {"removing from a missing line", "hosts: files\n", "passwd", "winbind", 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // 0640 differs from the 0644 a newly created file gets, so the mode check below shows that the
    // replacement takes over the old file's mode.
    sandbox::WriteFile(kNsswitch, c.before, 0640);
    ino_t before = Inode(kNsswitch);
    EXPECT_EQ(VELKLDAPNssSet(c.db, c.module, c.flag), 0);
    // Equal text alone wouldn't reveal a rewrite with the same content; the unchanged inode rules
    // out replacement by rename.
    if (c.after == nullptr) {
      EXPECT_EQ(sandbox::ReadFile(kNsswitch), c.before);
      EXPECT_EQ(Inode(kNsswitch), before);
      continue;
    }
    EXPECT_EQ(sandbox::ReadFile(kNsswitch), c.after);
    struct stat st {};
    ASSERT_EQ(stat(kNsswitch.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(st.st_ino, before);  // replaced by rename, not written in place
  }
}

TEST(NssSet, AMissingFileIsCreatedOnlyToAddAModule) {
  sandbox::Remove(kNsswitch);
  // Removing from a file that doesn't exist succeeds, since there is nothing to remove, and must
  // not create it.
  EXPECT_EQ(VELKLDAPNssSet("group", "winbind", 0), 0);
  EXPECT_FALSE(sandbox::Exists(kNsswitch));
  EXPECT_EQ(VELKLDAPNssSet("group", "winbind", 1), 0);
  EXPECT_EQ(sandbox::ReadFile(kNsswitch), "group: files winbind\n");
  struct stat st {};
  ASSERT_EQ(stat(kNsswitch.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // No temporary file is left beside it.
  VLIBCSzList *names = nullptr;
  EXPECT_EQ(VLIBCFileEnumDir("/etc", "nsswitch.conf.", &names, 0), 0);
  VLIBCSzListFree(names);
}

TEST(NssSet, RefusesNamesThatWouldBreakTheLine) {
  const std::string before = "passwd: files\n";
  struct Case {
    const char *db, *module;
  };
  // Each bad name would change how the line is read: a blank splits it into two words, a colon
  // ends the database name, a line break starts another line, "#" opens a comment and "[" an
  // action item. Empty and null names are refused too.
  const Case cases[] = {{"passwd", "win bind"}, {"passwd", "win\tbind"}, {"passwd", "win:bind"},
                        {"passwd", "win\nbind"}, {"passwd", "win\rbind"}, {"passwd", "#winbind"},
                        {"passwd", "[NOTFOUND=return]"}, {"passwd", ""},   {"passwd", nullptr},
                        {"pass wd", "winbind"},  {"passwd:", "winbind"},  {"", "winbind"},
                        {nullptr, "winbind"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.db ? c.db : "(null)") + " / " + (c.module ? c.module : "(null)"));
    // Written anew for each row, so damage done by one can't show up in the next.
    sandbox::WriteFile(kNsswitch, before);
    VLIBCErrSetEx(0, "", 0);
    EXPECT_LT(VELKLDAPNssSet(c.db, c.module, 1), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG);
    EXPECT_EQ(sandbox::ReadFile(kNsswitch), before);
  }
}

TEST(NssSet, AnUnreadableFileIsAFailure) {
  sandbox::Remove(kNsswitch);
  // A directory at the file's path exists but can't be read as a file, even by root, whom
  // permission bits wouldn't stop. The call must report this, not treat it as the missing file
  // that adding a module creates.
  sandbox::MakeDirs(kNsswitch);
  VLIBCErrSetEx(0, "", 0);
  EXPECT_LT(VELKLDAPNssSet("passwd", "winbind", 1), 0);
  EXPECT_NE(VLIBCErrGet(), 0);
}

}  // namespace
