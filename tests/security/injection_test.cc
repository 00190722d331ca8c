// Values that try to leave their field: line breaks, a trailing backslash,
// section headers, "include =", braces, quotes and SQL, names that climb out
// of a directory or look like options. Through every setter of a
// configuration file and every path that builds a file name or a query,
// each is either refused with 0x0D00 and nothing written, or kept as data:
// read back byte for byte, by our reader and by Samba's testparm, with
// every other key and section as it was.
//
// Sections: smb.conf setters (with testparm's view); krb5.conf; the join
// command's smb.ads and the join state; domain names that become file
// names; search text in a query; names and realms that tools print; texts
// that look like options; a WINS server from a DHCP lease.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <krb5.h>
#include <profile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "domaindb/fulldb_gen.h"
#include "join/join_steps.h"
#include "platform/test_netns.h"
#include "sandbox/sandbox.h"
#include "velksvc.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

using Settings = std::map<std::string, std::string>;

// The paths are the real system ones, reached through the sandbox helpers for writing and reading.
constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kKrb5Conf[] = "/etc/krb5.conf";
constexpr char kState[] = "/var/log/winlock.state";
// The error code a refusal has to leave behind. Most refusal checks compare it as well as the
// return value, because -1 alone could also come from some unrelated failure.
constexpr int kRefused = 0x0D00;

// Has to stay above kBaseConf, which copies this text: both are built at start-up in order of
// definition. The comment line sits outside any setting on purpose, so that a writer which
// rebuilds the file from its keys alone would be noticed.
const std::string kOtherSections =
    "\n"
    "; shares\n"
    "[share]\n"
    "\tpath = /volume1/share\n"
    "\tcomment = kept as it is\n";
// Holds a value for the keys the setters below replace, but no "comment" key in [global], so the
// "a new key" case adds a line instead of changing one.
const std::string kBaseConf =
    "# the appliance's SMB settings\n"
    "[global]\n"
    "\tworkgroup = TEST\n"
    "\tserver string = NAS\n"
    "\twins server = 10.0.0.9\n"
    "\tadmin users = @TEST\\Domain Admins\n" +
    kOtherSections;

// [global] as our reader gives it.
Settings OurGlobal() {
  // A failed read gives whatever the hash held, normally an empty map, which then fails the
  // caller's comparison. The hash goes in by address, so the pointer to free is the one held after
  // the call.
  Settings out;
  VLIBCSzHash *hash = VLIBCSzHashAlloc(64);
  if (VELKSMBConfGlobalGet(&hash) >= 0)
    for (int i = 0; i < VLIBCSzHashCount(hash); i++)
      out[VLIBCSzHashKeyAt(hash, i)] = VLIBCSzHashValueAt(hash, i);
  VLIBCSzHashFree(hash);
  return out;
}

// What testparm makes of smb.conf: each section's name with its settings.
std::map<std::string, Settings> Testparm() {
  // Runs the real testparm and parses its listing, where a header starts with a bracket and a
  // setting with a tab; other lines are skipped. If the program can't run, the map is empty, and
  // callers must not take that for an empty configuration.
  std::map<std::string, Settings> out;
  FILE *p = popen("/usr/bin/testparm -s -l /etc/samba/smb.conf 2>/dev/null", "r");
  if (p == nullptr) return out;
  std::string section;
  char line[8192];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (!l.empty() && l[0] == '[') {
      section = l;
      // Creates the entry even when no setting follows, so a section that appears out of nowhere
      // shows up in a comparison although it is empty.
      out[section];
    } else if (l.size() > 1 && l[0] == '\t') {
      // The first " = " is the separator, so a value may hold another one. For a tab and "server
      // string = include = /etc/passwd", eq is 14, the key is the 13 characters from index 1, and
      // the value starts at index 17 with "include".
      size_t eq = l.find(" = ");
      if (eq != std::string::npos) out[section][l.substr(1, eq - 1)] = l.substr(eq + 3);
    }
  }
  pclose(p);
  return out;
}

// The tests that compare with Samba's own view are skipped without the program, since half of what
// they check would be missing.
bool HaveTestparm() { return access("/usr/bin/testparm", X_OK) == 0; }

// ---- smb.conf ------------------------------------------------------------------------

