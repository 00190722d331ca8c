// Finding the domain's NetBIOS name (net ads info, then nmblookup -A),
// storing it in the workgroup file, and reading it back.
#include <syslog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kerberos/workgroup.h"
#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

using Argv = std::vector<std::string>;

// Checks the search for a domain's NetBIOS name, its storing and its reading back, with fake net
// and nmblookup programs at the paths the code under test starts. A test scripts the fakes by
// argument vector and installs them, calls the function, then looks at results such as the return
// code, the caller's buffer, the workgroup file, the recorded runs, the syslog and the state file.
// Those last four outlive a single call, so a loop over cases has to allow for what an earlier
// round left there.
constexpr char kNet[] = "/usr/local/bin/net";
constexpr char kNmb[] = "/usr/local/bin/nmblookup";
constexpr char kFile[] = "/usr/velk/etc/private/workgroup";
constexpr char kState[] = "/var/log/winlock.state";

// What "nmblookup -A" prints against a Samba domain controller.
std::string NodeStatus(const std::string &group) {
  // The group stands in two entries, <00> for the workgroup and <1c> for its domain controllers;
  // the parser takes the name from the <1c> one. The DC1 lines are unique names, without <GROUP>,
  // and have to be passed over.
  return "Looking up status of 10.0.0.7\n"
         "\tDC1             <00> -         B <ACTIVE> \n"
         "\t" + group + "            <00> - <GROUP> B <ACTIVE> \n"
         "\t" + group + "            <1c> - <GROUP> B <ACTIVE> \n"
         "\tDC1             <20> -         B <ACTIVE> \n"
         "\n\tMAC Address = 00-00-00-00-00-00\n\n";
}

std::string StateOf(const char *step) {
  char value[256] = "";
  VLIBCFileGetKeyValue(kState, step, value, sizeof value, 0);
  return value;
}

Argv NetInfo(const std::string &addr) { return {kNet, "ads", "info", "-S", addr}; }
Argv NmbStatus(const std::string &addr) { return {kNmb, "-A", addr}; }

std::vector<Argv> ArgvsOf(const sandbox::FakeProgram &fake) {
  std::vector<Argv> out;
  for (const auto &run : fake.Runs()) out.push_back(run.argv);
  return out;
}

TEST(Workgroup, AsksTheControllersInTurnUntilOneNamesTheDomain) {
  sandbox::FakeProgram net(kNet);
  net.On({"ads", "info", "-S", "10.0.0.7"}).Exits(1);
  net.On({"ads", "info", "-S", "10.0.0.8"}).Prints("Realm=CORP.EXAMPLE\nworkgroup=corp\n");
  net.On({"ads", "info", "-S", "10.0.0.9"}).Prints("workgroup=LATER\n");
  net.Install();
  sandbox::FakeProgram nmb(kNmb);
  nmb.Otherwise().Prints("Looking up status of 10.0.0.7\nNo reply from 10.0.0.7\n").Exits(1);
  nmb.Install();

  char name[64];
  ASSERT_EQ(VELKWinsWorkgroup(name, sizeof name, "*,10.0.0.7:389,10.0.0.8,10.0.0.9"), 0);
  EXPECT_STREQ(name, "CORP");
  EXPECT_EQ(sandbox::ReadFile(kFile), "Workgroup=CORP\n");
  EXPECT_EQ(ArgvsOf(net), (std::vector<Argv>{NetInfo("10.0.0.7"), NetInfo("10.0.0.8")}));
  EXPECT_EQ(ArgvsOf(nmb), (std::vector<Argv>{NmbStatus("10.0.0.7")}));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "didn't find workgroup name!! check target=10.0.0.7:389"));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "get domain workgroup:CORP"));
  // The failure at the first controller leaves no message in the state file, since the search as a
  // whole succeeded.
  EXPECT_EQ(StateOf("VELKWinsWorkgroup"), "");
}

