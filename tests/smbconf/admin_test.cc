// "admin users" of smb.conf [global]: the domain's default admin groups,
// granted once per domain ("prev domain" in smbinfo.conf), and a list the
// caller gives.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

// The tests fill these paths before a call and read them back after it, so they must be the very
// paths the library opens.
constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kSmbInfo[] = "/etc/samba/smbinfo.conf";
constexpr char kVelkInfo[] = "/etc/velkinfo.conf";
constexpr char kDomainInfo[] = "/usr/velk/etc/private/domain_info";
constexpr char kWinbindPid[] = "/run/velk/units/pkg-velksamba-winbindd.pid";
constexpr char kCurrentAdmins[] = "/tmp/current.admins";
constexpr char kWbinfo[] = "/usr/local/bin/wbinfo";
constexpr char kDomainSid[] = "S-1-5-21-11-22-33";

const std::string kDomainAdmins = "CORP\\Domain Admins";
const std::string kEnterpriseAdmins = "CORP\\Enterprise Admins";
// What "admin users" holds when both groups resolve: '@' before each name, Domain Admins first,
// and a comma with no blank between them. It is built from the two strings above, so it must stay
// below them: globals of one source file are initialized in the order of their definition.
const std::string kBothGroups = "@" + kDomainAdmins + ",@" + kEnterpriseAdmins;

// smb.conf with "admin users" as the last key of [global], where a writer
// adds a new key.
std::string SmbConf(const std::string &admin_users_line) {
  // The argument brings its own tab and line feed. An empty string gives the same file without the
  // setting, which is how the tests write down a removed key. A blank line separates [global] from
  // [public], so a key that is added has to land before that blank line for a comparison to hold.
  return "# appliance settings\n"
         "[global]\n"
         "\tworkgroup = CORP\n"
         "\tsecurity = user\n"
         "\tserver string = NAS\n" +
         admin_users_line +
         "\n"
         "[public]\n"
         "\tpath = /volume1/public\n";
}

// Joined to CORP, winbind running, the domain SID recorded, wbinfo naming
// the groups whose relative ids are given.
struct MemberOfCorp {
  // Open to the tests, which add rules to it or count its runs.
  sandbox::FakeProgram wbinfo{kWbinfo};

  explicit MemberOfCorp(bool domain_admins = true, bool enterprise_admins = true) {
    sandbox::WriteFile(kVelkInfo, "domainjoined=\"yes\"\n");
    // The pid is that of the test itself, so it belongs to a live process for as long as the test
    // runs.
    sandbox::WriteFile(kWinbindPid, std::to_string(getpid()) + "\n");
    sandbox::WriteFile(kDomainInfo, std::string("ads:domain_sid=") + kDomainSid + "\n");
    // The full SID is the domain's with the relative id appended, here S-1-5-21-11-22-33-512. The
    // " 2" after the name belongs to the output line and does not appear in the expected smb.conf
    // value.
    if (domain_admins)
      wbinfo.OnExactly({"-s", std::string(kDomainSid) + "-512"}).Prints(kDomainAdmins + " 2\n");
    if (enterprise_admins)
      wbinfo.OnExactly({"-s", std::string(kDomainSid) + "-519"})
          .Prints(kEnterpriseAdmins + " 2\n");
    // A group left out above has no rule of its own, so the query for it ends here with exit code
    // 1. That is how a domain without the group is played.
    wbinfo.Otherwise().Exits(1);
    // A test that adds rules to the program after this calls Install() again.
    wbinfo.Install();
  }
};