TEST(Injection, SmbConfSettersRefuseWhatWouldBreakALineAndKeepTheRestAsData) {
  if (!HaveTestparm()) GTEST_SKIP() << "no testparm";
  struct Case {
    const char *what;
    std::function<int()> set;
    const char *key;       // the [global] key the setter writes
    const char *expected;  // its value read back; nullptr: refused
    const char *samba = nullptr;  // testparm's spelling when not the same (lists)
  };
  // Each maker returns a closure that runs later, once the loop has reset the files. Captured
  // pointers stay valid because they point to string literals.
  auto global = [](const char *k, const char *v) {
    return [k, v] { return VELKWinsSetGlobalSectionKey(k, v); };
  };
  // Builds the two lists, groups first and users second, at the time of the call and frees them
  // after it. The setter marks a group with @ and joins with commas: group TEST\[evil] and user
  // o'brien become "@TEST\[evil],o'brien", which testparm prints with a blank in place of the
  // comma.
  auto admins = [](std::vector<const char *> groups, std::vector<const char *> users) {
    return [groups, users] {
      VLIBCSzList *g = VLIBCSzListAlloc(4), *u = VLIBCSzListAlloc(4);
      for (const char *s : groups) VLIBCSzListPush(&g, s);
      for (const char *s : users) VLIBCSzListPush(&u, s);
      int rc = VELKWinsDomainSetAdminList(g, u);
      VLIBCSzListFree(g);
      VLIBCSzListFree(u);
      return rc;
    };
  };
  auto wins = [](const char *server) { return [server] { return VELKWinsSet(server); }; };
  const char *ss = "server string";
  const Case cases[] = {
      // refused: each would end the line or join the next one to it
      {"LF in a value", global(ss, "a\nb"), ss, nullptr},
      {"CR in a value", global(ss, "a\rb"), ss, nullptr},
      {"a new section after LF", global(ss, "x\n[evil]\n\tpath = /"), ss, nullptr},
      {"an include after CR LF", global(ss, "x\r\ninclude = /tmp/evil.conf"), ss, nullptr},
      {"a trailing backslash", global(ss, "continues\\"), ss, nullptr},
      {"a backslash then a blank", global("workgroup", "CORP\\ "), "workgroup", nullptr},
      {"a backslash then a tab", global(ss, "continues\\\t"), ss, nullptr},
      {"a key with =", global("server string = x; evil", "v"), ss, nullptr},
      {"a key with [", global("[evil", "v"), ss, nullptr},
      {"a key with ]", global("evil]", "v"), ss, nullptr},
      {"a key with LF", global("comment\n[evil]", "v"), ss, nullptr},
      {"a WINS server with LF", wins("10.1.1.1\n\twins proxy = yes"), "wins server", nullptr},
      {"a WINS server with CR", wins("10.1.1.1\r"), "wins server", nullptr},
      {"a WINS server ending in a backslash", wins("10.1.1.1\\"), "wins server", nullptr},
      {"a WINS server with a backslash then a blank", wins("10.1.1.1\\ "), "wins server",
       nullptr},
      {"an admin group with LF", admins({"TEST\\Admins\n[evil]"}, {}), "admin users", nullptr},
      {"an admin user ending in a backslash", admins({}, {"alice\\"}), "admin users", nullptr},
      {"an admin user with a backslash then a blank", admins({}, {"EVIL\\ "}), "admin users",
       nullptr},
      {"an admin group with a backslash then a tab", admins({"TEST\\Admins\\\t"}, {}),
       "admin users", nullptr},
      // data: one line, kept as given
      {"a section header", global(ss, "[evil]"), ss, "[evil]"},
      {"an include", global(ss, "include = /etc/passwd"), ss, "include = /etc/passwd"},
      {"comment characters inside", global(ss, "a ; b # c"), ss, "a ; b # c"},
      {"quotes inside", global(ss, "say \"hi\" it's"), ss, "say \"hi\" it's"},
      {"SQL", global(ss, "'); DROP TABLE accounts; --"), ss, "'); DROP TABLE accounts; --"},
      {"an inner backslash", global(ss, "TEST\\alice"), ss, "TEST\\alice"},
      {"a leading dash", global(ss, "-s /tmp/evil.conf"), ss, "-s /tmp/evil.conf"},
      {"a climbing path", global(ss, "../../etc/shadow"), ss, "../../etc/shadow"},
      {"braces and non-ASCII", global(ss, "{ } ü€ 日本 %u $(id)"), ss, "{ } ü€ 日本 %u $(id)"},
      {"a new key", global("comment", "[x] = y"), "comment", "[x] = y"},
      {"a WINS server with a leading dash", wins("-wins.example"), "wins server",
       "-wins.example"},
      {"admin names with brackets and quotes", admins({"TEST\\[evil]"}, {"o'brien"}),
       "admin users", "@TEST\\[evil],o'brien", "@TEST\\[evil] o'brien"},
  };
  // Both baselines are read before any setter runs; each accepted case is compared with them plus
  // its one changed key.
  sandbox::WriteFile(kSmbConf, kBaseConf);
  const Settings ours_before = OurGlobal();
  const auto samba_before = Testparm();
  // Stops here if testparm gave nothing usable, since the comparisons below would then fail for a
  // reason that has nothing to do with the setters.
  ASSERT_EQ(samba_before.count("[share]"), 1u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::WriteFile(kSmbConf, kBaseConf);
    // With "manual" the server comes from the setter's argument. The lease test at the end writes
    // "dhcp" instead and passes an empty server.
    sandbox::WriteFile("/etc/velkinfo.conf", "wins=\"manual\"\n");
    // Clears the last error, or the 0x0D00 left by the case before could pass for this one's.
    VLIBCErrSetEx(0, "", 0);
    int rc = c.set();
    if (c.expected == nullptr) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(VLIBCErrGet(), kRefused);
      EXPECT_EQ(sandbox::ReadFile(kSmbConf), kBaseConf) << "nothing written";
      continue;
    }
    ASSERT_EQ(rc, 0);
    // Comparing the whole map finds a lost key as well as an extra one: a value that broke out of
    // its line would add a setting that the baseline doesn't have.
    Settings ours_expected = ours_before;
    ours_expected[c.key] = c.expected;
    EXPECT_EQ(OurGlobal(), ours_expected);
    const std::string text = sandbox::ReadFile(kSmbConf);
    // The part before the header is left out here because the comment line gets its own check. The
    // search takes the first "[share]" in the file, so no case may use that text in a value.
    const std::string share = kOtherSections.substr(kOtherSections.find("[share]"));
    EXPECT_EQ(text.substr(text.find("[share]")), share) << "other sections stay byte for byte";
    // The line break on either side shows that the comment still stands on a line of its own and
    // was not joined to a setting.
    EXPECT_NE(text.find("\n; shares\n"), std::string::npos) << "comments stay";
    auto samba_expected = samba_before;
    samba_expected["[global]"][c.key] = c.samba != nullptr ? c.samba : c.expected;
    EXPECT_EQ(Testparm(), samba_expected) << text;
  }
  // What the WINS setter read back gives.
  sandbox::WriteFile(kSmbConf, kBaseConf);
  // The file check above proves what was stored; this proves that the matching getter hands the
  // leading dash back too.
  ASSERT_EQ(VELKWinsSet("-wins.example"), 0);
  char server[64] = "";
  ASSERT_EQ(VELKWinsGet(server, sizeof server), 0);
  EXPECT_STREQ(server, "-wins.example");
}