TEST(Workgroup, FallsBackToTheNodeStatusOfTheSameAddress) {
  struct Case {
    const char *name;
    std::string net_out;
    int net_exit;
    std::string nmb_out;
  };
  // The rows with INet~Services show that this name is skipped and the scan goes on to the next
  // <1c> line; OTHER, further down, shows that the first usable one wins. The cut-off row ends
  // inside <ACTIVE> without a line feed and must count all the same.
  const Case cases[] = {
      {"net answers without a workgroup", "Realm=CORP.EXAMPLE\nKDC_server=10.0.0.7\n", 0,
       NodeStatus("corp")},
      {"net fails", "", 255, NodeStatus("CORP")},
      {"the appliance's own marker after an INet~Services entry", "", 1,
       "\tINet~Services  #1c$ - #GROUP$ M #ACTIVE$\n\tcorp            #1c$ - #GROUP$ M "
       "#ACTIVE$\n\tOTHER           #1c$ - #GROUP$ M #ACTIVE$\n"},
      {"Samba's marker after an INet~Services entry", "", 1,
       "\tINet~Services   <1c> - <GROUP> M <ACTIVE> \n\tcorp            <1c> - <GROUP> M "
       "<ACTIVE> \n"},
      {"the output is cut off in the entry's line", "", 1, "\tcorp <1c> - <GROUP> M <ACT"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Remove(kFile);
    sandbox::FakeProgram net(kNet);
    net.Otherwise().Prints(c.net_out).Exits(c.net_exit);
    net.Install();
    sandbox::FakeProgram nmb(kNmb);
    // Answers for the bare address alone: had the port 389 stayed on it, the Otherwise rule would
    // exit with 1 and the case would fail.
    nmb.On({"-A", "10.0.0.7"}).Prints(c.nmb_out);
    nmb.Otherwise().Exits(1);
    nmb.Install();
    size_t before = nmb.Runs().size();  // a fake's records outlive its object

    char name[64] = "";
    EXPECT_EQ(VELKWinsWorkgroup(name, sizeof name, "10.0.0.7:389"), 0);
    EXPECT_STREQ(name, "CORP");
    EXPECT_EQ(sandbox::ReadFile(kFile), "Workgroup=CORP\n");
    std::vector<Argv> runs = ArgvsOf(nmb);
    EXPECT_EQ(std::vector<Argv>(runs.begin() + static_cast<long>(before), runs.end()),
              (std::vector<Argv>{NmbStatus("10.0.0.7")}));
  }
}

TEST(Workgroup, NodeStatusLinesThatNameNoDomainControllersGroup) {
  struct Case {
    const char *name;
    std::string line;
    std::optional<std::string> group;
  };
  // An entry needs both the <1c> type and the group marker: <00> with <GROUP> gives nothing, and
  // <1c> without it gives nothing either. The name must be there and must not be INet~Services.
  const Case cases[] = {
      {"Samba's entry", "\tCORP            <1c> - <GROUP> M <ACTIVE> \n", "CORP"},
      {"the appliance's entry", "\tCORP            #1c$ - #GROUP$ M #ACTIVE$\n", "CORP"},
      {"a tab after the name", "\tCORP\t<1c> - <GROUP> B <ACTIVE>", "CORP"},
      {"the workgroup's own group", "\tCORP            <00> - <GROUP> B <ACTIVE> \n",
       std::nullopt},
      {"a unique <1c> name", "\tCORP            <1c> -         B <ACTIVE> \n", std::nullopt},
      {"INet~Services", "\tINet~Services   <1c> - <GROUP> M <ACTIVE> \n", std::nullopt},
      {"no name before the marker", "\t <1c> - <GROUP> M <ACTIVE> \n", std::nullopt},
      {"an empty line", "\n", std::nullopt},
      {"a header line", "Looking up status of 10.0.0.7\n", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> got = velk::kerberos::NmbDcGroupName(c.line);
    ASSERT_EQ(got.has_value(), c.group.has_value());
    if (got) {
      EXPECT_EQ(std::string(*got), *c.group);
    }
  }
}

TEST(Workgroup, NodeStatusOutputWithoutAUsableEntry) {
  // A tab, 1100 letters and a blank come first, so the marker starts at character 1103, past the
  // 1023 that count.
  const std::string far_marker = "\t" + std::string(1100, 'A') + " <1c> - <GROUP> M <ACTIVE>\n";
  struct Case {
    const char *name;
    std::string nmb_out;
  };
  const Case cases[] = {
      {"no output", ""},
      {"no reply", "Looking up status of 10.0.0.7\nNo reply from 10.0.0.7\n"},
      {"only INet~Services", "\tINet~Services   <1c> - <GROUP> M <ACTIVE> \n"},
      // Only the first 1023 characters of a line count; its tail is no line.
      {"the marker past a line's first 1023 characters", far_marker},
      // The upper-cased name must fit 127 bytes.
      {"a name of 200 characters", "\t" + std::string(200, 'a') + " <1c> - <GROUP> B\n"},
      {"a name that is not UTF-8", "\tCO\xff\xfeRP <1c> - <GROUP> B\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::WriteFile(kFile, "Workgroup=OLD\n");
    sandbox::FakeProgram net(kNet);
    net.Otherwise().Exits(1);
    net.Install();
    sandbox::FakeProgram nmb(kNmb);
    nmb.Otherwise().Prints(c.nmb_out);
    nmb.Install();

    char name[256];
    std::memset(name, 'Z', sizeof name);
    // The size of 200 would allow a cut to 199 bytes, so the name of 200 characters fails by the
    // 127-byte limit and not for want of room in the buffer.
    EXPECT_EQ(VELKWinsWorkgroup(name, 200, "10.0.0.7"), -1);
    EXPECT_EQ(name[0], 'Z') << "the caller's field is left as it was";
    EXPECT_EQ(sandbox::ReadFile(kFile), "Workgroup=OLD\n");
    EXPECT_EQ(StateOf("VELKWinsWorkgroup"), "Can't get domain workgroup.");
  }
}

TEST(Workgroup, NameIsUpperCasedAndCutToTheBuffer) {
  struct Case {
    const char *name;
    std::string net_out;  // empty: net fails and nmblookup answers
    std::string nmb_name;
    int size;
    std::string expected;
  };
  // A size counts the closing NUL: 5 leaves room for the 4 bytes of CORP. For "aä" in 3 bytes, A
  // takes one and Ä two, which with the NUL makes 4, so the cut falls before Ä. At size 1 nothing
  // but the NUL would fit, and that counts as finding no name, even with both tools answering.
  const Case cases[] = {
      {"net: cut to size - 1", "workgroup=corporate\n", "", 5, "CORP"},
      {"nmblookup: cut to size - 1", "", "corporate", 5, "CORP"},
      {"net: non-ASCII letters", "workgroup=jürgen\n", "", 64, "JÜRGEN"},
      {"nmblookup: non-ASCII letters", "", "jürgen", 64, "JÜRGEN"},
      {"net: a cut never splits a character", "workgroup=aä\n", "", 3, "A"},
      {"nmblookup: a cut never splits a character", "", "aä", 3, "A"},
      {"net: 127 bytes fit", "workgroup=" + std::string(127, 'x') + "\n", "", 128,
       std::string(127, 'X')},
      {"net: a one-byte buffer holds no name; nmblookup neither", "workgroup=corp\n", "corp",
       1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Remove(kFile);
    sandbox::FakeProgram net(kNet);
    if (c.net_out.empty())
      net.Otherwise().Exits(1);
    else
      net.Otherwise().Prints(c.net_out);
    net.Install();
    sandbox::FakeProgram nmb(kNmb);
    if (c.nmb_name.empty())
      nmb.Otherwise().Exits(1);
    else
      nmb.Otherwise().Prints("\t" + c.nmb_name + " <1c> - <GROUP> B <ACTIVE>\n");
    nmb.Install();

    char name[256];
    std::memset(name, 'Z', sizeof name);
    int rc = VELKWinsWorkgroup(name, c.size, "dc1.corp.example");
    if (c.expected.empty()) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(name[0], 'Z') << "the caller's field is left as it was";
      EXPECT_FALSE(sandbox::Exists(kFile));
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(std::string(name), c.expected);
      EXPECT_EQ(sandbox::ReadFile(kFile), "Workgroup=" + c.expected + "\n");
    }
    EXPECT_EQ(name[c.size], 'Z') << "nothing written past the size";
  }
}

// Of the controllers only 10.0.0.8 names its domain, CORP; no node status
// answers.
struct OnlyTheEighthAnswers {
  sandbox::FakeProgram net{kNet}, nmb{kNmb};
  OnlyTheEighthAnswers() {
    net.On({"ads", "info", "-S", "10.0.0.8"}).Prints("workgroup=CORP\n");
    net.Otherwise().Exits(1);
    net.Install();
    nmb.Otherwise().Exits(1);
    nmb.Install();
  }
};

TEST(Workgroup, AnItemOfOnlyAPortIsRefusedAndTheSearchGoesOn) {
  OnlyTheEighthAnswers tools;
  const sandbox::FakeProgram &net = tools.net, &nmb = tools.nmb;

  char name[64];
  // Taking the port off ":389" leaves an empty address, which is refused and logged without either
  // tool being started for it. The second log line names the item as listed, and the search moves
  // on past the empty second item to 10.0.0.8.
  ASSERT_EQ(VELKWinsWorkgroup(name, sizeof name, ":389,,10.0.0.8"), 0);
  EXPECT_STREQ(name, "CORP");
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Invaild Argument ('\\0' != *szToken)=[0]"));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "didn't find workgroup name!! check target=:389"));
  EXPECT_EQ(ArgvsOf(net), (std::vector<Argv>{NetInfo("10.0.0.8")}));
  EXPECT_TRUE(nmb.Runs().empty());

  EXPECT_EQ(VELKWinsWorkgroup(name, sizeof name, ":389"), -1);
  EXPECT_EQ(VLIBCErrGet(), 0x0D00);
}

TEST(Workgroup, BlanksAroundTheItemsAreNoPartOfTheAddresses) {
  OnlyTheEighthAnswers tools;
  sandbox::ClearSyslog();
  char name[64];
  ASSERT_EQ(VELKWinsWorkgroup(name, sizeof name, " * , \t,10.0.0.7 , 10.0.0.8:389 "), 0);
  EXPECT_STREQ(name, "CORP");
  EXPECT_EQ(ArgvsOf(tools.net), (std::vector<Argv>{NetInfo("10.0.0.7"), NetInfo("10.0.0.8")}));
  EXPECT_EQ(ArgvsOf(tools.nmb), (std::vector<Argv>{NmbStatus("10.0.0.7")}));
  EXPECT_FALSE(sandbox::LoggedAny("Invaild Argument")) << "a blank item is an empty one";
}

TEST(Workgroup, ListsWithoutAUsableItemLeaveTheFileAlone) {
  for (const char *list : {"", ",,,", "*", "*:389,dc*.corp.example"}) {
    SCOPED_TRACE(list);
    sandbox::WriteFile(kFile, "Workgroup=OLD\n");
    sandbox::Remove(kState);
    sandbox::FakeProgram net(kNet);
    // Would name the domain for whatever it is asked, so a result of -1 and no runs mean that no
    // item got as far as net.
    net.Otherwise().Prints("workgroup=CORP\n");
    net.Install();

    char name[64] = "";
    EXPECT_EQ(VELKWinsWorkgroup(name, sizeof name, list), -1);
    EXPECT_STREQ(name, "");
    EXPECT_TRUE(net.Runs().empty());
    EXPECT_EQ(sandbox::ReadFile(kFile), "Workgroup=OLD\n");
    EXPECT_EQ(StateOf("VELKWinsWorkgroup"), "Can't get domain workgroup.");
  }
}

TEST(Workgroup, BadArgumentsAreASystemError) {
  char name[64] = "";
  struct Case {
    const char *name;
    char *buf;
    int size;
    const char *list;
  };
  const Case cases[] = {
      {"no buffer", nullptr, 64, "10.0.0.7"},
      {"no list", name, 64, nullptr},
      {"a size of 0", name, 0, "10.0.0.7"},
      {"a negative size", name, -1, "10.0.0.7"},
  };
  sandbox::FakeProgram net(kNet);
  net.Otherwise().Prints("workgroup=CORP\n");
  net.Install();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ClearSyslog();
    sandbox::Remove(kState);
    EXPECT_EQ(VELKWinsWorkgroup(c.buf, c.size, c.list), -1);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "VELKWinsWorkgroup("));
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, ") bad parameter"));
    // A bad call is told apart from a search without result, which stores "Can't get domain
    // workgroup." under the same key.
    EXPECT_EQ(StateOf("VELKWinsWorkgroup"), "Error System.");
  }
  EXPECT_TRUE(net.Runs().empty());
  EXPECT_STREQ(name, "");
}

