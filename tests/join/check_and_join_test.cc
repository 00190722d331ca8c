// The join command (net ads join against a settings file of its own, with
// and then without Kerberos) and the join settings written after it.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "join/join_steps.h"
#include "sandbox/sandbox.h"
#include "velksvc.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

using Argv = std::vector<std::string>;

// Runs VELKWinsCheckAndJoinDomain and WINIAdsJoinSetConf in a sandbox where a fake program stands
// at the path of net, then compares the return value with what the call left: the fake's recorded
// command lines and environment, smb.ads, the join log, syslog and the state file. A test prepares
// smb.conf and the fake's rules, fills a Record and passes its address. The call's second argument
// decides whether net runs at all, and the third asks for signing. Files, syslog and the fake's
// run records outlive a table row, so rows clear what they compare or count runs from a number
// taken before the call.
constexpr char kNet[] = "/usr/local/bin/net";
constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kSmbAds[] = "/usr/velk/etc/smb.ads";
constexpr char kJoinLog[] = "/usr/velk/etc/private/last_join_info";
constexpr char kState[] = "/var/log/winlock.state";
// What the fake saw of smb.ads while it ran.
constexpr char kSeen[] = "/tmp/smb.ads.seen";
// The mode gets a file of its own, so that the text in the other one can be compared byte for byte
// with the expected settings.
constexpr char kSeenMode[] = "/tmp/smb.ads.mode";
// Shell commands the fake executes during the join, since smb.ads is gone once the call returns
// and could not be looked at then. Both append, so a second run of net would double the text and
// the mode instead of hiding behind the first.
constexpr char kKeepSmbAds[] =
    "cat /usr/velk/etc/smb.ads >> /tmp/smb.ads.seen; "
    "stat -c %a /usr/velk/etc/smb.ads >> /tmp/smb.ads.mode";

// Holds a blank and a percent sign on purpose: a command line that is split at blanks, or a user
// and password joined by a percent sign, would come out visibly wrong.
constexpr char kPassword[] = "pa ss%w0rd-X9";

// N is deduced from the array, so the field's own size bounds the copy. A text that is too long
// fails the test and leaves the field as it was, but the assertion only returns from Put and the
// caller goes on. Being a void function, Put can hold the assertion, which a constructor such as
// Record's can't.
template <size_t N>
void Put(char (&field)[N], const std::string &text) {
  ASSERT_LT(text.size(), N);
  // One byte more than the text takes the terminator along: "CORP" copies five bytes. An empty
  // text therefore empties the field.
  std::memcpy(field, text.c_str(), text.size() + 1);
}

// The working record as the join hands it on: a bare user, upper-case names.
struct Record {
  // The braces zero the record, so the server, the unit and the DC list are empty until a test
  // fills them.
  VELKWinsJoinParam p{};
  Record() {
    p.joinType = 2;
    // These three are pointers to constants, not copies. The record owns none of them, and a test
    // may point them elsewhere or at null.
    p.szDomain = "CORP.EXAMPLE";
    p.szUser = "admin";
    p.szPassword = kPassword;
    Put(p.szRealm, "CORP.EXAMPLE");
    Put(p.szWorkgroup, "CORP");
  }
  // Without a copy constructor there is no implicit move either, so a named Record can't be handed
  // on by value; tests pass the address of p.
  Record(const Record &) = delete;
};

// Gives the state file a known starting point. Removing it first drops keys that an earlier case
// wrote under other function names; the "start" entry then lets a test tell a call that recorded
// nothing from one that recorded an error.
void FreshState() {
  sandbox::Remove(kState);
  VELKWinsJoinStateSet("VELKWinsJoinDomain", "start");
}

// The lookup's result is ignored: the buffer begins empty, so a lookup that writes nothing gives
// an empty string, which equals none of the expected states.
std::string StateOf(const char *key) {
  char value[256] = "";
  VLIBCFileGetKeyValue(kState, key, value, sizeof value, 0);
  return value;
}

// A fake's records outlive its rules: a test counts the runs from its start.
std::vector<Argv> ArgvsSince(const sandbox::FakeProgram &fake, size_t from) {
  // With two runs recorded before the call and five after it, a start of 2 gives the last three.
  // If nothing ran since, the result is empty.
  std::vector<Argv> out;
  auto runs = fake.Runs();
  for (size_t i = from; i < runs.size(); i++) out.push_back(runs[i].argv);
  return out;
}