// A replacement of the file fails while it is a mount point (a rename onto
// one is refused). Undone at the scope's end; nothing with a null path.
class Pin {
 public:
  // The pointer is kept, not the text, so the string must outlive the object. The tests pass a
  // constant or null.
  explicit Pin(const char *path) : path_(path) {
    // Binding the file onto itself makes it a mount point and leaves its content readable, so a
    // test can still compare it while replacement is blocked. With a null path no mount is tried
    // and ok() is false.
    ok_ = path_ && mount(path_, path_, nullptr, MS_BIND, nullptr) == 0;
  }
  ~Pin() {
    // The lazy unmount also succeeds while something still has the file open. It runs only after a
    // successful mount, so nothing mounted by others is detached.
    if (ok_) umount2(path_, MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  const char *path_;
  bool ok_;
};

// The names in /etc/samba that are not the two files we expect there.
std::vector<std::string> StrayFilesInEtcSamba() {
  // The result stays empty both when the directory can't be opened and when it holds no such name.
  std::vector<std::string> stray;
  DIR *d = opendir("/etc/samba");
  if (d == nullptr) return stray;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    // rfind with position 0 can match at the start alone, so this is a prefix test. The dot is
    // part of the prefix: "smb.conf.x" is reported, "smb.conf" itself and unrelated names are not.
    if (name.rfind("smb.conf.", 0) == 0 || name.rfind("smbinfo.conf.", 0) == 0)
      stray.push_back(name);
  }
  closedir(d);
  return stray;
}

// ---- the domain's default groups -------------------------------------------------------

TEST(AddAdminGroup, FirstRunForADomainGrantsItsTwoAdminGroupsAndRecordsIt) {
  // smbinfo.conf starts without "prev domain" here, so CORP counts as a domain not yet handled,
  // and the old value of "admin users" gives way to the two groups.
  MemberOfCorp corp;
  sandbox::WriteFile(kSmbConf, SmbConf("\tadmin users = olduser\n"));
  // The comment line and [other] are there to show that they do not survive the rewrite. The mode
  // 0600 is set so that the check further down can tell whether the new file takes it over.
  sandbox::WriteFile(kSmbInfo,
                     "# kept by the appliance\n"
                     "[global]\n"
                     "\tenable trusted domains = yes\n"
                     "[other]\n"
                     "\tkey = value\n",
                     0600);
  sandbox::WriteFile(kCurrentAdmins, "olduser\n");

  EXPECT_EQ(VELKWinsDomainAddAdminGroup(), 0);
  // Comparing the whole file also shows that the value was replaced in its place and that the
  // other keys and [public] stayed as they were.
  EXPECT_EQ(sandbox::ReadFile(kSmbConf), SmbConf("\tadmin users = " + kBothGroups + "\n"));
  // [global] alone, in its own line format.
  EXPECT_EQ(sandbox::ReadFile(kSmbInfo),
            "[global]\n"
            "    enable trusted domains=yes\n"
            "    prev domain=CORP\n");
  struct stat st;
  ASSERT_EQ(stat(kSmbInfo, &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions with the set-id and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A successful run removes the list. The failing runs in the tests below expect it to stay.
  EXPECT_FALSE(sandbox::Exists(kCurrentAdmins));
  EXPECT_TRUE(StrayFilesInEtcSamba().empty());
}

TEST(AddAdminGroup, LaterRunsForTheSameDomainKeepTheAdministratorsChoice) {
  MemberOfCorp corp;
  sandbox::WriteFile(kSmbConf, SmbConf("\tadmin users = olduser\n"));
  // With no smbinfo.conf at all, the first run has to create it with the one section and key.
  sandbox::Remove(kSmbInfo);
  ASSERT_EQ(VELKWinsDomainAddAdminGroup(), 0);
  EXPECT_EQ(sandbox::ReadFile(kSmbInfo), "[global]\n    prev domain=CORP\n");
  // The count after the first run is the baseline: if it is unchanged at the end, the later runs
  // settled the matter from the recorded domain without asking wbinfo again.
  size_t runs = corp.wbinfo.Runs().size();

  // The administrator changes it, and the next run leaves that alone, also
  // once the appliance has left the domain.
  const std::string chosen = SmbConf("\tadmin users = @CORP\\Storage Admins,bob\n");
  // The second pass is not joined and still expects 0, because "prev domain" equals the workgroup.
  // RefusalsWriteNothing has the same unjoined state with OLD recorded and expects -1, so the
  // recorded domain decides before the join state matters.
  for (const char *info : {"domainjoined=\"yes\"\n", "domainjoined=\"no\"\n"}) {
    SCOPED_TRACE(info);
    sandbox::WriteFile(kVelkInfo, info);
    sandbox::WriteFile(kSmbConf, chosen);
    // Written anew in each pass, since the run before has removed it. An empty list must go as
    // well.
    sandbox::WriteFile(kCurrentAdmins, "");
    EXPECT_EQ(VELKWinsDomainAddAdminGroup(), 0);
    EXPECT_EQ(sandbox::ReadFile(kSmbConf), chosen);
    EXPECT_EQ(sandbox::ReadFile(kSmbInfo), "[global]\n    prev domain=CORP\n");
    EXPECT_FALSE(sandbox::Exists(kCurrentAdmins));
  }
  EXPECT_EQ(corp.wbinfo.Runs().size(), runs);
}

TEST(AddAdminGroup, ANewDomainGetsItsGroupsOrNoneWhateverWasThere) {
  // The three flags choose what the lookup can find. The expected value is the text after "admin
  // users = ", without tab or line feed.
  struct Case {
    const char *what;
    bool domain_sid, domain_admins, enterprise_admins;
    const char *expected;  // nullptr: "admin users" removed
  };
  // The table keeps pointers into these strings, so they have to live as long as the table does.
  const std::string da = "@" + kDomainAdmins, ea = "@" + kEnterpriseAdmins;
  const Case cases[] = {
      {"both groups", true, true, true, kBothGroups.c_str()},
      {"only Domain Admins", true, true, false, da.c_str()},
      {"only Enterprise Admins, without a leading comma", true, false, true, ea.c_str()},
      {"neither group", true, false, false, nullptr},
      {"no domain SID", false, true, true, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MemberOfCorp corp(c.domain_admins, c.enterprise_admins);
    // domain_info still holds the SID and both wbinfo rules are in place, so the empty result
    // comes from winbind's missing pid file alone. The next pass writes the pid file again in the
    // constructor.
    if (!c.domain_sid) sandbox::Remove(kWinbindPid);  // and so no SID to be had
    sandbox::WriteFile(kSmbConf, SmbConf("\tadmin users = @OLD\\Domain Admins\n"));
    // OLD differs from the workgroup CORP, which makes every row a change of domain. The admin
    // groups of the old domain must not outlive it, even when nothing takes their place.
    sandbox::WriteFile(kSmbInfo, "[global]\n    prev domain=OLD\n");
    sandbox::ClearSyslog();

    EXPECT_EQ(VELKWinsDomainAddAdminGroup(), 0);
    EXPECT_EQ(sandbox::ReadFile(kSmbConf),
              SmbConf(c.expected ? std::string("\tadmin users = ") + c.expected + "\n" : ""));
    // CORP is recorded also when no group was found. A later run then treats the domain as done
    // and does not look for the groups again.
    EXPECT_EQ(sandbox::ReadFile(kSmbInfo), "[global]\n    prev domain=CORP\n");
    // The log checks compare with this flag instead of asserting true, so they also fail when the
    // messages appear in a row that did find a group.
    bool fallback = c.expected == nullptr;
    EXPECT_EQ(sandbox::Logged(LOG_ERR, "domain_add_admin_group:"), fallback);
    EXPECT_EQ(sandbox::Logged(LOG_ERR, "Setting admin users fail!"), fallback);
    EXPECT_EQ(sandbox::Logged(LOG_ERR, "GetDefaultDomainAdminGroup fail, remove old admin users "
                                       "and do not force add"),
              fallback);
    EXPECT_EQ(sandbox::Logged(LOG_DEBUG, "Fail to get domain sid"), !c.domain_sid);
    // Without a domain SID there is no group SID to look up, so the lookup messages are checked
    // only in the rows that have one.
    if (c.domain_sid) {
      EXPECT_EQ(sandbox::Logged(LOG_DEBUG, std::string("VELKWinsDomainNameGetBySid(") +
                                               kDomainSid + "-512) fail"),
                !c.domain_admins);
      EXPECT_EQ(sandbox::Logged(LOG_DEBUG, std::string("VELKWinsDomainNameGetBySid(") +
                                               kDomainSid + "-519) fail"),
                !c.enterprise_admins);
    }
  }
}

TEST(AddAdminGroup, AnEntryIsCutTo514Characters) {
  // Both default rules are left out so that the long names can take their place. They are added
  // after the constructor has run, hence the second Install().
  MemberOfCorp corp(false, false);
  const std::string long_name = "CORP\\" + std::string(600, 'g');
  corp.wbinfo.OnExactly({"-s", std::string(kDomainSid) + "-512"}).Prints(long_name + " 2\n");
  corp.wbinfo.OnExactly({"-s", std::string(kDomainSid) + "-519"}).Prints(long_name + " 2\n");
  corp.wbinfo.Install();
  sandbox::WriteFile(kSmbConf, SmbConf(""));
  EXPECT_EQ(VELKWinsDomainAddAdminGroup(), 0);
  // The name is cut to 514 bytes on the way, each entry to 514 characters.
  std::string first = ("@" + long_name).substr(0, 514);
  // The whole name has 605 characters. The first entry keeps '@', "CORP\" and 508 of the letters;
  // the second spends one more character on its comma and keeps 507. Each comes to 514, and the
  // value to 1028. The prefix counts towards the limit, so it costs letters at the end of the
  // name.
  std::string second = (",@" + long_name).substr(0, 514);
  EXPECT_EQ(sandbox::ReadFile(kSmbConf), SmbConf("\tadmin users = " + first + second + "\n"));
}

TEST(AddAdminGroup, RefusalsWriteNothing) {
  struct Case {
    const char *what;
    std::string smb_conf;
    bool joined;
    std::string domain_admins_line;  // what wbinfo prints for 512
    const char *logged;
    int code;  // 0: not looked at
  };
  const Case cases[] = {
      {"not joined", SmbConf(""), false, kDomainAdmins + " 2\n", "Not Joined[", 0},
      {"no workgroup", "[global]\n\tsecurity = user\n", true, kDomainAdmins + " 2\n",
       "VLIBCSzHashGetValue(workgroup) fail[", 0},
      {"no [global]", "[public]\n\tpath = /x\n", true, kDomainAdmins + " 2\n",
       "VELKSMBConfGlobalGet fail [", 0},
      {"a group name ending in a backslash", SmbConf(""), true, "CORP\\ 2\n",
       "Refused admin users value", 0x0D00},
      {"a group name with a blank after its last backslash", SmbConf(""), true, "CORP\\  2\n",
       "Refused admin users value", 0x0D00},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Enterprise Admins stays out in each row, so the 512 name is the last thing in the value.
    // With a second group after it the backslash would be an inner one.
    MemberOfCorp corp(false, false);
    corp.wbinfo.OnExactly({"-s", std::string(kDomainSid) + "-512"}).Prints(c.domain_admins_line);
    corp.wbinfo.Install();
    if (!c.joined) sandbox::WriteFile(kVelkInfo, "domainjoined=\"no\"\n");
    sandbox::WriteFile(kSmbConf, c.smb_conf);
    // OLD makes the run go on past the check for an unchanged domain. Together with the list below
    // it also serves as a mark that must still be there afterwards.
    sandbox::WriteFile(kSmbInfo, "[global]\n    prev domain=OLD\n");
    sandbox::WriteFile(kCurrentAdmins, "x\n");
    sandbox::ClearSyslog();
    EXPECT_EQ(VELKWinsDomainAddAdminGroup(), -1);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, c.logged));
    // The rows with code 0 are checked by their log line and return value alone.
    if (c.code != 0) {
      EXPECT_EQ(VLIBCErrGet(), c.code);
    }
    EXPECT_EQ(sandbox::ReadFile(kSmbConf), c.smb_conf);
    EXPECT_EQ(sandbox::ReadFile(kSmbInfo), "[global]\n    prev domain=OLD\n");
    EXPECT_TRUE(sandbox::Exists(kCurrentAdmins));
  }
}

TEST(AddAdminGroup, GlobalThatCannotBeWrittenBackLeavesTheDomainUnrecorded) {
  MemberOfCorp corp;
  const std::string smb_conf = "[global]\n\tworkgroup = CORP\n";
  sandbox::WriteFile(kSmbConf, smb_conf);
  sandbox::WriteFile(kSmbInfo, "[global]\n    prev domain=OLD\n");
  // Set after both files are written and held to the end of the test, so the call can read
  // smb.conf but not replace it.
  Pin pin(kSmbConf);
  ASSERT_TRUE(pin.ok());
  EXPECT_EQ(VELKWinsDomainAddAdminGroup(), -1);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Fail to VELKSMBConfGlobalSet for adding 'admin users'["));
  EXPECT_EQ(sandbox::ReadFile(kSmbConf), smb_conf);
  // smb.conf is written first and the domain recorded second. With OLD still on record, the next
  // call sees a new domain again and makes another attempt.
  EXPECT_EQ(sandbox::ReadFile(kSmbInfo), "[global]\n    prev domain=OLD\n");
}

TEST(AddAdminGroup, ADomainThatCannotBeRecordedFailsAfterGlobalWasWritten) {
  struct Case {
    const char *what;
    bool smbinfo_is_a_directory;
    const char *logged;
  };
  const Case cases[] = {
      {"the rename onto smbinfo.conf fails", true, "cannot rename /etc/samba/smbinfo.conf."},
      // (its last line, without a line feed: the backslash is the value's own)
      {"smbinfo.conf holds a value no writer puts back", false, "cannot store smbinfo.conf"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MemberOfCorp corp;
    sandbox::WriteFile(kSmbConf, SmbConf(""));
    // The text ends right after the backslash. Put back with a line feed behind it, the line would
    // run on into the next one.
    const std::string smbinfo = "[global]\n    share root=C:\\";
    // These steps clear whichever form the previous pass left: first the file inside, because
    // rmdir takes only an empty directory, then the directory, then a plain file of that name.
    sandbox::Remove(kSmbInfo + std::string("/x"));
    rmdir(kSmbInfo);
    sandbox::Remove(kSmbInfo);
    // Creating a file below the path turns smbinfo.conf into a directory, and a plain file can't
    // be renamed onto a directory.
    if (c.smbinfo_is_a_directory)
      sandbox::WriteFile(kSmbInfo + std::string("/x"), "");
    else
      sandbox::WriteFile(kSmbInfo, smbinfo);
    sandbox::WriteFile(kCurrentAdmins, "x\n");
    sandbox::ClearSyslog();

    EXPECT_EQ(VELKWinsDomainAddAdminGroup(), -1);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, c.logged));
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Failed to SetPrevDomain(CORP)"));
    // The groups are already in smb.conf when recording fails, and they stay there. The call
    // reports -1 and keeps the list in /tmp.
    EXPECT_EQ(sandbox::ReadFile(kSmbConf), SmbConf("\tadmin users = " + kBothGroups + "\n"));
    if (!c.smbinfo_is_a_directory) {
      EXPECT_EQ(sandbox::ReadFile(kSmbInfo), smbinfo);
    }
    EXPECT_TRUE(sandbox::Exists(kCurrentAdmins));
    EXPECT_TRUE(StrayFilesInEtcSamba().empty());
  }
}

TEST(AddAdminGroup, ALinkAtCurrentAdminsIsRemovedNotFollowed) {
  MemberOfCorp corp;
  sandbox::WriteFile(kSmbConf, SmbConf(""));
  sandbox::WriteFile("/tmp/precious", "keep me\n");
  // symlink fails if the name is taken, so the list must not exist before this line.
  ASSERT_EQ(symlink("/tmp/precious", kCurrentAdmins), 0);
  EXPECT_EQ(VELKWinsDomainAddAdminGroup(), 0);
  EXPECT_FALSE(sandbox::Exists(kCurrentAdmins));
  // The target's unchanged text shows that the link itself was removed and that nothing was
  // written or truncated through it.
  EXPECT_EQ(sandbox::ReadFile("/tmp/precious"), "keep me\n");
}

// ---- the caller's list ---------------------------------------------------------------------

// A list as the platform lays it out, null items included (Push refuses them).
struct List {
  // Holds the pointer array that the list below refers to. The strings are not copied, so they
  // must outlive the List, and a List must not be copied, because the copy's ppszItem would still
  // point into the first one's array.
  std::vector<const char *> items;
  VLIBCSzList list{};
  explicit List(std::vector<const char *> v) : items(std::move(v)) {
    list.nItem = list.nCapacity = static_cast<int>(items.size());
    // The cast only fits the struct's field type; get() hands the list out as const.
    list.ppszItem = const_cast<char **>(items.data());
  }
  const VLIBCSzList *get() const { return &list; }
};

TEST(SetAdminList, GroupsThenUsersJoinedByCommasWithNamesUnchanged) {
  struct Case {
    const char *what;
    std::vector<const char *> groups, users;
    std::string expected;  // "": "admin users" removed
  };
  // A group gets '@' in front whatever its name looks like, so "@already" becomes "@@already"; a
  // user gets none. Commas stand between the items that are not empty, so {null, "", "A", null}
  // and {"", null, "c", ""} give "@A,c" with no comma to spare.
  const Case cases[] = {
      {"groups and a user", {"A", "B"}, {"c"}, "@A,@B,c"},
      {"users alone", {}, {"c", "d"}, "c,d"},
      {"a group alone", {"A"}, {}, "@A"},
      {"null and empty items add nothing",
       {nullptr, "", "A", nullptr},
       {"", nullptr, "c", ""},
       "@A,c"},
      {"names with blanks, backslashes, quotes and '@'",
       {"CORP\\Domain Admins", "@already"},
       {"CORP\\o'brien", "\"quoted\"", "user@corp.example"},
       "@CORP\\Domain Admins,@@already,CORP\\o'brien,\"quoted\",user@corp.example"},
      {"an inner backslash at an item's end", {"CORP\\"}, {"c"}, "@CORP\\,c"},
      {"only empty items", {"", nullptr}, {""}, ""},
      {"two empty lists", {}, {}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::WriteFile(kSmbConf, SmbConf("\tadmin users = olduser\n"));
    sandbox::WriteFile(kCurrentAdmins, "olduser\n");
    List groups(c.groups), users(c.users);
    EXPECT_EQ(VELKWinsDomainSetAdminList(groups.get(), users.get()), 0);
    // An empty result removes the line altogether instead of leaving "admin users = " without a
    // value.
    EXPECT_EQ(sandbox::ReadFile(kSmbConf),
              SmbConf(c.expected.empty() ? "" : "\tadmin users = " + c.expected + "\n"));
    EXPECT_FALSE(sandbox::Exists(kCurrentAdmins));
  }
}

TEST(SetAdminList, NullListsRemoveTheSettingAndAddNothing) {
  sandbox::WriteFile(kSmbConf, SmbConf("\tadmin users = olduser\n"));
  EXPECT_EQ(VELKWinsDomainSetAdminList(nullptr, nullptr), 0);
  EXPECT_EQ(sandbox::ReadFile(kSmbConf), SmbConf(""));
  List users({"bob"});
  // This call starts from a file without the setting, so it also covers adding the key as the last
  // one of [global].
  EXPECT_EQ(VELKWinsDomainSetAdminList(nullptr, users.get()), 0);
  EXPECT_EQ(sandbox::ReadFile(kSmbConf), SmbConf("\tadmin users = bob\n"));
}

TEST(SetAdminList, AValueBeyond515BytesAnItemFailsAndLeavesSmbConfAlone) {
  // The names give the lengths. The strings are kept here because the table stores pointers into
  // them.
  const std::string s600(600, 'x'), s515(515, 'u'), s516(516, 'u'), s514(514, 'g'),
      s513(513, 'g');
  struct Case {
    const char *what;
    std::vector<const char *> groups, users;
    bool fits;
  };
  // The room is 515 bytes for each item, empty ones included, and '@' and commas use it up. One
  // group of 600 needs 601 of 515 and fails; with "c" beside it 603 of 1030 fit. The last row
  // needs 3 x 514 for the groups, 513 for the user and 3 commas, 2058 of 2060.
  const Case cases[] = {
      {"one item of 600 characters", {s600.c_str()}, {}, false},
      {"the same item beside a short one", {s600.c_str()}, {"c"}, true},
      {"the same beside an empty item, which still counts", {s600.c_str(), ""}, {}, true},
      {"a user of 515 characters alone", {}, {s515.c_str()}, true},
      {"a user of 516 characters alone", {}, {s516.c_str()}, false},
      {"a group of 514 characters alone", {s514.c_str()}, {}, true},
      {"groups of 513 characters", {s513.c_str(), s513.c_str(), s513.c_str()}, {s513.c_str()},
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = SmbConf("\tadmin users = olduser\n");
    sandbox::WriteFile(kSmbConf, before);
    sandbox::WriteFile(kCurrentAdmins, "olduser\n");
    sandbox::ClearSyslog();
    List groups(c.groups), users(c.users);
    EXPECT_EQ(VELKWinsDomainSetAdminList(groups.get(), users.get()), c.fits ? 0 : -1);
    EXPECT_EQ(sandbox::Logged(LOG_ERR, "domain_set_admin_list:"), !c.fits);
    EXPECT_EQ(sandbox::Logged(LOG_ERR, "Insufficient buffer to concat groups, may due to "
                                       "illegal username"),
              !c.fits);
    if (!c.fits) {
      EXPECT_EQ(sandbox::ReadFile(kSmbConf), before);
      EXPECT_TRUE(sandbox::Exists(kCurrentAdmins));
    } else {
      // Shows only that a value was written; the exact text is the business of the tests above.
      EXPECT_NE(sandbox::ReadFile(kSmbConf), before);
    }
  }
}

TEST(SetAdminList, AValueThatWouldBreakTheLineIsRefused) {
  struct Case {
    const char *what;
    std::vector<const char *> groups, users;
  };
  // The line feed would put "workgroup = EVIL" on a line of its own, as a setting. The backslash
  // is refused because it ends the value; "CORP\" as a group with a user after it is accepted
  // above.
  const Case cases[] = {
      {"a line feed in a group", {"A\nworkgroup = EVIL"}, {}},
      {"a carriage return in a user", {"A"}, {"bob\r"}},
      {"a backslash at the value's end", {"A"}, {"CORP\\"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = SmbConf("\tadmin users = olduser\n");
    sandbox::WriteFile(kSmbConf, before);
    List groups(c.groups), users(c.users);
    EXPECT_EQ(VELKWinsDomainSetAdminList(groups.get(), users.get()), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_EQ(sandbox::ReadFile(kSmbConf), before);
  }
}

TEST(SetAdminList, GlobalThatCannotBeReadOrWrittenFails) {
  struct Case {
    const char *what;
    std::string smb_conf;
    const char *logged;
    // Has a default so that rows with a replaceable smb.conf can leave it out.
    bool pinned = false;  // smb.conf can't be replaced
  };
  const Case cases[] = {
      {"no [global]", "[public]\n\tpath = /x\n", "VELKSMBConfGlobalGet fail ["},
      {"no smb.conf", "", "VELKSMBConfGlobalGet fail ["},
      {"smb.conf can't be replaced", "[global]\n\tpath = C:\\\n",
       "Fail to VELKSMBConfGlobalSet for adding 'admin users'[", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.smb_conf.empty())
      sandbox::Remove(kSmbConf);
    else
      sandbox::WriteFile(kSmbConf, c.smb_conf);
    // Declared inside the loop, so the mount is gone before the next pass touches the file. For
    // the other rows it gets null and does nothing, which is why ok() is asked only for a pinned
    // row.
    Pin pin(c.pinned ? kSmbConf : nullptr);
    if (c.pinned) {
      ASSERT_TRUE(pin.ok());
    }
    sandbox::ClearSyslog();
    List users({"bob"});
    EXPECT_EQ(VELKWinsDomainSetAdminList(nullptr, users.get()), -1);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, c.logged));
    if (c.smb_conf.empty()) {
      // A failed call must not leave a new smb.conf behind where there was none.
      EXPECT_FALSE(sandbox::Exists(kSmbConf));
    } else {
      EXPECT_EQ(sandbox::ReadFile(kSmbConf), c.smb_conf);
    }
  }
}

}  // namespace
