// Joining, leaving and the password change through the tool: the progress
// it shows, the outcome or the first failure in one line, and passwords
// that reach the tools only through their environment or stdin, never an
// argument vector or the tool's own output.
#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "join/join_fixture.h"
#include "sandbox/sandbox.h"
#include "velkwin/run.h"

namespace {

// An appliance whose SMB units really stop and start (see join_fixture.h).
class VelkwinAppliance : public joinfix::Appliance {};
using vw::Argv;
using Names = std::vector<std::string>;

// The fake is installed at this path and the tests compare it with argv[0], so it must be the very
// path the tool runs.
constexpr char kSmbpasswd[] = "/usr/local/bin/smbpasswd";

bool Holds(const std::string &text, const std::string &needle) {
  return text.find(needle) != std::string::npos;
}

// No argument of any program run holds the secret.
void ExpectNoSecretInArgv(const std::vector<sandbox::FakeProgram::Run> &runs,
                          const std::string &secret) {
  // An empty list passes, so a test that needs proof that a program ran has to check the number of
  // runs itself.
  for (const auto &run : runs)
    for (const std::string &a : run.argv) EXPECT_FALSE(Holds(a, secret)) << run.argv[0] << " " << a;
}

TEST_F(VelkwinAppliance, JoinShowsTheProgressAndTheOutcomeWithThePasswordOnlyInNetsEnvironment) {
  StartKdc();
  OpenSmbPort();
  // `options` are added behind the same basic command line, and the other fields say what they
  // must change: the "password server" key, the setauthuser call and the service restarts.
  struct Case {
    const char *what;
    Argv options;
    const char *password_server;  // nullptr: not set
    bool stores_account, restarts;
  };
  const Case cases[] = {
      {"found through DNS", {}, nullptr, true, true},
      {"realm and DC list given", {"--realm", "test.example", "--dc", "127.0.0.1:389"},
       "127.0.0.1:389", true, true},
      {"account not stored, services kept", {"--no-store-account", "--keep-services"}, nullptr,
       false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Every round starts from a machine that has not joined, with its tools set up again. The
    // checks below count on that, for example on exactly one "net ads join" a round.
    Lay(false);
    BootUnits();
    ResetTools();
    InstallTools();
    Argv args = {"join", "test.example", "alice", "--password-stdin"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    vw::Result r = vw::Velkwin(args, std::string(joinfix::kPassword) + "\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Names lines = vw::Lines(r.out);
    // Three lines are the least that keeps the first, the last but one and the last apart; with
    // fewer, the index size() - 2 could also run below zero.
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines.front(), "joining test.example as alice");
    EXPECT_EQ(lines[lines.size() - 2], "  VELKWinsJoinDomain: success");
    EXPECT_EQ(lines.back(), "joined: realm TEST.EXAMPLE, workgroup TEST");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(Holds(r.out, joinfix::kPassword));

    auto global = joinfix::Global();
    EXPECT_EQ(global["realm"], "TEST.EXAMPLE");
    // The key is counted before it is read with [], which on a standard map would insert it and
    // spoil the count.
    EXPECT_EQ(global.count("password server"), c.password_server ? 1u : 0u);
    if (c.password_server) {
      EXPECT_EQ(global["password server"], c.password_server);
    }
    auto joins = NetRuns({"ads", "join"});
    ASSERT_EQ(joins.size(), 1u);
    // The line break that ended the password on stdin must not be part of what net gets.
    EXPECT_EQ(joins[0].env["PASSWD"], joinfix::kPassword);
    EXPECT_EQ(NetRuns({"setauthuser"}).size(), c.stores_account ? 1u : 0u);
    ExpectNoSecretInArgv(net_.Runs(), joinfix::kPassword);
    // The journal stays empty in just the case that passes --keep-services; in the others it must
    // show that units were touched.
    EXPECT_EQ(joinfix::Journal().empty(), !c.restarts);
  }
}

TEST_F(VelkwinAppliance, ASlowStepGetsALineAsItStartsOneEveryFiveSecondsAndOneAsItEnds) {
  StartKdc();
  OpenSmbPort();
  Lay(false);
  BootUnits();
  ResetTools();
  // 5.5 seconds is longer than one interval of five and shorter than two, so one reminder is due
  // while net is still running.
  net_.On({"ads", "join"}).Sleeps(5.5).Prints("Join is OK\n");
  InstallTools();
  vw::Result r = vw::Velkwin({"join", "test.example", "alice", "--password-stdin"},
                             std::string(joinfix::kPassword) + "\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Names lines = vw::Lines(r.out);
  // Gives the index of the first line with this prefix, or -1. The type is signed so that a
  // missing line compares as smaller than any found one, and the chain of comparisons below then
  // fails for it.
  auto at = [&](const std::string &prefix) {
    for (size_t i = 0; i < lines.size(); i++)
      if (lines[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
    return -1L;
  };
  long start = at("  creating the computer account (net ads join) ...");
  // The prefix stops after "5." because the tenths depend on the machine's load.
  long wait = at("  ... still waiting for the domain controller to create the account (5.");
  long end = at("  creating the computer account (net ads join): done in 5.");
  long success = at("  VELKWinsJoinDomain: success");
  EXPECT_GE(start, 0) << r.out;
  EXPECT_GT(wait, start) << r.out;
  EXPECT_GT(end, wait) << r.out;
  EXPECT_GT(success, end) << r.out;
  // The shorter prefix finds the first reminder whatever its time, so equality shows that none
  // came before the one at five seconds.
  EXPECT_EQ(at("  ... still waiting"), wait) << "one reminder in 5.5 s: " << r.out;
  EXPECT_FALSE(Holds(r.out + r.err, "Join is OK")) << "net's own words stay in the log";
}

TEST_F(VelkwinAppliance, AFailedJoinEndsWithItsFirstFailureEvenAfterAnEarlierOne) {
  // An old failure in the progress file must not stand in for this one's.
  Lay(false);
  // The old record names another function and another text than the failure net is about to cause,
  // so a mix-up of the two would show in the output.
  sandbox::WriteFile(joinfix::kState,
                     "VELKWinsWorkgroup=\"Can't get domain workgroup.\"\n"
                     "winstate_func=\"VELKWinsWorkgroup\"\n"
                     "winstate_error=\"Can't get domain workgroup.\"\n");
  BootUnits();
  ResetTools();
  net_.On({"ads", "join"}).Prints("Failed to join domain: bad things\n").Exits(255);
  StartKdc();
  OpenSmbPort();
  InstallTools();
  // The machine is not laid out again between the rounds. The second one therefore starts with the
  // first one's failure on record, the same text as its own, and must still report it as new.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    vw::Result r = vw::Velkwin({"join", "test.example", "alice", "--password-stdin"},
                               std::string(joinfix::kPassword) + "\n");
    EXPECT_TRUE(vw::FailsWithOneLine(
        r, 1, {"velkwin join: VELKWinsCheckAndJoinDomain failed: join domain fail", "(no error code)"}));
    EXPECT_TRUE(Holds(r.out, "  VELKWinsCheckAndJoinDomain: join domain fail\n")) << r.out;
    EXPECT_FALSE(Holds(r.out, "Can't get domain workgroup")) << r.out;
    EXPECT_FALSE(Holds(r.out + r.err, joinfix::kPassword));
    EXPECT_EQ(joinfix::JoinState(), "VELKWinsCheckAndJoinDomain: join domain fail");
  }
  ExpectNoSecretInArgv(net_.Runs(), joinfix::kPassword);
}

// The library records one text for many causes; beside the cause velkwin
// found, that text would contradict it.
TEST_F(VelkwinAppliance, AFailureWhoseCauseWasFoundShowsThatCauseAloneAndVerboseAddsTheRecord) {
  OpenSmbPort();
  Lay(false);
  BootUnits();
  ResetTools();
  // The controller at 127.0.0.1 answers on 445 but gives no domain information.
  net_.On({"ads", "info"}).Exits(1);
  InstallTools();
  const std::string cause = "no domain controller answered on 389/445 at 127.0.0.1";
  const std::string record = "(the join recorded: Can't get domain workgroup.)";
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    Argv args = {"join", "test.example", "alice", "--password-stdin", "--dc", "127.0.0.1"};
    // The switch goes in front of the command name, as an option of the tool as a whole.
    if (verbose) args.insert(args.begin(), "-v");
    vw::Result r = vw::Velkwin(args, std::string(joinfix::kPassword) + "\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // With -v the programs' words come first on stderr; velkwin's line is the last.
    Names err = vw::Lines(r.err);
    ASSERT_FALSE(err.empty()) << r.out;
    if (!verbose) {
      EXPECT_EQ(err.size(), 1u) << r.err;
    }
    // Only the start is compared, since with -v the record follows the cause on the same line.
    EXPECT_EQ(err.back().rfind("velkwin join: VELKWinsWorkgroup failed: " + cause, 0), 0u)
        << r.err;
    // Comparing with `verbose` checks both directions: the record must be there with -v and must
    // be absent without it.
    EXPECT_EQ(Holds(err.back(), record), verbose) << err.back();
    EXPECT_FALSE(Holds(r.out + r.err, joinfix::kPassword));
  }
}

TEST_F(VelkwinAppliance, SignalsDuringAJoinAreNotedAndTheJoinRunsToItsEnd) {
  StartKdc();
  OpenSmbPort();
  Lay(false);
  BootUnits();
  ResetTools();
  // The clock tool, run half-way through the join, holds it until told.
  clock_.On({"*"}).Runs(
      ": > /tmp/in-join; i=0; while [ ! -e /tmp/go ] && [ $i -lt 400 ]; do sleep 0.05; "
      "i=$((i+1)); done");
  InstallTools();
  // Start returns while the tool is still running, which leaves room to send signals; Finish
  // collects its output and status later.
  pid_t pid = vw::Start({"join", "test.example", "alice", "--password-stdin"},
                        std::string(joinfix::kPassword) + "\n");
  ASSERT_GT(pid, 0);
  // The file shows that the join has reached the clock tool. The wait is limited to 400 steps of
  // 50 ms, 20 seconds, the same as the script's own limit, so neither side can hang for good.
  for (int i = 0; i < 400 && !sandbox::Exists("/tmp/in-join"); i++) usleep(50000);
  ASSERT_TRUE(sandbox::Exists("/tmp/in-join"));
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) EXPECT_EQ(kill(pid, signo), 0);
  // The join is released only after all four signals were sent, so they arrive while it is under
  // way.
  sandbox::WriteFile("/tmp/go", "");
  vw::Result r = vw::Finish(pid);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Holds(r.out, "  (interrupted: carrying on to the end")) << r.out;
  EXPECT_EQ(vw::Lines(r.out).back(), "joined: realm TEST.EXAMPLE, workgroup TEST");
  EXPECT_EQ(joinfix::Global()["security"], "ads");
  EXPECT_TRUE(AllActive()) << "the services came back";
  // What the join ran after the signals came got neither the tool's
  // handlers nor its worker's mask.
  auto joins = NetRuns({"ads", "join"});
  // This run came after the clock tool's, hence after the signals, and joins[0] needs it to exist.
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_FALSE(joins[0].blocked_signals);
  EXPECT_TRUE(joins[0].non_default_signals.empty());
}

TEST_F(VelkwinAppliance, LeaveGoesToTheWorkgroupOrReportsTheRefusal) {
  Lay(true);
  BootUnits();
  ResetTools();
  InstallTools();
  // Without --remove-account the bad name goes through to the library, whose refusal is a failure
  // with status 1. With the option the tool checks the name itself and exits with 2, as a later
  // test shows.
  vw::Result r = vw::Velkwin({"leave", "bad,name"});
  EXPECT_TRUE(vw::FailsWithOneLine(r, 1, {"VELKWinsJoinDomain failed: Invalid workgroup name."}));
  EXPECT_EQ(joinfix::Global()["workgroup"], "TEST");

  r = vw::Velkwin({"leave", "WORKGROUP"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vw::Lines(r.out).back(), "left the domain: now in workgroup WORKGROUP");
  EXPECT_TRUE(NetRuns({"ads", "leave"}).empty()) << "the account at the DC is kept";
  EXPECT_EQ(joinfix::Global()["security"], "user");
  // The leave has to be recorded in this file as well as in the Samba configuration.
  EXPECT_EQ(VLIBCFileCheckKeyValue(joinfix::kVelkInfo, "domainjoined", "no", 0), 1);
}

TEST_F(VelkwinAppliance, ALeaveRemovesTheComputerAccountFirstWithThePasswordOnlyInNetsEnvironment) {
  const std::string secret = "Admin-Secret-7";
  struct Case {
    const char *what;
    const char *net_says;
    int net_exit;
    int status;
    std::string says;  // on stdout (status 0) or stderr
  };
  // net exits with 0 for "Deleted" and for "Disabled", so the tool can tell them apart only by
  // net's words. In the third case the lead "Failed to leave domain: " is dropped and the rest is
  // quoted as the reason.
  const Case cases[] = {
      {"removed", "Deleted account for 'VELKNAS' in realm 'TEST.EXAMPLE'\n", 0, 0,
       "  removed the computer account VELKNAS$ from the directory of TEST.EXAMPLE\n"},
      {"only disabled", "Disabled account for 'VELKNAS' in realm 'TEST.EXAMPLE'\n", 0, 0,
       "  the computer account VELKNAS$ could not be removed, only disabled: it stays in the "
       "directory of TEST.EXAMPLE\n"},
      {"refused by the DC", "Failed to leave domain: failed to connect to AD: Invalid credentials\n",
       255, 1,
       "velkwin leave: removing the computer account VELKNAS$ failed: net ads leave: failed to "
       "connect to AD: Invalid credentials; nothing was changed"},
  };
  OpenSmbPort();  // the controller known from the join answers
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Lay(true);
    BootUnits();
    ResetTools();
    net_.On({"ads", "leave"}).Prints(c.net_says).Exits(c.net_exit);
    InstallTools();
    vw::Result r = vw::Velkwin(
        {"leave", "WORKGROUP", "--remove-account", "TEST\\admin", "--password-stdin"},
        secret + "\n");
    auto leaves = NetRuns({"ads", "leave"});
    ASSERT_EQ(leaves.size(), 1u) << r.out << r.err;
    // The whole argument vector is compared: the name stands alone behind -U, with no "%" and
    // password added to it.
    EXPECT_EQ(leaves[0].argv, (Argv{joinfix::kNet, "ads", "leave", "-U", "TEST\\admin"}));
    EXPECT_EQ(leaves[0].env["PASSWD"], secret);
    ExpectNoSecretInArgv(net_.Runs(), secret);
    EXPECT_FALSE(Holds(r.out + r.err, secret));
    EXPECT_FALSE(Holds(r.out, c.net_says)) << "net's words stay in the log";
    if (c.status == 0) {
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(Holds(r.out, c.says)) << r.out;
      EXPECT_EQ(vw::Lines(r.out).back(), "left the domain: now in workgroup WORKGROUP");
      EXPECT_EQ(joinfix::Global()["security"], "user");
    } else {
      EXPECT_TRUE(vw::FailsWithOneLine(r, c.status, {c.says})) << r.out;
      // The account is removed before anything local changes, so a refusal must leave the machine
      // a full member that can try again.
      EXPECT_EQ(joinfix::Global()["security"], "ads") << "left though the removal was refused";
    }
  }
}

TEST_F(VelkwinAppliance, ALeaveWithNoControllerAnsweringIsLocalAndSaysThatTheAccountStays) {
  Lay(true);
  // The controller the join was given, where nothing answers.
  std::string conf = joinfix::kMemberConf;
  // If the name were not in the text, find would give npos and replace would throw, so the test
  // can not go on with an unchanged configuration.
  conf.replace(conf.find("dc1.test.example"), std::string("dc1.test.example").size(), "127.0.0.3");
  sandbox::WriteFile(joinfix::kSmbConf, conf);
  sandbox::Remove(joinfix::P("kdc_ip"));
  BootUnits();
  ResetTools();
  InstallTools();
  vw::Result r = vw::Velkwin({"leave", "WORKGROUP", "--remove-account", "admin", "--password-stdin"},
                             "Admin-Secret-7\n");
  // No answer is treated differently from a refusal: the local leave goes ahead and succeeds, and
  // the account left behind is only reported.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Holds(r.out, "  the computer account VELKNAS$ stays in the directory of TEST.EXAMPLE: "
                           "no domain controller answered on 389/445 at 127.0.0.3\n"))
      << r.out;
  EXPECT_EQ(vw::Lines(r.out).back(), "left the domain: now in workgroup WORKGROUP");
  EXPECT_TRUE(NetRuns({"ads", "leave"}).empty());
  EXPECT_EQ(joinfix::Global()["security"], "user");
}