// Turns the [global] section into a map, so that tests can compare by key whatever order the file
// has. The table goes in by address, and the pointer freed at the end is the one the call left in
// h.
std::map<std::string, std::string> Global() {
  VLIBCSzHash *h = VLIBCSzHashAlloc(16);
  std::map<std::string, std::string> out;
  // A section that can't be read gives an empty map, so the caller's comparisons fail on missing
  // keys instead of crashing.
  if (VELKSMBConfGlobalGet(&h) >= 0)
    for (int i = 0; i < VLIBCSzHashCount(h); i++)
      out[VLIBCSzHashKeyAt(h, i)] = VLIBCSzHashValueAt(h, i);
  VLIBCSzHashFree(h);
  return out;
}

// Looks for the whole password in the places a join writes to. It belongs after the call, when
// syslog and the files hold what the join left there.
void NoSecretAnywhere() {
  for (const auto &line : sandbox::Syslog())
    EXPECT_EQ(line.text.find(kPassword), std::string::npos) << line.text;
  for (const char *file : {kJoinLog, kSeen, kState, kSmbConf})
    EXPECT_EQ(sandbox::ReadFile(file).find(kPassword), std::string::npos) << file;
  // The password reaches net through this variable. If the calling process had set it for itself
  // and left it, programs started later would inherit it.
  EXPECT_EQ(std::getenv("PASSWD"), nullptr);
}