TEST(Workgroup, NameThatCannotBeStored) {
  constexpr char kDir[] = "/usr/velk/etc/private";
  const std::string aside = std::string(kDir) + ".aside";
  enum class Place { kFree, kTakenByADirectory, kNoDirectoryForIt };
  struct Case {
    const char *name;
    std::string net_out;
    Place place;
    const char *logged;  // after "VELKWinsWorkgroup(<line>) "
    int err;
  };
  // All three rows get as far as a name and fail in storing it, each for another reason, which the
  // logged text and the error code together tell apart.
  const Case cases[] = {
      {"a name holding a carriage return", "workgroup=co\rrp\n", Place::kFree, "failed to write",
       0x0D00},
      {"the file's place is taken by a directory", "workgroup=corp\n",
       Place::kTakenByADirectory, "failed to write", 0x0B00},
      // net's answer can't be kept either: the name comes from nmblookup.
      {"its directory is a file", "workgroup=corp\n", Place::kNoDirectoryForIt, "failed to open",
       0x0900},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Remove(kFile);
    sandbox::WriteFile(kFile, "Workgroup=OLD\n");
    if (c.place == Place::kTakenByADirectory) {
      sandbox::Remove(kFile);
      sandbox::MakeDirs(kFile);
    } else if (c.place == Place::kNoDirectoryForIt) {
      // Moves the whole directory away and puts an empty plain file in its place, so that no path
      // below it can be opened. ASSERT stops the test if the move fails, before the directory's
      // path is written to.
      ASSERT_EQ(rename(kDir, aside.c_str()), 0);
      sandbox::WriteFile(kDir, "");
    }
    sandbox::Remove(kState);
    sandbox::ClearSyslog();
    sandbox::FakeProgram net(kNet);
    net.Otherwise().Prints(c.net_out);
    net.Install();
    sandbox::FakeProgram nmb(kNmb);
    nmb.Otherwise().Prints(NodeStatus("CORP"));
    nmb.Install();

    char name[64] = "";
    EXPECT_EQ(VELKWinsWorkgroup(name, sizeof name, "10.0.0.7"), -1);
    EXPECT_EQ(VLIBCErrGet(), c.err);
    // Unlike a search that finds nothing, which leaves the buffer alone, this one has already
    // filled it when storing fails; callers have to go by the return code.
    EXPECT_NE(name[0], '\0') << "the name found stays in the buffer";
    EXPECT_TRUE(sandbox::Logged(
        LOG_ERR, std::string(") ") + c.logged + " /usr/velk/etc/private/workgroup"));
    EXPECT_EQ(sandbox::LoggedAny("failed to open"), std::strcmp(c.logged, "failed to open") == 0);
    EXPECT_EQ(StateOf("VELKWinsWorkgroup"), "Error System.");
    if (c.place == Place::kFree) {
      EXPECT_EQ(sandbox::ReadFile(kFile), "Workgroup=OLD\n");
    } else if (c.place == Place::kTakenByADirectory) {
      rmdir(kFile);
    } else {
      // Undoes the swap: the placeholder goes and the real directory comes back with the old file
      // in it, untouched by the failed call.
      sandbox::Remove(kDir);
      ASSERT_EQ(rename(aside.c_str(), kDir), 0);
      EXPECT_EQ(sandbox::ReadFile(kFile), "Workgroup=OLD\n");
    }
  }
}

