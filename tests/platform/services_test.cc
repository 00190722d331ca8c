// The domain and system services: the domain state read from the
// appliance's files, [global] of smb.conf, the time-source record, the
// event log, the network interfaces and the TCP probe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "velksvc.h"
#include "vlibc.h"

namespace {

// Checks the domain and system services against configuration files that each test writes into the
// sandbox, comparing return values, filled buffers and the files left behind. Lists and hashes
// from the library are held by owning pointers, which give them up around a call that may move
// them and take them back afterwards. The tests also hold the calls to an error convention: an
// answered question leaves the library's error state alone, while a refused argument sets it. The
// network tests run in a child with its own network namespace and bring their findings back as
// text in a file.
const std::string kInfo = "/etc/velkinfo.conf";
const std::string kSmbConf = "/etc/samba/smb.conf";
const std::string kSmbInfo = "/etc/samba/smbinfo.conf";
const std::string kPrivate = "/usr/velk/etc/private/";
const std::string kNtpConf = "/usr/velk/etc/ntp.conf";
const std::string kEventLog = "/var/log/velkevent.log";

// Lists come from the library's allocator, so they must go back through its own free function, not
// through delete.
struct ListFree {
  void operator()(VLIBCSzList *l) const { VLIBCSzListFree(l); }
};
using List = std::unique_ptr<VLIBCSzList, ListFree>;
struct HashFree {
  void operator()(VLIBCSzHash *h) const { VLIBCSzHashFree(h); }
};
using Hash = std::unique_ptr<VLIBCSzHash, HashFree>;

// The platform may move a list or hash as it grows, hence the addresses.
void Push(List &l, const char *item) {
  // Ownership is given up for the length of the call: if the list moves, the old address is dead,
  // and a pointer still owning it would free it a second time.
  VLIBCSzList *raw = l.release();
  VLIBCSzListPush(&raw, item);
  l.reset(raw);
}
void Set(Hash &h, const char *key, const char *value) {
  VLIBCSzHash *raw = h.release();
  VLIBCSzHashSetValue(&raw, key, value);
  h.reset(raw);
}

// A null list reads as empty, so callers can pass on whatever an enumeration left them.
std::vector<std::string> Items(const VLIBCSzList *l) {
  std::vector<std::string> out;
  for (int i = 0; l != nullptr && i < l->nItem; i++) out.push_back(VLIBCSzListGet(l, i));
  return out;
}

std::vector<std::string> Split(const std::string &s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The loop runs one step past the end so that the last piece is added too. Text that ends in a
  // separator therefore yields an empty last piece: "a\n" gives "a" and "".
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// ---- domain state ------------------------------------------------------------

TEST(DomainState, FlagsAreOnOnlyWhenTheirValueIsYes) {
  struct Case {
    // An empty path means that no file is written, which is how the missing-file cases are
    // expressed.
    const char *what;
    std::string path, content;
    int (*flag)();
    int expected;
  };
  // The value must be exactly yes once surrounding quotes are removed: neither another case nor a
  // longer word starting with yes will do. For the trusted-domains flag the key must also stand in
  // [global].
  const Case cases[] = {
      {"joined", kInfo, "domainjoined=yes\n", VELKWinsIsJoined, 1},
      {"joined, quoted", kInfo, "domainjoined=\"yes\"\n", VELKWinsIsJoined, 1},
      {"joined: no", kInfo, "domainjoined=no\n", VELKWinsIsJoined, 0},
      {"joined: YES is not yes", kInfo, "domainjoined=YES\n", VELKWinsIsJoined, 0},
      {"joined: yesterday", kInfo, "domainjoined=yesterday\n", VELKWinsIsJoined, 0},
      {"joined: key absent", kInfo, "velkadserver=yes\n", VELKWinsIsJoined, 0},
      {"joined: no file", "", "", VELKWinsIsJoined, 0},
      {"own AD server", kInfo, "velkadserver=yes\n", VELKWinsIsVelkADS, 1},
      {"own AD server: no", kInfo, "velkadserver=no\ndomainjoined=yes\n", VELKWinsIsVelkADS, 0},
      {"HA running", kInfo, "ha_running=yes\n", VELKHAIsRunning, 1},
      {"HA running: no file", "", "", VELKHAIsRunning, 0},
      {"trusted domains", kSmbInfo, "[global]\n\tenable trusted domains = yes\n",
       VELKWinIsEnableTrustDomain, 1},
      {"trusted domains: another section", kSmbInfo,
       "[global]\n\tx = y\n[other]\n\tenable trusted domains = yes\n",
       VELKWinIsEnableTrustDomain, 0},
      {"trusted domains: no", kSmbInfo, "[global]\nenable trusted domains = no\n",
       VELKWinIsEnableTrustDomain, 0},
      {"trusted domains: no file", "", "", VELKWinIsEnableTrustDomain, 0},
  };
  for (const Case &c : cases) {
    // Both files go before each case, otherwise a setting from the case before could answer for a
    // missing file.
    sandbox::Remove(kInfo);
    sandbox::Remove(kSmbInfo);
    if (!c.path.empty()) sandbox::WriteFile(c.path, c.content);
    EXPECT_EQ(c.flag(), c.expected) << c.what;
  }
}

// The second realm stands in [share], so a reader that ignores section borders would be caught.
const char kSmbConfText[] =
    "# the appliance's shares\n"
    "[global]\n"
    "\tworkgroup = CORP\n"
    "\trealm = Corp.Example.COM\n"
    "\n"
    "[share]\n"
    "\tpath = /srv/share\n"
    "\trealm = NOT.THIS.ONE\n";

TEST(DomainState, RealmAndWorkgroupComeFromGlobalOfSmbConf) {
  sandbox::WriteFile(kSmbConf, kSmbConfText);
  char buf[128];
  EXPECT_EQ(VELKWinsRealmGet(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "Corp.Example.COM");
  EXPECT_EQ(VELKWorkgroupGet(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "CORP");
  // Room for four characters and the NUL. A realm that doesn't fit is shortened and still reported
  // as success, so the return value doesn't reveal the cut.
  char small[5];
  EXPECT_EQ(VELKWinsRealmGet(small, sizeof small), 0);  // cut to fit
  EXPECT_STREQ(small, "Corp");

  struct Case {
    const char *what;
    const char *content;  // nullptr: no smb.conf
  };
  const Case failing[] = {
      {"only in another section", "[global]\n\tx = y\n[share]\n\trealm = R\n\tworkgroup = W\n"},
      {"empty values", "[global]\n\trealm =\n\tworkgroup = \"\"\n"},
      {"no [global]", "[share]\n\trealm = R\n\tworkgroup = W\n"},
      {"no smb.conf", nullptr},
  };
  for (const Case &c : failing) {
    sandbox::Remove(kSmbConf);
    if (c.content) sandbox::WriteFile(kSmbConf, c.content);
    // Old text in the buffer proves that the failing call empties it, so a caller that ignores the
    // result can't go on with a stale name.
    std::strcpy(buf, "stale");
    EXPECT_LT(VELKWinsRealmGet(buf, sizeof buf), 0) << c.what;
    EXPECT_STREQ(buf, "") << c.what;
    EXPECT_LT(VELKWorkgroupGet(buf, sizeof buf), 0) << c.what;
  }
  EXPECT_LT(VELKWinsRealmGet(nullptr, 128), 0);
  EXPECT_LT(VELKWinsRealmGet(buf, 0), 0);
}

TEST(DomainState, OwnDomainIsTheWorkgroupOrTheRealmInAnyCase) {
  // The umlaut shows that case is folded beyond ASCII: "jürgen" matches "JÜRGEN", but "JURGEN" is
  // a different name. The realm must match as a whole, so neither its first label "CORP" nor a
  // form with a trailing dot counts.
  sandbox::WriteFile(kSmbConf, "[global]\n\tworkgroup = JÜRGEN\n\trealm = CORP.EXAMPLE.COM\n");
  struct Case {
    const char *name;
    int expected;
  };
  const Case cases[] = {
      {"JÜRGEN", 1}, {"jürgen", 1}, {"corp.example.com", 1}, {"Corp.Example.Com", 1},
      {"CORP", 0},   {"JURGEN", 0}, {"corp.example.com.", 0}, {"", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(VELKWinsIsOwnDomain(c.name), c.expected) << c.name;
  EXPECT_EQ(VELKWinsIsOwnDomain(nullptr), 0);
  sandbox::Remove(kSmbConf);
  EXPECT_EQ(VELKWinsIsOwnDomain("corp.example.com"), 0);
}

TEST(DomainState, DbBuildingWhileEitherMarkerExists) {
  sandbox::MakeDirs(kPrivate);
  // The directory exists but holds no marker yet, which is the plain "not building" answer.
  EXPECT_EQ(VELKWinsIsDbBuilding(), 0);
  for (const char *marker : {".db.domain_user.building", ".db.domain_group.building"}) {
    sandbox::WriteFile(kPrivate + marker, "");
    EXPECT_EQ(VELKWinsIsDbBuilding(), 1) << marker;
    // Removed before the next round, so that each marker has to give the answer by itself.
    sandbox::Remove(kPrivate + marker);
  }
  sandbox::WriteFile(kPrivate + ".db.domain_user", "");  // the database itself is no marker
  EXPECT_EQ(VELKWinsIsDbBuilding(), 0);
}

TEST(DomainState, AllDomainsAreTheDomainListOrElseTheWorkgroup) {
  sandbox::WriteFile(kSmbConf, kSmbConfText);
  // The blank line is skipped and the unterminated last line counts, which makes four names.
  sandbox::WriteFile(kPrivate + "domain_list", "CORP\nTRUSTED\n\nOTHER.EXAMPLE\nLAST");
  VLIBCSzList *raw = nullptr;
  EXPECT_EQ(VELKWinsEnumAllDomains(&raw), 4);
  List list(raw);
  EXPECT_EQ(Items(list.get()),
            (std::vector<std::string>{"CORP", "TRUSTED", "OTHER.EXAMPLE", "LAST"}));

  // Added to a list the caller already has.
  List mine(VLIBCSzListAlloc(4));
  Push(mine, "FIRST");
  raw = mine.release();
  // The result counts the names added, 4, and not the length of the list, which is 5 with the one
  // already there.
  EXPECT_EQ(VELKWinsEnumAllDomains(&raw), 4);
  mine.reset(raw);
  EXPECT_EQ(Items(mine.get()).front(), "FIRST");
  EXPECT_EQ(mine->nItem, 5);

  // With the file gone, the workgroup from smb.conf becomes the only entry.
  sandbox::Remove(kPrivate + "domain_list");
  raw = nullptr;
  EXPECT_EQ(VELKWinsEnumAllDomains(&raw), 1);
  list.reset(raw);
  EXPECT_EQ(Items(list.get()), std::vector<std::string>{"CORP"});

  // An empty file is an answer of its own: no domains, with no fallback to the workgroup, although
  // smb.conf still names CORP.
  sandbox::WriteFile(kPrivate + "domain_list", "");
  raw = nullptr;
  EXPECT_EQ(VELKWinsEnumAllDomains(&raw), 0);
  list.reset(raw);
  EXPECT_EQ(Items(list.get()), std::vector<std::string>{});

  // Neither the list nor a workgroup: a failure, and no list left to free.
  sandbox::Remove(kPrivate + "domain_list");
  sandbox::Remove(kSmbConf);
  // Starting from null, a failure must leave null, so a caller has nothing to release on the error
  // path.
  raw = nullptr;
  EXPECT_LT(VELKWinsEnumAllDomains(&raw), 0);
  EXPECT_EQ(raw, nullptr);
  EXPECT_LT(VELKWinsEnumAllDomains(nullptr), 0);
}

// A question answered, yes or no, is no failure: whatever code an earlier
// failure left stays, and no new one appears.
TEST(DomainState, AnAnsweredQuestionLeavesTheErrorStateAsItWas) {
  struct Case {
    const char *what;
    // Setup and question are stored as callables, so that each case can prepare its own files and
    // questions with arguments fit the same table.
    std::function<void()> setup;
    std::function<int()> ask;
    int expected;
  };
  auto none = [] {};
  // Frees the list itself, because the table only looks at the returned count.
  auto enum_all = [] {
    VLIBCSzList *raw = nullptr;
    int n = VELKWinsEnumAllDomains(&raw);
    VLIBCSzListFree(raw);
    return n;
  };
  // Most expected answers are 0, but a feature that support.conf doesn't mention counts as
  // supported, so those cases expect 1. The own-domain case with a realm and no workgroup expects
  // 1 too: one missing key must not leave an error behind when the other one matches.
  const Case cases[] = {
      {"joined: no velkinfo.conf", none, VELKWinsIsJoined, 0},
      {"joined: key absent", [] { sandbox::WriteFile(kInfo, "x=1\n"); }, VELKWinsIsJoined, 0},
      {"own AD server: no velkinfo.conf", none, VELKWinsIsVelkADS, 0},
      {"HA running: no velkinfo.conf", none, VELKHAIsRunning, 0},
      {"trusted domains: no smbinfo.conf", none, VELKWinIsEnableTrustDomain, 0},
      {"trusted domains: no [global]", [] { sandbox::WriteFile(kSmbInfo, "[other]\n"); },
       VELKWinIsEnableTrustDomain, 0},
      {"trusted domains: key absent", [] { sandbox::WriteFile(kSmbInfo, "[global]\n\tx = 1\n"); },
       VELKWinIsEnableTrustDomain, 0},
      {"own domain: no smb.conf", none, [] { return VELKWinsIsOwnDomain("CORP"); }, 0},
      {"own domain: no realm, another workgroup",
       [] { sandbox::WriteFile(kSmbConf, "[global]\n\tworkgroup = OTHER\n"); },
       [] { return VELKWinsIsOwnDomain("CORP"); }, 0},
      {"own domain: the realm, no workgroup",
       [] { sandbox::WriteFile(kSmbConf, "[global]\n\trealm = CORP\n"); },
       [] { return VELKWinsIsOwnDomain("corp"); }, 1},
      {"db building: no markers", none, VELKWinsIsDbBuilding, 0},
      {"all domains: no domain_list",
       [] { sandbox::WriteFile(kSmbConf, "[global]\n\tworkgroup = CORP\n"); }, enum_all, 1},
      {"feature: no support.conf", none, [] { return VLIBCSupportGet("supporttrustdomain"); },
       1},
      {"feature: key absent",
       [] { sandbox::WriteFile("/usr/velk/etc/support.conf", "supportha=no\n"); },
       [] { return VLIBCSupportGet("supporttrustdomain"); }, 1},
      {"unit: not running", none,
       [] { return VELKCSystemdActiveStatusGet("pkg-velksamba-smbd"); }, 0},
      {"time source: no setting", none,
       [] {
         VELKNtpSetting ntp{};
         return VELKNtpGet(&ntp);
       },
       0},
      {"key test: no file", none,
       [] { return VLIBCFileCheckKeyValue(kInfo.c_str(), "domainjoined", "yes", 0); }, 0},
      {"key: absent", [] { sandbox::WriteFile(kInfo, "x=1\n"); },
       [] {
         char buf[8];
         return VLIBCFileGetKeyValue(kInfo.c_str(), "domainjoined", buf, sizeof buf, 0);
       },
       0},
      {"section key: absent", [] { sandbox::WriteFile(kSmbInfo, "[global]\n\tx = 1\n"); },
       [] {
         char buf[8];
         return VLIBCFileGetSectionValue(kSmbInfo.c_str(), "global", "y", buf, sizeof buf);
       },
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without these files; its setup then writes just the one it needs.
    for (const std::string &f : {kInfo, kSmbInfo, kSmbConf, kPrivate + "domain_list",
                                 std::string("/usr/velk/etc/support.conf")})
      sandbox::Remove(f);
    c.setup();
    // Two starting states are needed: from 0, a newly set error would show, and from an earlier
    // error, a call that clears the state would show.
    for (int earlier : {0, VLIBC_ERR_NOTAVAIL}) {
      VLIBCErrSetEx(earlier, "earlier", 7);
      EXPECT_EQ(c.ask(), c.expected);
      EXPECT_EQ(VLIBCErrGet(), earlier);
      // The place of the error is compared only when there was one, with the file and line given
      // to the setter above.
      if (earlier != 0) {
        EXPECT_STREQ(VLIBCErrorGetFile(), "earlier");
        EXPECT_EQ(VLIBCErrorGetLine(), 7);
      }
    }
  }
}

// ---- [global] of smb.conf ---------------------------------------------------------

TEST(SmbConfGlobal, GetReadsTheKeysOfGlobalOnly) {
  sandbox::WriteFile(kSmbConf, kSmbConfText);
  VLIBCSzHash *raw = nullptr;
  // The result is the number of keys in [global], here workgroup and realm.
  EXPECT_EQ(VELKSMBConfGlobalGet(&raw), 2);
  Hash hash(raw);
  // Stops the test here, before a null hash would be handed to the lookups below.
  ASSERT_NE(hash, nullptr);
  EXPECT_STREQ(VLIBCSzHashGetValue(hash.get(), "workgroup"), "CORP");
  EXPECT_STREQ(VLIBCSzHashGetValue(hash.get(), "realm"), "Corp.Example.COM");
  EXPECT_EQ(VLIBCSzHashGetValue(hash.get(), "path"), nullptr);

  sandbox::WriteFile(kSmbConf, "[share]\n\tpath = /srv\n");
  // This time the caller brings its own hash. A file without [global] adds nothing and returns 0,
  // unlike a missing file, which is a failure.
  Hash none(VLIBCSzHashAlloc(16));
  raw = none.release();
  EXPECT_EQ(VELKSMBConfGlobalGet(&raw), 0);
  none.reset(raw);
  EXPECT_EQ(VLIBCSzHashCount(none.get()), 0);

  sandbox::Remove(kSmbConf);
  raw = none.release();
  EXPECT_LT(VELKSMBConfGlobalGet(&raw), 0);
  // The hash is taken back even after the failure, so that it is still freed at the end of the
  // test.
  none.reset(raw);
}

TEST(SmbConfGlobal, SetRewritesGlobalInSambasFormAndLeavesTheRestAlone) {
  sandbox::WriteFile(kSmbConf, kSmbConfText);
  VLIBCSzHash *raw = nullptr;
  ASSERT_EQ(VELKSMBConfGlobalGet(&raw), 2);
  Hash hash(raw);
  // One key is changed, one added and one removed, so the rewrite has to treat the hash as the
  // complete new content of [global] and not merge it into the old lines.
  Set(hash, "realm", "NEW.EXAMPLE.COM");
  Set(hash, "wins support", "yes");
  VLIBCSzHashRemoveKey(hash.get(), "workgroup");
  // Success is a positive number. Zero and negative results have meanings of their own, shown in
  // the next test.
  EXPECT_GT(VELKSMBConfGlobalSet(hash.get()), 0);
  // Keys are written as a tab, the name, " = " and the value. The comment above the section, the
  // blank line after it and the realm in [share] stay as they were.
  EXPECT_EQ(sandbox::ReadFile(kSmbConf),
            "# the appliance's shares\n"
            "[global]\n"
            "\trealm = NEW.EXAMPLE.COM\n"
            "\twins support = yes\n"
            "\n"
            "[share]\n"
            "\tpath = /srv/share\n"
            "\trealm = NOT.THIS.ONE\n");

  // An empty hash empties [global] and still succeeds.
  Hash empty(VLIBCSzHashAlloc(4));
  // An empty hash must still return a positive number, since 0 would mean that there was no
  // [global] to write to.
  EXPECT_GT(VELKSMBConfGlobalSet(empty.get()), 0);
  EXPECT_EQ(sandbox::ReadFile(kSmbConf),
            "# the appliance's shares\n[global]\n\n[share]\n\tpath = /srv/share\n"
            "\trealm = NOT.THIS.ONE\n");
}

TEST(SmbConfGlobal, SetWritesNothingWithoutGlobalOrWithARefusedValue) {
  Hash hash(VLIBCSzHashAlloc(4));
  Set(hash, "workgroup", "CORP");

  const std::string no_global = "[share]\n\tpath = /srv\n";
  sandbox::WriteFile(kSmbConf, no_global);
  // Zero reports that there is no [global] to rewrite. The call neither adds the section nor
  // creates a missing file.
  EXPECT_EQ(VELKSMBConfGlobalSet(hash.get()), 0);
  EXPECT_EQ(sandbox::ReadFile(kSmbConf), no_global);

  sandbox::Remove(kSmbConf);
  EXPECT_EQ(VELKSMBConfGlobalSet(hash.get()), 0);
  EXPECT_FALSE(sandbox::Exists(kSmbConf));

  struct Case {
    const char *key, *value;
  };
  // Each entry would change how the file is read back: a line break could open a new section, a
  // final backslash continues the line in smb.conf, an equals sign in the key moves the split
  // between key and value, and a bracketed key looks like a section header.
  const Case refused[] = {
      {"workgroup", "CORP\n[evil]"}, {"workgroup", "CORP\r"}, {"path", "C:\\"},
      {"a=b", "x"},                  {"[x]", "y"},
  };
  sandbox::WriteFile(kSmbConf, kSmbConfText);
  for (const Case &c : refused) {
    Hash bad(VLIBCSzHashAlloc(4));
    Set(bad, c.key, c.value);
    // Clears the code first, so that the bad-argument code must come from this call and not from
    // the round before.
    VLIBCErrSetEx(0, "", 0);
    EXPECT_LT(VELKSMBConfGlobalSet(bad.get()), 0) << c.key << " = " << c.value;
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG) << c.key;
    EXPECT_EQ(sandbox::ReadFile(kSmbConf), kSmbConfText) << c.key;
  }
}

// ---- time source ---------------------------------------------------------------------

static_assert(sizeof(VELKNtpSetting) == 148);
// The record has a fixed layout, so a compiler or header change that moves a field must fail the
// build. The first server field runs from offset 14 up to 78, which is 64 bytes.
static_assert(offsetof(VELKNtpSetting, mode) == 0);
static_assert(offsetof(VELKNtpSetting, szServer) == 14);
static_assert(offsetof(VELKNtpSetting, szServer2) == 78);

TEST(Ntp, AMissingSettingIsOwnClockAndTheRestOfTheRecordIsLeftAlone) {
  sandbox::Remove(kNtpConf);
  VELKNtpSetting s;
  // A recognisable fill in every byte makes it visible which parts the call writes: the mode and
  // the two server names, but not the reserved areas.
  std::memset(&s, 0xAB, sizeof s);
  EXPECT_EQ(VELKNtpGet(&s), 0);
  EXPECT_EQ(s.mode, 0);
  EXPECT_STREQ(s.szServer, "");
  EXPECT_STREQ(s.szServer2, "");
  for (unsigned char c : s.reserved0) EXPECT_EQ(c, 0xAB);
  for (unsigned char c : s.reserved1) EXPECT_EQ(c, 0xAB);
}

TEST(Ntp, SetThenGetGivesTheSettingBack) {
  sandbox::MakeDirs("/usr/velk/etc");
  VELKNtpSetting in{};
  in.mode = 1;
  std::strcpy(in.szServer, "dc1.corp.example.com");
  std::strcpy(in.szServer2, "ntp2.example.com");
  ASSERT_EQ(VELKNtpSet(&in), 0);
  VELKNtpSetting out{};
  ASSERT_EQ(VELKNtpGet(&out), 0);
  EXPECT_EQ(out.mode, 1);
  EXPECT_STREQ(out.szServer, "dc1.corp.example.com");
  EXPECT_STREQ(out.szServer2, "ntp2.example.com");

  // Cleared fields and another mode replace the old ones.
  in.mode = 2;
  // The whole field is cleared, and the empty name must then replace the stored one; otherwise the
  // old second server would come back on reading.
  std::memset(in.szServer2, 0, sizeof in.szServer2);
  ASSERT_EQ(VELKNtpSet(&in), 0);
  ASSERT_EQ(VELKNtpGet(&out), 0);
  EXPECT_EQ(out.mode, 2);
  EXPECT_STREQ(out.szServer2, "");
}

TEST(Ntp, SetStaysInsideTheFieldsAndRefusesLineBreaks) {
  sandbox::MakeDirs("/usr/velk/etc");
  VELKNtpSetting in{};
  in.mode = 1;
  // The name fills all 64 bytes, so only the field's size can end it. A plain string copy would
  // run on into the bytes behind it, and the stored value would not be the 64 characters checked
  // below.
  std::memset(in.szServer, 'a', sizeof in.szServer);  // no NUL in the field
  std::strcpy(in.szServer2, "b");
  ASSERT_EQ(VELKNtpSet(&in), 0);
  char value[256];
  // The result is the value's length, 64 here.
  EXPECT_EQ(VLIBCFileGetKeyValue(kNtpConf.c_str(), "server", value, sizeof value, 0), 64);
  EXPECT_EQ(std::string(value), std::string(64, 'a'));

  const std::string before = sandbox::ReadFile(kNtpConf);
  // Written as it stands, the first name would put a second mode line into the file.
  for (const char *bad : {"dc1\nmode=0", "dc1\r"}) {
    VELKNtpSetting b{};
    b.mode = 0;
    std::strcpy(b.szServer, bad);
    // Resets the code so that each refusal has to set it anew.
    VLIBCErrSetEx(0, "", 0);
    EXPECT_LT(VELKNtpSet(&b), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG);
    EXPECT_EQ(sandbox::ReadFile(kNtpConf), before) << "nothing is written";
  }
}

// ---- event log --------------------------------------------------------------------------

TEST(EventLog, EachEntryIsOneAppendedLine) {
  sandbox::WriteFile(kEventLog, "earlier entry\n");
  EXPECT_EQ(VELKLogSet1(2, 1, 0x11801E13, "dc1.corp", "", "", ""), 0);
  // Line feeds, carriage returns and tabs separate or end entries, so inside a text they must turn
  // into spaces. A null text is logged as an empty field.
  EXPECT_EQ(VELKLogSet1(2, 3, 0x11801E1D, "two\nlines", "cr\rhere", "tab\there", nullptr), 0);

  std::vector<std::string> lines = Split(sandbox::ReadFile(kEventLog), '\n');
  ASSERT_EQ(lines.size(), 4u);  // three lines and what follows the last line feed
  EXPECT_EQ(lines[0], "earlier entry");
  EXPECT_EQ(lines[3], "");

  struct Case {
    std::vector<std::string> fields;  // all but the time
  };
  const Case expected[] = {
      {{"2", "1", "0x11801E13", "dc1.corp", "", "", ""}},
      {{"2", "3", "0x11801E1D", "two lines", "cr here", "tab here", ""}},
  };
  for (int i = 0; i < 2; i++) {
    std::vector<std::string> fields = Split(lines[1 + i], '\t');
    // The time and seven further fields, with empty ones kept in place, so that a reader can go by
    // position.
    ASSERT_EQ(fields.size(), 8u) << lines[1 + i];
    // The time differs from run to run, so only its length of 19 characters is compared.
    EXPECT_EQ(fields[0].size(), std::strlen("2024-01-01 00:00:00")) << fields[0];
    EXPECT_EQ(std::vector<std::string>(fields.begin() + 1, fields.end()), expected[i].fields);
  }
}

// ---- network -------------------------------------------------------------------------------

// In a network namespace of its own: lo, and a veth pair with an address on
// one end only.
int InPrivateNetwork(const std::function<int()> &fn) {
  // The namespace belongs to the child and goes away with it, so the test program's own network
  // stays as it is.
  return sandbox::RunInChild([&] {
    // The codes 90 and 91 tell a namespace that couldn't be created from interfaces that couldn't
    // be set up; the caller's check for 0 prints whichever it was.
    if (unshare(CLONE_NEWNET) != 0) return 90;
    if (std::system("ip link set lo up && ip link add v0 type veth peer name v1 && "
                    "ip addr add 10.9.8.7/24 dev v0 && ip link set v0 up") != 0)
      return 91;
    return fn();
  });
}

// The records as text, one line each: name|ipv4|netmask|kind|rest-is-zero.
std::string Describe(const VLIBNetIfInfo *recs, int n) {
  std::string out;
  for (int i = 0; i < n; i++) {
    const VLIBNetIfInfo &r = recs[i];
    bool zero = true;
    for (char c : r.reserved) zero = zero && c == 0;
    // Starts at the name's terminating NUL and checks to the end of the field, so that leftovers
    // behind a short name are reported as "dirty".
    const char *after_name = r.szName + std::strlen(r.szName);
    for (const char *p = after_name; p < r.szName + sizeof r.szName; p++) zero = zero && *p == 0;
    out += std::string(r.szName) + "|" + r.szIPv4 + "|" + r.szNetmask + "|" +
           std::to_string(r.kind) + "|" + (zero ? "zeroed" : "dirty") + "\n";
  }
  return out;
}

TEST(Network, InterfacesOfEachKind) {
  static_assert(sizeof(VLIBNetIfInfo) == 132);
  static_assert(offsetof(VLIBNetIfInfo, szIPv4) == 22);
  static_assert(offsetof(VLIBNetIfInfo, kind) == 92);

  // The setting is untidy on purpose: quotes, blanks around the commas and a name that matches no
  // interface. The result must skip nosuch0 and keep the order of the setting, v1 before lo.
  sandbox::WriteFile(kInfo, "ha_interfaces=\"v1, nosuch0 ,lo\"\n");
  int rc = InPrivateNetwork([] {
    VLIBNetIfInfo recs[32];
    std::string out;
    for (int kind : {VLIBNET_KIND_NORMAL, VLIBNET_KIND_HA}) {
      // Filled with ones, so that each zero byte reported below must have been written by the
      // call.
      std::memset(recs, 0xFF, sizeof recs);
      int n = VLIBNetGetInterfaceInfo(recs, 32, kind);
      // A negative result must not be used as a record count, so it is described as no records.
      out += "kind " + std::to_string(kind) + ": " + std::to_string(n) + "\n" +
             Describe(recs, n > 0 ? n : 0);
    }
    std::memset(recs, 0xFF, sizeof recs);
    // Two HA interfaces exist, but there is room for one record, so the count stops at 1 instead
    // of reporting how many there would be.
    out += "room for one: " + std::to_string(VLIBNetGetInterfaceInfo(recs, 1, 18)) + "\n";
    out += "bad kind: " + std::to_string(VLIBNetGetInterfaceInfo(recs, 32, 3)) + "\n";
    // The child can only return a number, so the text travels through a file and is compared in
    // the parent, where a mismatch is reported in full.
    sandbox::WriteFile("/tmp/interfaces", out);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(sandbox::ReadFile("/tmp/interfaces"),
            "kind 2: 1\n"
            "v0|10.9.8.7|255.255.255.0|2|zeroed\n"
            "kind 18: 2\n"
            "v1|||18|zeroed\n"
            "lo|127.0.0.1|255.0.0.0|18|zeroed\n"
            "room for one: 1\n"
            "bad kind: -1\n");

  // Without the setting there are no HA interfaces, and that is no error.
  sandbox::Remove(kInfo);
  VLIBNetIfInfo recs[32];
  EXPECT_EQ(VLIBNetGetInterfaceInfo(recs, 32, VLIBNET_KIND_HA), 0);
}

// A listening socket on loopback; its port.
int Listen(int backlog, int *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, which makes the kernel pick a free one; getsockname
  // reads it back after bind. This avoids clashing with a port already in use.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    return -1;
  *port = ntohs(a.sin_port);
  return fd;
}

double Timed(const std::function<int()> &fn, int *result) {
  // The steady clock doesn't jump when the system time is set, so the measured span stays valid.
  auto start = std::chrono::steady_clock::now();
  *result = fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Network, ConnectProbe) {
  int rc = InPrivateNetwork([] {
    std::string out;
    int port = 0;
    int listener = Listen(16, &port);
    // A code apart from 90 and 91, so a listener that failed isn't mistaken for a failed network
    // setup.
    if (listener < 0) return 80;
    int r;
    double t;
    // The limit is 5 seconds, so finishing in under one shows that the probe returns on the answer
    // and doesn't sit out its time.
    t = Timed([&] { return BlVLIBIsConnected("127.0.0.1", port, 5); }, &r);
    out += "listening: " + std::to_string(r) + (t < 1 ? " fast" : " slow") + "\n";
    // The name's first address (::1) refuses: the next one is tried.
    rmdir("/etc/nsswitch.conf");  // whatever an earlier test in this process left
    // Names are looked up in /etc/hosts alone, so the result doesn't depend on a DNS server.
    sandbox::WriteFile("/etc/nsswitch.conf", "hosts: files\n");
    sandbox::WriteFile("/etc/hosts", "::1 dc.velk.test\n127.0.0.1 dc.velk.test\n");
    t = Timed([&] { return BlVLIBIsConnected("dc.velk.test", port, 5); }, &r);
    out += "by name: " + std::to_string(r) + (t < 1 ? " fast" : " slow") + "\n";
    // With the listener closed the same port refuses at once, which must give 0 quickly and not
    // after the full limit.
    close(listener);
    t = Timed([&] { return BlVLIBIsConnected("127.0.0.1", port, 5); }, &r);
    out += "refused: " + std::to_string(r) + (t < 1 ? " fast" : " slow") + "\n";
    t = Timed([&] { return BlVLIBIsConnected("no.such.host.invalid", 445, 2); }, &r);
    // The time is left out of the text here, so only the answer is compared.
    out += "unknown host: " + std::to_string(r) + "\n";
    out += "bad port: " + std::to_string(BlVLIBIsConnected("127.0.0.1", 0, 1)) + "\n";

    // A listener whose queue is full drops new handshakes: the probe gives
    // up when its time is spent, not before and not much after.
    int full = Listen(0, &port);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    for (int i = 0; i < 4; i++) {
      // Non-blocking, because a connection that gets no answer would otherwise hold up the loop.
      // The sockets stay open until the child exits and so keep their places in the queue.
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    // Gives the handshakes a moment to finish, so that the queue is full before the probe starts.
    usleep(100 * 1000);
    t = Timed([&] { return BlVLIBIsConnected("127.0.0.1", port, 1); }, &r);
    // The limit is 1 second. The window from 0.9 to 2.5 allows for timer rounding and a busy
    // machine, yet still catches a probe that gives up early or waits for the kernel's own, much
    // longer, connect timeout.
    out += "no answer: " + std::to_string(r) + (t >= 0.9 && t < 2.5 ? " on time" : " off time") +
           "\n";
    close(full);
    sandbox::WriteFile("/tmp/probe", out);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(sandbox::ReadFile("/tmp/probe"),
            "listening: 1 fast\n"
            "by name: 1 fast\n"
            "refused: 0 fast\n"
            "unknown host: 0\n"
            "bad port: 0\n"
            "no answer: 0 on time\n");
}

}  // namespace