// The fake refuses the first run and accepts the second, so each row sees both command lines of
// one join: with "-k", then the same without it. The comparison is of whole argument lists, which
// fixes the order: server before unit, "-k" at the end.
TEST(CheckAndJoin, CommandLineKeepsItsOrderAndThePasswordTravelsInNetsEnvironment) {
  struct Case {
    const char *name;
    const char *server, *ou;
    Argv first;  // the second run is the same without "-k"
  };
  const Argv base = {kNet, "ads", "join", "-U", "admin", "-s", kSmbAds};
  // Works on a copy, so base stays the common beginning of the rows.
  auto with = [&](Argv tail) {
    Argv a = base;
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  const Case cases[] = {
      {"neither server nor unit", "", "", with({"-k"})},
      {"a server", "DC1.CORP.EXAMPLE", "", with({"-S", "DC1.CORP.EXAMPLE", "-k"})},
      {"a unit", "", "Servers/File Servers",
       with({"createcomputer=Servers/File Servers", "-k"})},
      {"server before unit, -k last", "DC1.CORP.EXAMPLE", "Servers",
       with({"-S", "DC1.CORP.EXAMPLE", "createcomputer=Servers", "-k"})},
  };
  // The call reads smb.conf before it starts net, and without a readable one it would end there
  // with no command line to compare.
  sandbox::WriteFile(kSmbConf, "[global]\n\tworkgroup = OLD\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::FakeProgram net(kNet);
    // Times(1) uses this rule up on the first run, so the second run falls to the rule below and
    // succeeds.
    net.On({"ads", "join"}).Prints("kerberos: no ticket\n").Exits(1).Times(1);
    net.On({"ads", "join"}).Prints("Joined 'FILER' to dns domain 'corp.example'\n");
    net.Install();
    size_t before = net.Runs().size();
    // Removed so that the log compared below holds this row's two outputs and nothing from the row
    // before.
    sandbox::Remove(kJoinLog);
    sandbox::ClearSyslog();
    Record r;
    Put(r.p.szServer, c.server);
    Put(r.p.szOU, c.ou);

    EXPECT_EQ(VELKWinsCheckAndJoinDomain(&r.p, 1, 0), 0);
    auto runs = net.Runs();
    // Must stop the test here: with fewer runs the two indexes below would read past the end of
    // the vector.
    ASSERT_EQ(runs.size(), before + 2);
    Argv second = c.first;
    // Drops the "-k", which works because the expected list of each row ends with it.
    second.pop_back();
    EXPECT_EQ(runs[before].argv, c.first);
    EXPECT_EQ(runs[before + 1].argv, second);
    for (size_t i = before; i < runs.size(); i++) {
      // Checked before at(), which would throw on a missing variable and hide which run lacked it.
      ASSERT_EQ(runs[i].env.count("PASSWD"), 1u);
      EXPECT_EQ(runs[i].env.at("PASSWD"), kPassword);
      // Searches for a piece from behind the percent sign, so a password cut in two there is found
      // as well.
      for (const std::string &arg : runs[i].argv)
        EXPECT_EQ(arg.find("w0rd"), std::string::npos) << arg;
    }
    // Each run's output, in the order of the runs.
    EXPECT_EQ(sandbox::ReadFile(kJoinLog),
              "kerberos: no ticket\nJoined 'FILER' to dns domain 'corp.example'\n");
    EXPECT_FALSE(sandbox::Exists(kSmbAds));
    NoSecretAnywhere();
  }
}

// The expected texts are compared whole, so they also fix the order of the lines. The rows show
// which lines depend on what: the signing line on the third argument, the clustering lines on
// smb.conf, "password server" on a DC list that isn't empty. "clustering = no" drops the netbios
// name although smb.conf has one, while "Yes" and "YES" both come out as "yes". An empty workgroup
// still gets its line.
TEST(CheckAndJoin, SmbAdsCarriesTheDomainsSettingsAndIsGoneAfterwards) {
  struct Case {
    const char *name;
    const char *smb_conf;
    int signing;
    const char *workgroup, *dc_list;
    const char *expected;
  };
  const Case cases[] = {
      {"workgroup, realm and controllers", "[global]\n\tclustering = no\n\tnetbios name = FILER\n",
       0, "CORP", "10.0.0.1,dc2:389,*",
       "[global]\nsecurity=ads\nworkgroup=CORP\nrealm=CORP.EXAMPLE\n"
       "password server=10.0.0.1,dc2:389,*\n"},
      {"signing, no controllers", "[global]\n\tworkgroup = OLD\n", 1, "CORP", "",
       "[global]\nsecurity=ads\nworkgroup=CORP\nclient ldap sasl wrapping=sign\n"
       "realm=CORP.EXAMPLE\n"},
      {"a cluster's name before the realm",
       "[global]\n\tclustering = Yes\n\tnetbios name = FILERCLUSTER\n", 1, "CORP", "10.0.0.1",
       "[global]\nsecurity=ads\nworkgroup=CORP\nclient ldap sasl wrapping=sign\n"
       "clustering=yes\nnetbios name=FILERCLUSTER\nrealm=CORP.EXAMPLE\n"
       "password server=10.0.0.1\n"},
      {"a cluster without a name of its own", "[global]\n\tclustering = YES\n", 0, "CORP", "",
       "[global]\nsecurity=ads\nworkgroup=CORP\nclustering=yes\nrealm=CORP.EXAMPLE\n"},
      {"an empty workgroup", "[global]\n", 0, "", "",
       "[global]\nsecurity=ads\nworkgroup=\nrealm=CORP.EXAMPLE\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::WriteFile(kSmbConf, c.smb_conf);
    sandbox::FakeProgram net(kNet);
    // The rule sets no failing exit code, so the first run is accepted and there is no second.
    net.On({"ads", "join"}).Runs(kKeepSmbAds);
    net.Install();
    sandbox::Remove(kSeen);
    sandbox::Remove(kSeenMode);
    sandbox::ClearSyslog();
    Record r;
    Put(r.p.szWorkgroup, c.workgroup);
    Put(r.p.szDCList, c.dc_list);

    EXPECT_EQ(VELKWinsCheckAndJoinDomain(&r.p, 1, c.signing), 0);
    EXPECT_EQ(sandbox::ReadFile(kSeen), c.expected);
    // A single line also proves a single run, as another one would have appended its own.
    EXPECT_EQ(sandbox::ReadFile(kSeenMode), "600\n");
    EXPECT_FALSE(sandbox::Exists(kSmbAds));
    // The success is logged at error level too, so these lines say nothing about a failure.
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain_check_and_join:"));
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "joined domain"));
    // Compared for equality, so a message about signing fails the rows that didn't ask for it.
    EXPECT_EQ(sandbox::LoggedAny("joined domain with signing"), c.signing == 1);
  }
}