// A line of [global] that goes on into the next (testparm reads it fine) is
// read as Samba reads it, blocks no writer, and stays byte for byte unless
// its own key is set, which rewrites it as one line.
TEST(Injection, EveryGlobalWriterKeepsAContinuedLineAndReadsItAsSambaDoes) {
  if (!HaveTestparm()) GTEST_SKIP() << "no testparm";
  // The backslash and the line break vanish when read, and the second line has no indent, so "NAS
  // in " and "the rack" join to "NAS in the rack" with exactly one blank.
  const std::string continued = "\tserver string = NAS in \\\nthe rack\n";
  // Keys stand on both sides of the continued line, so a writer that loses its place there would
  // damage either the one before or the ones after.
  const std::string conf = "[global]\n\tworkgroup = TEST\n" + continued +
                           "\twins server = 10.0.0.9\n\tsecurity = user\n" + kOtherSections;
  struct Case {
    const char *what;
    std::function<int()> write;
    const char *key, *value;
    const char *samba = nullptr;  // testparm's spelling when not the same
  };
  const Case cases[] = {
      {"the key setter, another key",
       [] { return VELKWinsSetGlobalSectionKey("ldap timeout", "30"); }, "ldap timeout", "30"},
      {"the key setter, that key",
       [] { return VELKWinsSetGlobalSectionKey("server string", "NAS"); }, "server string",
       "NAS"},
      {"the WINS setter", [] { return VELKWinsSet("10.0.0.7"); }, "wins server", "10.0.0.7"},
      {"the admin list",
       [] {
         // Passing no group list at all is allowed; the value is then the users alone, here just
         // "bob" without a comma.
         VLIBCSzList *u = VLIBCSzListAlloc(1);
         VLIBCSzListPush(&u, "bob");
         int rc = VELKWinsDomainSetAdminList(nullptr, u);
         VLIBCSzListFree(u);
         return rc;
       },
       "admin users", "bob"},
      {"the leave's settings",
       [] {
         // The expected maps differ from the baseline in the workgroup only, so "security = user"
         // has to come out as it went in. Samba shows workgroup names in upper case, hence the
         // second spelling.
         VELKWinsJoinParam p{};
         p.szDomain = "homegroup";
         return ErrWINISmbConfModify1(&p, 0, 0);
       },
       "workgroup", "homegroup", "HOMEGROUP"},
  };
  sandbox::WriteFile(kSmbConf, conf);
  // Our reader and testparm must agree on the joined value before anything is written; otherwise
  // the comparisons after each write would rest on a wrong start.
  Settings ours_before = OurGlobal();
  EXPECT_EQ(ours_before["server string"], "NAS in the rack");
  EXPECT_EQ(Testparm()["[global]"]["server string"], "NAS in the rack");
  char workgroup[16] = "";
  EXPECT_EQ(VELKWorkgroupGet(workgroup, sizeof workgroup), 0);
  EXPECT_STREQ(workgroup, "TEST");
  const auto samba_before = Testparm();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::WriteFile(kSmbConf, conf);
    sandbox::WriteFile("/etc/velkinfo.conf", "wins=\"manual\"\ndomainjoined=\"no\"\n");
    ASSERT_EQ(c.write(), 0) << std::hex << VLIBCErrGet() << " " << VLIBCErrorGetFile();
    const std::string text = sandbox::ReadFile(kSmbConf);
    const bool own_key = std::string(c.key) == "server string";
    // The raw two-line text must be there exactly when another key was set. The maps can't show
    // this, since a line rewritten as one would read the same.
    EXPECT_EQ(text.find(continued) != std::string::npos, !own_key) << text;
    if (own_key) {
      // The line break in the search text matters: the old line also begins with "server string =
      // NAS", and only the new one ends right after it.
      EXPECT_NE(text.find("\tserver string = NAS\n"), std::string::npos) << text;
    }
    Settings ours = ours_before;
    ours[c.key] = c.value;
    EXPECT_EQ(OurGlobal(), ours);
    auto samba = samba_before;
    samba["[global]"][c.key] = c.samba != nullptr ? c.samba : c.value;
    EXPECT_EQ(Testparm(), samba) << text;
  }
}