TEST_F(VelkwinAppliance, ALeaveThatCanNotHappenRemovesNoAccountAndReadsNoPassword) {
  struct Case {
    Argv args;
    std::string says;
  };
  // Each of these is a usage fault with status 2, found before a program runs. "-U" stands where
  // the administrator's name belongs and must not be taken as one.
  const Case cases[] = {
      // The library would refuse this leave after the account had gone.
      {{"leave", "bad,name", "--remove-account", "admin", "--password-stdin"},
       "\"bad,name\" is no workgroup name"},
      {{"leave", "WORKGROUP", "--remove-account", "admin%Canary", "--password-stdin"}, "\"%\""},
      {{"leave", "WORKGROUP", "--remove-account", "-U", "--password-stdin"},
       "--remove-account needs an administrator's name"},
      {{"leave", "WORKGROUP", "--password-stdin"}, "--password-stdin goes with --remove-account"},
      // No terminal, and nothing said to read standard input.
      {{"leave", "WORKGROUP", "--remove-account", "admin"}, "password"},
  };
  // The setup is done once, because no case may change anything; the checks after the loop then
  // hold for all of them together.
  Lay(true);
  BootUnits();
  ResetTools();
  InstallTools();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.says);
    // A password waits on stdin every time, also in the case without --password-stdin, where the
    // tool must fail for want of a password instead of using it.
    vw::Result r = vw::Velkwin(c.args, "Admin-Secret-7\n");
    EXPECT_TRUE(vw::FailsWithOneLine(r, 2, {c.says}));
    EXPECT_EQ(r.out, "");
  }
  // With no words to match, this covers every run of net, whatever its subcommand.
  EXPECT_TRUE(NetRuns({}).empty());
  EXPECT_EQ(joinfix::Global()["security"], "ads");
}