// Three ways to end without a join: net exits with 1 twice, there is no program to start, or the
// log can't be opened. In the last case net still runs twice, so a missing log doesn't keep the
// join from being tried.
TEST(CheckAndJoin, FailsWhenNeitherRunSucceeds) {
  struct Case {
    const char *name;
    bool net_installed;
    bool log_unwritable;
    size_t runs;
  };
  const Case cases[] = {
      {"net refuses both", true, false, 2},
      {"net can't be started", false, false, 0},
      {"the join log can't be opened", true, true, 2},
  };
  sandbox::WriteFile(kSmbConf, "[global]\n\tworkgroup = OLD\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::FakeProgram net(kNet);
    net.On({"ads", "join"}).Prints("Failed to join domain\n").Exits(1);
    net.Otherwise().Exits(0);  // any other command line would pass
    if (c.net_installed)
      net.Install();
    else
      sandbox::Remove(kNet);
    const size_t before = net.Runs().size();
    sandbox::Remove(kJoinLog);
    // A directory at the log's path makes opening it as a file for writing fail.
    if (c.log_unwritable) sandbox::MakeDirs(kJoinLog);
    FreshState();
    Record r;

    EXPECT_EQ(VELKWinsCheckAndJoinDomain(&r.p, 1, 0), -1);
    // The runs column is compared only here, so its 0 in the row without a program is never looked
    // at.
    if (c.net_installed) {
      EXPECT_EQ(net.Runs().size() - before, c.runs);
    }
    EXPECT_EQ(StateOf("VELKWinsCheckAndJoinDomain"), "join domain fail");
    EXPECT_EQ(StateOf("winstate_error"), "join domain fail");
    EXPECT_FALSE(sandbox::Exists(kSmbAds));
    if (c.log_unwritable) {
      // The same code that the next test expects when smb.ads can't be created: the failed open is
      // still the last error when the call returns.
      EXPECT_EQ(VLIBCErrGet(), 0x0900);
      // Takes the directory away again, so that later joins can write their log at this path.
      rmdir(kJoinLog);
    }
  }
}

// The first three rows hold values that would not stay on their own line: written as it is, the
// first workgroup would add "security=share" below "security=ads", and a backslash at the end of a
// line continues it in smb.conf syntax. The last two rows give valid values but no place for the
// file. In none of them may net run.
TEST(CheckAndJoin, RefusesSettingsThatSmbAdsCantHoldAndRunsNothing) {
  constexpr char kDir[] = "/usr/velk/etc";
  const std::string aside = std::string(kDir) + ".aside";
  // What lies where smb.ads should go: nothing, a directory that a file can't be renamed over, or
  // a plain file in place of the parent directory, below which nothing can be created.
  enum class Place { kFree, kTakenByADirectory, kNoDirectoryForIt };
  struct Case {
    const char *name;
    const char *workgroup, *realm, *dc_list;
    Place place;
    const char *logged, *not_logged;
    int err;
  };
  const Case cases[] = {
      {"a workgroup with a line of its own", "CORP\nsecurity=share", "CORP.EXAMPLE", "",
       Place::kFree, "write smb.ads fail", "can't open smb.ads", 0x0D00},
      {"a realm with a carriage return", "CORP", "CORP.EXAMPLE\r", "", Place::kFree,
       "write smb.ads fail", "can't open smb.ads", 0x0D00},
      {"controllers running on into the next line", "CORP", "CORP.EXAMPLE", "10.0.0.1\\",
       Place::kFree, "write smb.ads fail", "can't open smb.ads", 0x0D00},
      {"smb.ads can't be renamed into place", "CORP", "CORP.EXAMPLE", "",
       Place::kTakenByADirectory, "write smb.ads fail", "can't open smb.ads", 0x0B00},
      {"smb.ads can't be created", "CORP", "CORP.EXAMPLE", "", Place::kNoDirectoryForIt,
       "can't open smb.ads", "write smb.ads fail", 0x0900},
  };
  sandbox::WriteFile(kSmbConf, "[global]\n\tworkgroup = OLD\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::FakeProgram net(kNet);
    net.Install();
    const size_t before = net.Runs().size();
    if (c.place == Place::kTakenByADirectory) {
      sandbox::MakeDirs(kSmbAds);
    } else if (c.place == Place::kNoDirectoryForIt) {
      // Makes sure there is a directory to move. The rename keeps its content intact under the
      // other name until the row is over.
      sandbox::MakeDirs(kDir);
      ASSERT_EQ(rename(kDir, aside.c_str()), 0);
      sandbox::WriteFile(kDir, "");
    }
    FreshState();
    sandbox::ClearSyslog();
    // Clears the last error, so the code compared below comes from this call and not from an
    // earlier row.
    VLIBCErrSetEx(0, "test", 0);
    Record r;
    Put(r.p.szWorkgroup, c.workgroup);
    Put(r.p.szRealm, c.realm);
    Put(r.p.szDCList, c.dc_list);

    EXPECT_EQ(VELKWinsCheckAndJoinDomain(&r.p, 1, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), c.err);
    EXPECT_EQ(net.Runs().size(), before);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, c.logged));
    // The absence of the other message tells a failed write from a failed open.
    EXPECT_FALSE(sandbox::LoggedAny(c.not_logged));
    EXPECT_EQ(StateOf("VELKWinsCheckAndJoinDomain"), "Error System.");
    // The checks above don't stop the test, so this clean-up is reached after a failed one too.
    // Without it the following rows and tests would have no usable directory for smb.ads.
    if (c.place == Place::kTakenByADirectory) {
      rmdir(kSmbAds);
    } else if (c.place == Place::kNoDirectoryForIt) {
      sandbox::Remove(kDir);
      ASSERT_EQ(rename(aside.c_str(), kDir), 0);
    }
    EXPECT_FALSE(sandbox::Exists(kSmbAds));
  }
}