// ---- krb5.conf ----------------------------------------------------------------------------

// The default realm and the KDCs of a realm as libkrb5 reads krb5.conf.
struct Krb5View {
  std::string realm;
  std::vector<std::string> kdcs;
};
// Asks the library itself instead of parsing the text, so the test sees what a Kerberos program
// would. A step that fails leaves its field empty, and the caller's comparison then fails.
Krb5View ReadKrb5Conf(const std::string &realm) {
  Krb5View v;
  // Must come before the context is made, because that is when the library picks its configuration
  // file. The setting stays for the rest of the process.
  setenv("KRB5_CONFIG", kKrb5Conf, 1);
  krb5_context ctx = nullptr;
  if (krb5_init_context(&ctx) != 0) return v;
  char *def = nullptr;
  if (krb5_get_default_realm(ctx, &def) == 0) {
    v.realm = def;
    krb5_free_default_realm(ctx, def);
  }
  profile_t profile = nullptr;
  if (krb5_get_profile(ctx, &profile) == 0) {
    // The path to the relation, ended by a null. The realm is an element of its own, so quotes in
    // it need no escaping here.
    const char *path[] = {"realms", realm.c_str(), "kdc", nullptr};
    char **values = nullptr;
    if (profile_get_values(profile, path, &values) == 0) {
      for (char **p = values; *p != nullptr; p++) v.kdcs.push_back(*p);
      profile_free_list(values);
    }
    // The profile is a handle separate from the context and has to be released by itself, as the
    // value list and the realm string are by their own calls.
    profile_release(profile);
  }
  krb5_free_context(ctx);
  return v;
}

TEST(Injection, Krb5ConfRefusesBlanksBracesAndLineBreaksInRealmsAndKdcs) {
  struct Case {
    const char *what;
    const char *realm, *dclist;
    std::vector<std::string> kdcs;  // read back; empty with refused
    bool refused;
  };
  // The realm cases leave the KDC list empty, so only the realm can cause the refusal. In "dc1,}"
  // a good name comes first, yet the whole list is refused. The list splits at commas and the port
  // is dropped: "-dc1,[dc2]:88" reads back as "-dc1" and "[dc2]".
  const Case cases[] = {
      {"a blank in the realm", "TEST.EXAMPLE include /etc/passwd", "", {}, true},
      {"an opening brace in the realm", "TEST{", "", {}, true},
      {"a closing brace in the realm", "TEST}", "", {}, true},
      {"LF in the realm", "TEST.EXAMPLE\n[libdefaults]", "", {}, true},
      {"CR in the realm", "TEST.EXAMPLE\r", "", {}, true},
      {"a blank in a KDC", "TEST.EXAMPLE", "dc1 dc2", {}, true},
      {"a brace in a KDC", "TEST.EXAMPLE", "dc1,}", {}, true},
      {"a brace in a KDC with a port", "TEST.EXAMPLE", "dc{:88", {}, true},
      {"LF in a KDC", "TEST.EXAMPLE", "dc1\n\tadmin_server = evil", {}, true},
      // data
      {"brackets and a dash in a KDC", "TEST.EXAMPLE", "-dc1,[dc2]:88", {"-dc1", "[dc2]"},
       false},
      {"quotes in the realm", "TEST'\"EXAMPLE", "dc1", {"dc1"}, false},
  };
  // The old realm differs from the ones in the cases, so a file that was never rewritten can't
  // pass for a successful write.
  const std::string before = "[libdefaults]\n\tdefault_realm = OLD.EXAMPLE\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::WriteFile(kKrb5Conf, before);
    VELKWinsJoinParam p{};
    std::snprintf(p.szRealm, sizeof p.szRealm, "%s", c.realm);
    std::snprintf(p.szDCList, sizeof p.szDCList, "%s", c.dclist);
    VLIBCErrSetEx(0, "", 0);
    int rc = VELKWinsCreateKrb5Conf(&p, 1, 1);
    if (c.refused) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(VLIBCErrGet(), kRefused);
      EXPECT_EQ(sandbox::ReadFile(kKrb5Conf), before);
      continue;
    }
    // Success is 1 here, not 0 as with the smb.conf setters.
    ASSERT_EQ(rc, 1);
    Krb5View v = ReadKrb5Conf(c.realm);
    EXPECT_EQ(v.realm, c.realm);
    EXPECT_EQ(v.kdcs, c.kdcs) << sandbox::ReadFile(kKrb5Conf);
  }
}