TEST(VelkwinPasswords, WithoutATerminalOrStdinThereIsNoPasswordAndNothingRuns) {
  sandbox::FakeProgram net(joinfix::kNet);
  // The fake would succeed if it were called, so only its list of runs can show that the tool got
  // too far.
  net.Otherwise().Exits(0);
  net.Install();
  for (const Argv &args : {Argv{"join", "corp.example", "alice"},
                           Argv{"join", "corp.example", "alice", "--password-stdin"},
                           Argv{"change-password", "CORP\\alice"}}) {
    SCOPED_TRACE(args.back());
    // No input is passed, so even the case with --password-stdin finds no password there.
    vw::Result r = vw::Velkwin(args);
    EXPECT_TRUE(vw::FailsWithOneLine(r, 2, {"password"}));
  }
  EXPECT_TRUE(net.Runs().empty());
}

// net would read what follows a "%" of the user name as the password, from
// a command line every local user can read.
TEST_F(VelkwinAppliance, AUserNameHoldingAPercentSignIsRefusedBeforeThePasswordIsRead) {
  Lay(false);
  ResetTools();
  InstallTools();
  // The sign must be found in the plain name and behind a domain prefix alike.
  for (const char *user : {"admin%Canary", "TEST\\admin%Canary"}) {
    SCOPED_TRACE(user);
    vw::Result r = vw::Velkwin({"join", "test.example", user, "--password-stdin"}, "pw\n");
    EXPECT_TRUE(vw::FailsWithOneLine(r, 2, {"\"%\"", "user name"}));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(NetRuns({}).empty());
  EXPECT_EQ(joinfix::Global()["security"], "user");
}

// Lays down what a password change looks up first: that the machine is joined, and the
// controller's address, which comes back as the -r argument of smbpasswd.
class VelkwinPasswordChange : public testing::Test {
 protected:
  void SetUp() override {
    sandbox::WriteFile(joinfix::kVelkInfo, "domainjoined=\"yes\"\n");
    sandbox::WriteFile(joinfix::P("adsinfo"), "KDC_server=10.0.0.5\n");
  }
};

TEST_F(VelkwinPasswordChange, PasswordsFromStdinGoToSmbpasswdsStdinOnly) {
  struct Case {
    int smb_exit;
    int status;
    const char *says;
  } cases[] = {{0, 0, nullptr}, {1, 1, "smbpasswd ended with status 1"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.smb_exit);
    sandbox::FakeProgram smb(kSmbpasswd);
    smb.Otherwise().ReadsStdin().Exits(c.smb_exit);
    smb.Install();
    // Runs are counted from here because those of an earlier round may still be on record.
    size_t before = smb.Runs().size();
    vw::Result r = vw::Velkwin({"change-password", "CORP\\bob", "--password-stdin"},
                               "Old-Pass-1\nNew-Pass-2\n");
    if (c.status == 0) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "password of CORP\\bob changed\n");
    } else {
      EXPECT_TRUE(vw::FailsWithOneLine(r, 1, {"VELKWinsChangeUserPassword failed", c.says}));
    }
    auto runs = smb.Runs();
    ASSERT_EQ(runs.size(), before + 1);
    // The domain is cut off, so CORP\bob becomes bob, and -s makes smbpasswd read the passwords
    // from stdin.
    EXPECT_EQ(runs.back().argv, (Argv{kSmbpasswd, "-s", "-r", "10.0.0.5", "-U", "bob"}));
    // Two lines go in and three come out: smbpasswd asks for the new password twice, so the tool
    // repeats it.
    EXPECT_EQ(runs.back().stdin_data, "Old-Pass-1\nNew-Pass-2\nNew-Pass-2\n");
    for (const char *secret : {"Old-Pass-1", "New-Pass-2"})
      EXPECT_FALSE(Holds(r.out + r.err, secret));
  }
}