TEST(Workgroup, StoredFileIsReplacedWhole) {
  // Longer than the new line and with a second one, so anything left of it after the call would
  // show. The mode 0600 is for the check at the end.
  sandbox::WriteFile(kFile, "Workgroup=OLDERNAME\nsomething else\n", 0600);
  sandbox::FakeProgram net(kNet);
  net.Otherwise().Prints("workgroup=corp\n");
  net.Install();
  char name[16];
  ASSERT_EQ(VELKWinsWorkgroup(name, sizeof name, "10.0.0.7"), 0);
  EXPECT_EQ(sandbox::ReadFile(kFile), "Workgroup=CORP\n");
  struct stat st {};
  ASSERT_EQ(stat(kFile, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the old file's mode is kept";
}

TEST(NodeStatusLookup, ArgumentChecks) {
  sandbox::FakeProgram nmb(kNmb);
  nmb.Otherwise().Prints(NodeStatus("CORP"));
  nmb.Install();
  char name[64] = "";
  struct Case {
    const char *token;
    char *buf;
    const char *condition;
  };
  // The conditions are matched as text, so they must be spelled as the log has them, the
  // written-out null pointer in the first row included. A leading '-' is refused whether it is one
  // dash or two.
  const Case cases[] = {
      {nullptr, name, "((void *)0) != szToken"},
      {"", name, "'\\0' != *szToken"},
      {"10.0.0.7", nullptr, "NULL != szWGName"},
      // nmblookup would take these for options of its own.
      {"-d10", name, "'-' != *szToken"},
      {"--configfile=/tmp/evil.conf", name, "'-' != *szToken"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.condition);
    sandbox::ClearSyslog();
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(velk::kerberos::GetWorkgroupFromNmblookup(c.token, c.buf, 64), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_TRUE(sandbox::Logged(
        LOG_ERR, std::string("Invaild Argument (") + c.condition + ")=[0]"));
  }
  EXPECT_TRUE(nmb.Runs().empty());
  EXPECT_EQ(velk::kerberos::GetWorkgroupFromNmblookup("10.0.0.7", name, 0), -1);

  // A good call after the refused ones: the single recorded run shows that this call reached the
  // tool and none of the others did.
  ASSERT_EQ(velk::kerberos::GetWorkgroupFromNmblookup("10.0.0.7", name, sizeof name), 0);
  EXPECT_STREQ(name, "CORP");
  EXPECT_EQ(ArgvsOf(nmb), (std::vector<Argv>{NmbStatus("10.0.0.7")}));
}

TEST(NodeStatusLookup, ToolThatCannotBeStarted) {
  // With the program gone the start itself fails, which is reported in the state file under the
  // key of GetWorkgroupFromNmblookup itself.
  sandbox::Remove(kNmb);
  char name[64] = "";
  EXPECT_EQ(velk::kerberos::GetWorkgroupFromNmblookup("10.0.0.7", name, sizeof name), -1);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain_workgroup:"));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " /usr/local/bin/nmblookup -A 10.0.0.7 fail"));
  EXPECT_EQ(StateOf("GetWorkgroupFromNmblookup"), "Error System.");
}

TEST(ReadWorkgroup, ReadsWhatTheSearchStored) {
  sandbox::FakeProgram net(kNet);
  net.Otherwise().Prints("workgroup=corp\n");
  net.Install();
  char found[64], read[64];
  ASSERT_EQ(VELKWinsWorkgroup(found, sizeof found, "10.0.0.7"), 0);
  // Gets no address and no tool to ask: what links the two calls is the line "Workgroup=CORP" in
  // the file.
  ASSERT_EQ(VELKWinsReadADSWorkgroup(read, sizeof read), 0);
  EXPECT_STREQ(read, "CORP");
}

TEST(ReadWorkgroup, FileContents) {
  struct Case {
    const char *name;
    std::optional<std::string> file;  // nullopt: no file
    int size;
    int rc;
    std::string expected;  // the buffer afterwards
    int err;
    const char *logged;  // nullptr: nothing checked
  };
  // The long line shows the reader's limit: 1023 characters of it count, 10 go to "Workgroup=",
  // and 1013 letters remain, well below the size of 2048. The failures with a file present leave
  // an empty buffer; without a file the buffer isn't touched, hence "ZZZ".
  const Case cases[] = {
      {"the writer's line", "Workgroup=CORP\n", 64, 0, "CORP", 0, nullptr},
      {"a blank in place of =", "Workgroup CORP\n", 64, 0, "CORP", 0, nullptr},
      {"only the first = counts", "Workgroup=CO=RP\n", 64, 0, "CO=RP", 0, nullptr},
      {"the first line only", "Workgroup=CORP\nWorkgroup=OTHER\n", 64, 0, "CORP", 0, nullptr},
      {"cut off before the line feed", "Workgroup=CORP", 64, 0, "CORP", 0, nullptr},
      {"cut to the buffer", "Workgroup=CORPORATE\n", 5, 0, "CORP", 0, nullptr},
      {"a line far longer than 1023 characters", "Workgroup=" + std::string(3000, 'A') + "\n",
       2048, 0, std::string(1013, 'A'), 0, nullptr},
      {"no name after =", "Workgroup=\n", 64, -1, "", 0x8000,
       "can't get workgroup name from file (1)"},
      {"a line holding no name", "CORP\n", 64, -1, "", 0, ") get workgroup fail"},
      {"an empty file", "", 64, -1, "", 0, ") can't get workgroup information"},
      {"no file", std::nullopt, 64, -1, "ZZZ", 0x8000, "can't open workgroup file (2)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Remove(kFile);
    if (c.file) sandbox::WriteFile(kFile, *c.file);
    sandbox::ClearSyslog();
    VLIBCErrSetEx(0, "", 0);
    char buf[4096];
    std::memset(buf, 'Z', sizeof buf);
    // Ends the string after three letters, so an untouched buffer reads as "ZZZ" and can be told
    // from one that was emptied.
    buf[3] = '\0';
    EXPECT_EQ(VELKWinsReadADSWorkgroup(buf, c.size), c.rc);
    EXPECT_EQ(std::string(buf), c.expected);
    EXPECT_EQ(VLIBCErrGet(), c.err);
    if (c.logged) {
      EXPECT_TRUE(sandbox::Logged(LOG_ERR, c.logged));
    }
    // buf[3] is the NUL set above, so the check for 'Z' makes sense just for sizes beyond it.
    if (c.size > 3) {
      EXPECT_EQ(buf[c.size], 'Z') << "nothing written past the size";
    }
  }
}

TEST(ReadWorkgroup, NoBufferIsAQuietFailure) {
  sandbox::WriteFile(kFile, "Workgroup=CORP\n");
  char buf[8] = "ZZZZ";
  EXPECT_EQ(VELKWinsReadADSWorkgroup(nullptr, 64), -1);
  // A size of 0 leaves no room even for a NUL, so the content has to stay as it was. Neither call
  // may log, unlike the bad arguments of VELKWinsWorkgroup.
  EXPECT_EQ(VELKWinsReadADSWorkgroup(buf, 0), -1);
  EXPECT_STREQ(buf, "ZZZZ");
  EXPECT_TRUE(sandbox::Syslog().empty());
}

}  // namespace