// With 0 as the second argument the call succeeds without net, without a log and without a new
// state entry. It still removes a left-over smb.ads, and it logs the signing message because the
// third argument is 1, although nothing was joined.
TEST(CheckAndJoin, JoinZeroOnlyReadsSmbConf) {
  sandbox::WriteFile(kSmbConf, "[global]\n\tclustering = yes\n\tnetbios name = FILERCLUSTER\n");
  sandbox::WriteFile(kSmbAds, "left by a crash\n");
  sandbox::FakeProgram net(kNet);
  net.Install();
  const size_t before = net.Runs().size();
  FreshState();
  Record r;
  EXPECT_EQ(VELKWinsCheckAndJoinDomain(&r.p, 0, 1), 0);
  EXPECT_EQ(net.Runs().size(), before);
  EXPECT_FALSE(sandbox::Exists(kSmbAds));
  EXPECT_FALSE(sandbox::Exists(kJoinLog));
  EXPECT_EQ(StateOf("winstate_error"), "start");
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "joined domain with signing"));
}

// The left-over smb.ads goes on this path as well. The failure is told by the return value and
// syslog alone: the state keeps the "start" that FreshState wrote.
TEST(CheckAndJoin, AnUnreadableSmbConfEndsTheCallBeforeAnythingRuns) {
  sandbox::Remove(kSmbConf);
  sandbox::WriteFile(kSmbAds, "left by a crash\n");
  sandbox::FakeProgram net(kNet);
  net.Install();
  const size_t before = net.Runs().size();
  FreshState();
  Record r;
  EXPECT_EQ(VELKWinsCheckAndJoinDomain(&r.p, 1, 0), -1);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Failed to get clustering from smb.conf"));
  EXPECT_EQ(net.Runs().size(), before);
  EXPECT_FALSE(sandbox::Exists(kSmbAds));
  EXPECT_EQ(StateOf("winstate_error"), "start");
}

// Each row spoils one thing in an otherwise valid request. The condition column is matched as text
// against the log, so rewording a check in the library fails its row even if the new wording means
// the same.
TEST(CheckAndJoin, RefusesAMissingRecordOrPasswordAndAUserNetWouldSplit) {
  struct Case {
    const char *name;
    bool no_record;
    const char *user, *password;
    const char *condition;
  };
  const Case cases[] = {
      {"no record", true, "admin", kPassword, "(((void *)0) != pParam)"},
      {"no user", false, nullptr, kPassword, "(((void *)0) != pParam->szUser)"},
      {"no password", false, "admin", nullptr, "(NULL != pParam->szPassword)"},
      // net would take what follows the "%" as the password, on its command line
      {"a user holding a percent sign", false, "admin%Canary", kPassword,
       "(NULL == strchr(pParam->szUser, '%'))"},
  };
  sandbox::WriteFile(kSmbConf, "[global]\n\tworkgroup = OLD\n");
  sandbox::FakeProgram net(kNet);
  net.Install();
  const size_t before = net.Runs().size();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so a message from the row before can't satisfy this one.
    sandbox::ClearSyslog();
    Record r;
    r.p.szUser = c.user;
    r.p.szPassword = c.password;
    EXPECT_EQ(VELKWinsCheckAndJoinDomain(c.no_record ? nullptr : &r.p, 1, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, std::string("Invaild Argument ") + c.condition));
  }
  EXPECT_EQ(net.Runs().size(), before);
}