TEST_F(VelkwinPasswordChange, LongPasswordsPassWholeUpToALimitAndBeyondItNothingRuns) {
  sandbox::FakeProgram smb(kSmbpasswd);
  smb.Otherwise().ReadsStdin().Exits(0);
  smb.Install();
  // The two lengths lie on either side of the limit: 1023 bytes must pass whole and 1024 must be
  // refused, not cut short.
  const std::string longest(1023, 'p'), too_long(1024, 'q');
  vw::Result r = vw::Velkwin({"change-password", "CORP\\bob", "--password-stdin"},
                             longest + "\n" + longest + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(smb.Runs().size(), 1u);
  EXPECT_EQ(smb.Runs()[0].stdin_data, longest + "\n" + longest + "\n" + longest + "\n");
  // The old password is short here, so the new one alone must trigger the refusal.
  r = vw::Velkwin({"change-password", "CORP\\bob", "--password-stdin"},
                  "old\n" + too_long + "\n");
  EXPECT_TRUE(vw::FailsWithOneLine(r, 2, {"longer than 1023 bytes"}));
  EXPECT_EQ(smb.Runs().size(), 1u);
}

// Reads the terminal until `want` shows up; everything read goes to *seen.
bool ReadUntil(int fd, const std::string &want, std::string *seen) {
  // Text kept from earlier calls counts too, so a string that has already arrived returns at once
  // without a read.
  while (!Holds(*seen, want)) {
    pollfd p = {fd, POLLIN, 0};
    // Each wait for more output is limited to 20 seconds, so a tool that hangs fails the test
    // instead of blocking it.
    if (poll(&p, 1, 20000) <= 0) return false;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    // Once the program has closed the terminal, read gives an end of file or, on Linux, an error;
    // both mean that nothing more will come.
    if (n <= 0) return false;
    seen->append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST_F(VelkwinPasswordChange, TypedPasswordsAreNotEchoedAndMustMatch) {
  struct Case {
    const char *again;
    int status;
  } cases[] = {{"New-Pass-2", 0}, {"New-Pass-3", 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.again);
    sandbox::FakeProgram smb(kSmbpasswd);
    smb.Otherwise().ReadsStdin().Exits(0);
    smb.Install();
    size_t before = smb.Runs().size();
    int master = -1;
    std::fflush(nullptr);
    // A pseudo-terminal becomes the child's stdin, stdout, stderr and controlling terminal, which
    // is what makes the tool prompt. vw::Velkwin is not used here because the test must answer
    // while the tool runs.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl(VELKWIN_PATH, VELKWIN_PATH, "change-password", "CORP\\bob", static_cast<char *>(nullptr));
      // Reached only if execl fails. _exit keeps the child from running the test program's own
      // exit handlers, and 127 then fails the status check.
      _exit(127);
    }
    std::string seen;
    const std::pair<const char *, std::string> answers[] = {
        {"Old password: ", "Old-Pass-1\n"},
        {"New password: ", "New-Pass-2\n"},
        {"New password again: ", std::string(c.again) + "\n"}};
    for (const auto &[prompt, answer] : answers) {
      // Each answer waits for its prompt; sent earlier, it could be echoed by a terminal whose
      // echo is still on.
      ASSERT_TRUE(ReadUntil(master, prompt, &seen)) << seen;
      ASSERT_EQ(write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    }
    // This string is not expected to appear, so the call reads until the output ends and its false
    // result is ignored. The terminal is closed only afterwards, as closing it earlier could hang
    // up on the running tool.
    ReadUntil(master, "\x04never", &seen);  // to the end of its output
    close(master);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << seen;
    // Whatever the terminal echoes arrives at the master side, so an echoed password would be
    // found in `seen`.
    for (const char *secret : {"Old-Pass-1", "New-Pass-2", "New-Pass-3"})
      EXPECT_FALSE(Holds(seen, secret)) << seen;
    auto runs = smb.Runs();
    // On a match the third answer is only compared, and smbpasswd gets the same three lines as
    // with --password-stdin.
    if (c.status == 0) {
      ASSERT_EQ(runs.size(), before + 1);
      EXPECT_EQ(runs.back().stdin_data, "Old-Pass-1\nNew-Pass-2\nNew-Pass-2\n");
    } else {
      EXPECT_EQ(runs.size(), before) << "nothing is changed when the two differ";
      EXPECT_TRUE(Holds(seen, "the new passwords differ"));
    }
  }
}

TEST(VelkwinPasswords, AnEmptyPasswordIsRefusedOnStdinAndAtThePrompt) {
  sandbox::FakeProgram net(joinfix::kNet);
  net.Otherwise().Exits(0);
  net.Install();
  vw::Result r = vw::Velkwin({"join", "corp.example", "alice", "--password-stdin"}, "\n");
  EXPECT_TRUE(vw::FailsWithOneLine(r, 2, {"the password on standard input is empty"}));

  int master = -1;
  std::fflush(nullptr);
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(VELKWIN_PATH, VELKWIN_PATH, "join", "corp.example", "alice",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  std::string seen;
  ASSERT_TRUE(ReadUntil(master, "Password: ", &seen)) << seen;
  // A bare Enter is an answer of no characters, which has to be told apart from having no password
  // source at all.
  ASSERT_EQ(write(master, "\n", 1), 1);
  ReadUntil(master, "\x04never", &seen);
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << seen;
  EXPECT_TRUE(Holds(seen, "an empty password is refused")) << seen;
  // Checked once at the end, this covers both the stdin and the terminal attempt.
  EXPECT_TRUE(net.Runs().empty());
}

}  // namespace