// ---- smb.ads and the state file ----------------------------------------------------------

TEST(Injection, TheJoinCommandsOwnConfigurationTakesNoLineBreakOrTrailingBackslash) {
  sandbox::WriteFile(kSmbConf, "[global]\n\tclustering = no\n");
  // Stands in for the real join command and records each start, which lets the test prove that
  // none happened.
  sandbox::FakeProgram net("/usr/local/bin/net");
  net.Install();
  struct Case {
    const char *what;
    // Damages one field of an otherwise valid request, so the refusal can only be due to that
    // field. The texts are copied without a length check and must fit the field.
    void (*spoil)(VELKWinsJoinParam *p);
  };
  const Case cases[] = {
      {"LF in the workgroup",
       [](VELKWinsJoinParam *p) { std::strcpy(p->szWorkgroup, "W\nsecurity=user"); }},
      {"a trailing backslash in the workgroup",
       [](VELKWinsJoinParam *p) { std::strcpy(p->szWorkgroup, "W\\"); }},
      {"CR in the realm", [](VELKWinsJoinParam *p) { std::strcpy(p->szRealm, "R\r[x]"); }},
      {"a trailing backslash in the realm",
       [](VELKWinsJoinParam *p) { std::strcpy(p->szRealm, "R\\"); }},
      {"LF in the DC list",
       [](VELKWinsJoinParam *p) { std::strcpy(p->szDCList, "dc1\ninclude=/tmp/x"); }},
      {"a trailing backslash in the DC list",
       [](VELKWinsJoinParam *p) { std::strcpy(p->szDCList, "dc1\\"); }},
      {"a backslash then a blank in the workgroup",
       [](VELKWinsJoinParam *p) { std::strcpy(p->szWorkgroup, "W\\ "); }},
      {"a backslash then a tab in the realm",
       [](VELKWinsJoinParam *p) { std::strcpy(p->szRealm, "R\\\t"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    VELKWinsJoinParam p{};
    p.joinType = 1;
    p.szDomain = "TEST.EXAMPLE";
    p.szUser = "alice";
    p.szPassword = "pw";
    std::strcpy(p.szWorkgroup, "TEST");
    std::strcpy(p.szRealm, "TEST.EXAMPLE");
    // Runs after the valid values are filled in; earlier, they would overwrite the damage.
    c.spoil(&p);
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VELKWinsCheckAndJoinDomain(&p, 1, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), kRefused);
    // The refusal must come before the file is made, or at least leave none behind.
    EXPECT_FALSE(sandbox::Exists("/usr/velk/etc/smb.ads"));
  }
  EXPECT_TRUE(net.Runs().empty()) << "no join ran with a broken configuration";
}

TEST(Injection, TheJoinStateTakesNoLineBreakAndKeepsOtherTextsAsData) {
  struct Case {
    const char *key, *value;
    bool refused;
  };
  // In the first case the line break would plant a second winstate_error line claiming success. In
  // the third the break is in the key, which has to be checked as well as the value. A trailing
  // backslash is plain data in this file, unlike in smb.conf.
  const Case cases[] = {
      {"WINIAdsJoin", "failed\nwinstate_error=success", true},
      {"WINIAdsJoin", "failed\r", true},
      {"WINIAdsJoin\nwinstate_func=evil", "x", true},
      {"WINIAdsJoin", "say \"no\" 100% 'x' $(id) [s] ü\\", false},
      {"WINIAdsJoin", "'); DROP TABLE state; --", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    sandbox::Remove(kState);
    // Starts from one good record, so a refusal can be seen to keep it and an accepted call to
    // replace it as the state that is read.
    ASSERT_EQ(VELKWinsJoinStateSet("VELKWinsJoinDomain", "start"), 0);
    const std::string before = sandbox::ReadFile(kState);
    VLIBCErrSetEx(0, "", 0);
    int rc = VELKWinsJoinStateSet(c.key, c.value);
    char func[256] = "", text[1024] = "";
    // Also runs after a refusal: the state must still be readable then. The getter returns the
    // setter's first argument as the function and its second as the text.
    ASSERT_EQ(VELKWinsJoinStateGet(func, sizeof func, text, sizeof text), 0);
    if (c.refused) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(VLIBCErrGet(), kRefused);
      EXPECT_EQ(sandbox::ReadFile(kState), before);
      continue;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(func, c.key);
    EXPECT_STREQ(text, c.value);
  }
}

// ---- names that become file names ------------------------------------------------------------

TEST(Injection, DomainNamesThatLeaveTheDirectoryAreRefusedAndADashIsJustAName) {
  sandbox::WriteFile(kSmbConf, "[global]\n\tworkgroup = CORP\n\tsecurity = ads\n");
  sandbox::WriteFile("/etc/velkinfo.conf", "domainjoined=\"yes\"\n");
  // The own domain's file, and the one a name with a dash names.
  fulldb::Write({.kind = 0, .domain = "CORP", .lockout_duration = 60}, {{.rid = 1, .name = "a"}});
  // The different numbers tell the files apart: an answer of 60 would mean the own domain's file
  // was read in place of this one's 90.
  fulldb::Write({.kind = 0, .domain = "-R", .lockout_duration = 90, .link = false},
                {{.rid = 3, .name = "dash"}});

  // Copies the buffer out whatever the result is, so the caller can check that a refused name
  // delivered nothing.
  auto lockout = [](const char *name, std::string *out) {
    char buf[32] = "";
    int rc = VELKWinsDomainGetLockoutDuration(name, buf, sizeof buf);
    *out = buf;
    return rc;
  };
  auto listing = [](const char *name, std::string *out) {
    VELKWinsDomainEnumOpt *o = nullptr;
    // Uses -2 because the caller expects -1 for a refused name, and a failed allocation must not
    // pass for that.
    if (VELKWinsDomainEnumOptAlloc(&o) != 0) return -2;
    VELKWinsDomainEnumOptSetDomain(o, name);
    out->clear();
    // The callback can't capture anything, so the output string travels through the data pointer.
    // The result is the number of rows, 1 for the single account under "-R".
    int rc = VELKWinsDomainCoreFullDbEnum(
        o,
        [](void *data, int n, char **values, char **names) {
          for (int i = 0; i < n; i++)
            if (std::strcmp(names[i], "Name") == 0 && values[i] != nullptr)
              *static_cast<std::string *>(data) += values[i];
          return 0;
        },
        out);
    VELKWinsDomainEnumOptFree(o);
    return rc;
  };
  // The fetch gives no text, so the output is only cleared. It returns -1 for the dash as well as
  // for a bad name; what marks the bad names is the error code.
  auto fetch = [](const char *name, std::string *out) {
    out->clear();
    return VELKWinsGetDomainUG(0, name);
  };
  struct Call {
    const char *what;
    std::function<int(const char *, std::string *)> run;
    int dash_result;
    const char *dash_value;
  };
  const Call calls[] = {
      {"the lockout duration", lockout, 0, "90"},
      {"the listing", listing, 1, "dash"},
      {"the fetch", fetch, -1, ""},  // a trusted domain while none are served
  };
  for (const Call &call : calls) {
    SCOPED_TRACE(call.what);
    // Covers the special names without any slash, a slash inside an ordinary name, a slash alone
    // and climbs of different depth.
    for (const char *name : {"..", ".", "../X", "a/b", "/", "../../../tmp/x"}) {
      SCOPED_TRACE(name);
      VLIBCErrSetEx(0, "", 0);
      std::string got;
      EXPECT_EQ(call.run(name, &got), -1);
      EXPECT_EQ(VLIBCErrGet(), kRefused);
      EXPECT_EQ(got, "");
    }
    std::string got;
    EXPECT_EQ(call.run("-r", &got), call.dash_result) << "upper-cased to -R";
    EXPECT_EQ(got, call.dash_value);
  }
}

// ---- search text in a query ---------------------------------------------------------------------

TEST(Injection, SearchTextIsMatchedLiterallyAndLeavesTheDatabaseWhole) {
  sandbox::WriteFile(kSmbConf, "[global]\n\tworkgroup = CORP\n");
  // Each name but "plain" holds a character that means something in SQL or in a LIKE pattern.
  // "plain" is the one that turns up if a wildcard is taken as such.
  const std::vector<std::string> names = {"'); DROP TABLE accounts; --", "O'Brien", "50%_off",
                                          "plain", "a\\b", "quote\"d"};
  std::vector<fulldb::Account> users;
  for (size_t i = 0; i < names.size(); i++)
    users.push_back({.rid = static_cast<int64_t>(1000 + i), .name = names[i]});
  fulldb::Write({.kind = 0, .domain = "CORP"}, users);

  auto search = [](const std::string &text, int type) {
    std::vector<std::string> rows;
    VELKWinsDomainEnumOpt *o = nullptr;
    // An EXPECT, because an ASSERT returns without a value and can't be used in a lambda that
    // returns rows.
    EXPECT_EQ(VELKWinsDomainEnumOptAlloc(&o), 0);
    VELKWinsDomainEnumOptSetSearchType(o, type);
    VELKWinsDomainEnumOptSetSearchSubString(o, text.c_str());
    // Sorting fixes the order the expected lists rely on: for a single quote, the name that starts
    // with the quote comes before "O'Brien".
    VELKWinsDomainEnumOptSetSortASC(o, 1);
    VELKWinsDomainEnumOptAddSortFields(o, "Name");
    int rc = VELKWinsDomainCoreFullDbEnum(
        o,
        [](void *data, int n, char **values, char **cols) {
          for (int i = 0; i < n; i++)
            if (std::strcmp(cols[i], "Name") == 0)
              static_cast<std::vector<std::string> *>(data)->push_back(values[i]);
          return 0;
        },
        &rows);
    VELKWinsDomainEnumOptFree(o);
    // A query broken by the text would give an error and no rows. Comparing the result with the
    // row count keeps that from looking like an honest empty answer.
    EXPECT_EQ(rc, static_cast<int>(rows.size())) << text;
    return rows;
  };
  // Each name, searched for as "equals", finds itself alone.
  for (const std::string &n : names)
    EXPECT_EQ(search(n, 3), std::vector<std::string>{n}) << n;
  struct Case {
    const char *text;
    int type;
    std::vector<std::string> rows;
  };
  // Type 0 matches anywhere in the name. Taken as a wildcard, "%" would return all six names;
  // taken literally, it finds only "50%_off".
  const Case cases[] = {
      {"%", 0, {"50%_off"}},
      {"_", 0, {"50%_off"}},
      {"'", 0, {"'); DROP TABLE accounts; --", "O'Brien"}},
      {"' OR '1'='1", 0, {}},
      {"\\", 0, {"a\\b"}},
      {"\"", 0, {"quote\"d"}},
      {"x'); DELETE FROM accounts; --", 1, {}},
  };
  for (const Case &c : cases) EXPECT_EQ(search(c.text, c.type), c.rows) << c.text;
  // Runs last, after the DROP and DELETE texts, and an empty search text matches everything, so
  // six rows mean that none was lost.
  EXPECT_EQ(search("", 0).size(), names.size()) << "every row is still there";
}

}  // namespace

// ---- names that tools print ------------------------------------------------------------------

namespace {

TEST(Injection, AWorkgroupNameAToolPrintsWithALineBreakOrNulIsNotStored) {
  const std::string kWorkgroupFile = "/usr/velk/etc/private/workgroup";
  struct Case {
    const char *what;
    std::string printed;
    const char *stored;  // nullptr: refused, the file as it was
  };
  // The length is given because a string built from a plain literal would end at the NUL:
  // "workgroup=TE" is 12 bytes, the NUL, "ST" and the line break make 16. A CR directly before the
  // line break belongs to the line end and is dropped; one inside the name refuses it.
  const Case cases[] = {
      {"CR inside", "workgroup=TE\rST\n", nullptr},
      {"NUL inside", std::string("workgroup=TE\0ST\n", 16), nullptr},
      {"a CR LF line end", "workgroup=TEST\r\n", "TEST"},
      {"brackets and quotes", "workgroup=[T'E\"ST]\n", "[T'E\"ST]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::WriteFile(kWorkgroupFile, "Workgroup=OLD\n");
    sandbox::FakeProgram net("/usr/local/bin/net");
    net.On({"ads", "info"}).Prints(c.printed);
    net.Install();
    sandbox::FakeProgram nmb("/usr/local/bin/nmblookup");
    // Lets the other lookup tool fail, so it can't supply a name in place of the one net prints.
    nmb.Otherwise().Exits(1);
    nmb.Install();
    char name[128] = "";
    int rc = VELKWinsWorkgroup(name, sizeof name, "127.0.0.1");
    if (c.stored == nullptr) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(sandbox::ReadFile(kWorkgroupFile), "Workgroup=OLD\n");
      continue;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(name, c.stored);
    // Reads the stored file through its own reader, to show that the name was saved and not just
    // returned.
    char back[128] = "";
    EXPECT_EQ(VELKWinsReadADSWorkgroup(back, sizeof back), 0);
    EXPECT_STREQ(back, c.stored);
  }
}

TEST(Injection, ARealmAToolPrintsWithANulIsNoRealm) {
  sandbox::FakeProgram net("/usr/local/bin/net");
  // The 39 bytes are 10 for "Realm=EVIL", the NUL, 12 for the name after it, a line break, 14 for
  // the workgroup and a last line break. Cutting at the NUL would yield the realm EVIL.
  net.On({"ads", "info", "-w", "CORP"})
      .Prints(std::string("Realm=EVIL\0CORP.EXAMPLE\nworkgroup=CORP\n", 39));
  net.Otherwise().Exits(1);
  net.Install();
  VELKWinsJoinParam p{};
  p.szDomain = "CORP.EXAMPLE";
  std::strcpy(p.szWorkgroup, "CORP");
  EXPECT_EQ(WINIGetRealm(&p), 0);
  EXPECT_STREQ(p.szRealm, "CORP.EXAMPLE") << "the DNS name, not the text before the NUL";
}

// ---- texts that look like options -------------------------------------------------------------

TEST(Injection, ATextWithALeadingDashReachesAToolOnlyAsAnOptionsValueOrNotAtAll) {
  sandbox::WriteFile("/etc/velkinfo.conf", "domainjoined=\"yes\"\n");
  sandbox::WriteFile(kSmbConf, "[global]\n\tworkgroup = TEST\n\tsecurity = ads\n");
  // Samba's tools take -s with a configuration file, even when written together as one argument,
  // so this text would change their behaviour if it were read as an option.
  const std::string dash = "-s/tmp/evil.conf";
  struct Case {
    const char *what;
    const char *tool;
    std::function<void()> call;
    const char *option;  // the option it follows; nullptr: the tool never runs
  };
  const Case cases[] = {
      {"the controller asked for the domain's information", "/usr/local/bin/net",
       [&] { VELKWinsGetAdsInfo(dash.c_str()); }, "-S"},
      {"the account stored for winbind", "/usr/local/bin/net",
       [&] { VELKWinsSetAuthUser("TEST", dash.c_str(), "pw"); }, "-U"},
      {"the user whose password changes", "/usr/local/bin/smbpasswd",
       [&] {
         // (the first case rewrote adsinfo with what its net printed)
         sandbox::WriteFile("/usr/velk/etc/private/adsinfo", "KDC_server=127.0.0.1\n");
         // The domain before the backslash is split off, so the tool gets the bare text with its
         // leading dash, and the search in the arguments below can find it whole.
         VELKWinsChangeUserPassword(("TEST\\" + dash).c_str(), "a", "b");
       },
       "-U"},
      {"the name whose LDAP servers are looked up", "/usr/local/bin/net",
       [&] {
         VLIBCErrSetEx(0, "", 0);
         // The lookup returns 0 even when it refuses, so only the error code tells this from a
         // lookup that found nothing.
         EXPECT_EQ(VELKWinsLookupLDAP(dash.c_str()), 0);
         EXPECT_EQ(VLIBCErrGet(), kRefused);
       },
       nullptr},
      {"the SID whose name is asked for", "/usr/local/bin/net",
       [&] {
         char name[64];
         EXPECT_EQ(VELKWinsDomainNameGetBySid(dash.c_str(), name, sizeof name), -1);
       },
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::FakeProgram tool(c.tool);
    tool.Install();
    const size_t before = tool.Runs().size();  // records of the path stay
    c.call();
    std::vector<sandbox::FakeProgram::Run> runs = tool.Runs();
    if (c.option == nullptr) {
      EXPECT_EQ(runs.size(), before);
      continue;
    }
    // Exactly one new run, so the last record is surely the one this call made.
    ASSERT_EQ(runs.size(), before + 1);
    const std::vector<std::string> &argv = runs.back().argv;
    // Looks for an argument equal to the whole text. The one before it must be the option, which
    // makes the tool take the text as that option's value.
    auto at = std::find(argv.begin(), argv.end(), dash);
    ASSERT_NE(at, argv.end());
    EXPECT_EQ(*(at - 1), c.option) << "the text is the value of " << c.option;
  }
}

// ---- a WINS server a DHCP lease offers -------------------------------------------------------------

TEST(Injection, AWinsServerFromALeaseThatWouldBreakSmbConfIsNotWritten) {
  std::string why;
  // The interface is made in a network namespace of the test's own. Where the system doesn't
  // permit that, the test is skipped, not failed.
  if (!testnet::EnterOwnNetwork(&why)) GTEST_SKIP() << why;
  if (!testnet::AddLink("lan0", &why) || !testnet::AddAddress("lan0", "192.0.2.10/24"))
    GTEST_SKIP() << "can't make lan0 " << why;
  // Marks the interface as configured by DHCP, to go with the lease file written for it in each
  // case.
  sandbox::WriteFile("/etc/sysconfig/network-scripts/ifcfg-lan0", "DEVICE=lan0\nBOOTPROTO=dhcp\n");
  struct Case {
    const char *what;
    std::string lease;    // the lease file's WINSSERVERS line
    const char *written;  // "wins server" after; nullptr: smb.conf as it was
  };
  // The backslash case holds a quoted value that ends in the backslash. In the NUL case the 28
  // bytes are 20 up to the end of the address, the NUL, 6 for the bracketed text and the line
  // break.
  const Case cases[] = {
      {"a trailing backslash", "WINSSERVERS=\"10.0.0.1\\\"\n", nullptr},
      // the lease's text ends at the NUL: nothing after it gets in
      {"a NUL after the first server", std::string("WINSSERVERS=10.0.0.1\0[evil]\n", 28),
       "10.0.0.1"},
      {"brackets", "WINSSERVERS=\"[evil]\"\n", "[evil]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::WriteFile(kSmbConf, kBaseConf);
    sandbox::WriteFile("/etc/velkinfo.conf", "wins=\"dhcp\"\n");
    sandbox::WriteFile("/etc/dhclient/ipv4/dhcpcd-lan0.info", c.lease);
    // The empty argument with wins="dhcp" makes the setter take the server from the lease, so text
    // from the network goes through the same check as text given by a caller.
    int rc = VELKWinsSet("");
    if (c.written == nullptr) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(sandbox::ReadFile(kSmbConf), kBaseConf);
      continue;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(OurGlobal()["wins server"], c.written);
  }
}

}  // namespace