// ---- the join followed by the smb.conf settings ---------------------------------

const char kOldSmbConf[] =
    "[global]\n\tworkgroup = OLD\n\tsecurity = user\n\tserver string = Filer\n"
    "\n[data]\n\tpath = /volume1/data\n";

// A first run that is accepted ends the joining, so exactly one command line is expected. The
// signing request must reach both smb.ads and smb.conf. The settings are merged into the old
// section: "OLD" becomes "CORP" and "user" becomes "ads", while the server string stays.
TEST(AdsJoinSetConf, WritesTheJoinSettingsOnceTheDomainAcceptedTheAppliance) {
  sandbox::WriteFile(kSmbConf, kOldSmbConf);
  sandbox::FakeProgram net(kNet);
  net.On({"ads", "join"}).Runs(kKeepSmbAds);
  net.Install();
  const size_t before = net.Runs().size();
  sandbox::Remove(kSeen);
  Record r;
  Put(r.p.szDCList, "10.0.0.1");

  EXPECT_EQ(WINIAdsJoinSetConf(&r.p, 1), 0);
  EXPECT_EQ(ArgvsSince(net, before), (std::vector<Argv>{
                              {kNet, "ads", "join", "-U", "admin", "-s", kSmbAds, "-k"}}));
  EXPECT_NE(sandbox::ReadFile(kSeen).find("client ldap sasl wrapping=sign\n"),
            std::string::npos);
  // Indexing a missing key gives an empty string, so a setting that wasn't written shows up as a
  // plain mismatch.
  auto g = Global();
  EXPECT_EQ(g["security"], "ads");
  EXPECT_EQ(g["realm"], "CORP.EXAMPLE");
  EXPECT_EQ(g["workgroup"], "CORP");
  EXPECT_EQ(g["client ldap sasl wrapping"], "sign");
  EXPECT_EQ(g["password server"], "10.0.0.1");
  EXPECT_EQ(g["server string"], "Filer");
}

// Both runs fail, so the settings step is never reached and smb.conf stays byte for byte the same.
// The state entry comes from the inner call.
TEST(AdsJoinSetConf, AFailedJoinLeavesSmbConfAlone) {
  sandbox::WriteFile(kSmbConf, kOldSmbConf);
  sandbox::FakeProgram net(kNet);
  net.On({"ads", "join"}).Exits(1);
  net.Install();
  const size_t before = net.Runs().size();
  FreshState();
  Record r;
  EXPECT_EQ(WINIAdsJoinSetConf(&r.p, 0), -1);
  EXPECT_EQ(net.Runs().size(), before + 2);
  EXPECT_EQ(sandbox::ReadFile(kSmbConf), kOldSmbConf);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain_join1:"));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " check and join failed (-1) (0)"));
  EXPECT_EQ(StateOf("winstate_error"), "join domain fail");
}

// The reverse order of events: net accepted the join and only the settings fail. The call returns
// -1 all the same, and the state names WINIAdsJoinSetConf, which tells this case from a refused
// join.
TEST(AdsJoinSetConf, SettingsThatCantBeWrittenAfterTheJoinAreReported) {
  sandbox::WriteFile(kSmbConf, kOldSmbConf);
  // No workgroup given and none found: smb.conf would name no domain.
  sandbox::Remove("/usr/velk/etc/private/workgroup");
  // With no rule set, a run counts as accepted, hence the single run below.
  sandbox::FakeProgram net(kNet);
  net.Install();
  const size_t before = net.Runs().size();
  FreshState();
  Record r;
  Put(r.p.szWorkgroup, "");
  EXPECT_EQ(WINIAdsJoinSetConf(&r.p, 1), -1);
  EXPECT_EQ(net.Runs().size(), before + 1);
  EXPECT_EQ(sandbox::ReadFile(kSmbConf), kOldSmbConf);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " modify configuration failed (1)"));
  EXPECT_EQ(StateOf("WINIAdsJoinSetConf"), "Error System.");
  EXPECT_EQ(StateOf("winstate_func"), "WINIAdsJoinSetConf");
}

}  // namespace
