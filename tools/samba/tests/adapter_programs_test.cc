// The adapter programs over fakes of Debian's stock tools (/usr/bin/net,
// ...): what they pass through untouched, what they print instead, what
// they leave in domain_info, and that the library reads their answers.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

// Starts the built adapter programs as child processes while fakes stand at the stock tools'
// paths. A test gives a fake its answers and installs it, then RunProgram starts the adapter and
// collects its output and exit status. Afterwards the fake's recorded runs show which arguments,
// environment, input and descriptors reached the stock side. The domain_info file lies on disk
// between runs, so tests that look at whether it was written or left alone first remove it or give
// it known contents.
extern char **environ;

namespace {

using Argv = std::vector<std::string>;

constexpr char kDomainInfo[] = "/usr/velk/etc/private/domain_info";
constexpr char kDomainSid[] = "S-1-5-21-3366117491-745533666-2577289115";
constexpr char kDaSid[] = "S-1-5-21-3366117491-745533666-2577289115-512";
constexpr char kPassword[] = "Secret-Pass-42";

std::string Adapter(const std::string &tool) { return std::string(VELK_ADAPTER_DIR) + "/" + tool; }

std::string Captured(const std::string &name) {
  std::string text = sandbox::ReadFile(std::string(VELK_ADAPTER_TESTDATA) + "/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

struct Result {
  // Stays -1 when the program could not be started, which no exit status or signal result can
  // equal.
  int status = -1;
  std::string out;
};

// Any number above 2 would do: the join test checks that only 0, 1 and 2 are open in what the
// adapter runs.
constexpr int kStrayFd = 9;

// Runs a program with the environment plus `env_add`, feeding `input` on
// its standard input; its exit status and standard output.
Result RunProgram(const std::string &path, const Argv &args, const Argv &env_add = {},
                  const std::string &input = "") {
  std::vector<std::string> env_strings;
  for (char **e = environ; *e != nullptr; e++) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), env_add.begin(), env_add.end());
  std::vector<char *> envp;
  // The pointers are taken only once env_strings is complete. A later insertion could move the
  // strings and leave envp pointing at freed memory. The same order holds for argv below.
  for (std::string &e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv[0] is the program's own path, so the arguments proper start at index 1.
  Argv argv_strings = {path};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], in[2];
  // The child keeps only the copies made by dup2, which don't carry the close-on-exec flag. If it
  // also inherited in[1], it would hold its own standard input open and never see the end of it.
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // A descriptor its caller let through: what the adapter runs must not get it.
  posix_spawn_file_actions_addopen(&actions, kStrayFd, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Our copy of the write end has to go, or the read loop below would never reach end of file.
  close(out[1]);
  close(in[0]);
  Result r;
  // posix_spawn returns its error instead of setting errno. Two pipe ends are already closed here,
  // so the other two are closed before returning.
  if (rc != 0) {
    close(out[0]);
    close(in[1]);
    ADD_FAILURE() << "can't start " << path;
    return r;
  }
  if (!input.empty()) {
    // The input is written in full before any output is read, so it must fit in the pipe's buffer.
    // The longest one here is 12 bytes.
    EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  }
  // Closing this end gives the child its end of input, also when there was nothing to send.
  close(in[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Waiting comes after the output is drained. The other way round, a child with more output than
  // the pipe holds would block while we wait for it.
  waitpid(pid, &status, 0);
  // A child killed by signal 9 is reported as 137, the same scheme RunStockTool uses.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Leaves out argv[0], so the expected lists hold arguments only. The runs stay in the order they
// happened.
std::vector<Argv> ArgsOf(const sandbox::FakeProgram &fake) {
  std::vector<Argv> out;
  for (const auto &run : fake.Runs()) out.emplace_back(run.argv.begin() + 1, run.argv.end());
  return out;
}

// No argument of any run carries the password.
void ExpectNoPasswordInArgv(const sandbox::FakeProgram &fake) {
  for (const auto &run : fake.Runs())
    for (const std::string &a : run.argv)
      EXPECT_EQ(a.find(kPassword), std::string::npos) << a;
}

// A failed read gives a marker instead of "". Where the caller turns it into a number, atoll makes
// it 0, which fails the checks on ads:mtime.
std::string KeyOf(const char *path, const char *key) {
  char value[1024] = "";
  if (VLIBCFileGetKeyValue(path, key, value, sizeof value, 0) < 0) return "<unreadable>";
  return value;
}

// A stock net that answers as the captured domain controller did.
void AnswerLikeTheController(sandbox::FakeProgram &net) {
  net.On({"ads", "info"}).Prints(Captured("net_ads_info.txt"));
  net.On({"ads", "lookup"}).Prints(Captured("net_ads_lookup.txt"));
  net.On({"getdomainsid"}).Prints(Captured("net_getdomainsid.txt"));
  // The filter's place depends on the options before it.
  const std::string dir = VELK_ADAPTER_TESTDATA;
  // The script joins all its arguments into one string and looks for the filter anywhere in it. A
  // search for anything else succeeds with no replies.
  net.On({"ads", "search"})
      .Runs("case \"$*\" in\n"
            "  *'(objectClass=computer)'*) cat '" + dir + "/net_ads_search_dc.txt' ;;\n"
            "  *'(objectSid='*) cat '" + dir + "/net_ads_search_sid.txt' ;;\n"
            "  *'(objectClass=domain)'*) cat '" + dir + "/net_ads_search_domain.txt' ;;\n"
            "  *) echo 'Got 0 replies'; echo ;;\n"
            "esac\n");
}

TEST(AdapterPassthrough, ArgumentsEnvironmentInputOutputAndStatusReachTheStockTool) {
  // These are the command lines the adapter leaves to the stock tool. Some come close to its own:
  // "ads info" with options in front, and "-e" together with an option it doesn't handle.
  struct Case {
    const char *tool;
    Argv args;
    std::string input;
  } cases[] = {
      {"net", {"ads", "testjoin"}, ""},
      {"net", {"rpc", "testjoin"}, ""},
      {"net", {"setauthuser", "-U", "VELKTEST\\Administrator"}, ""},
      {"net", {"getauthuser"}, ""},
      {"net", {"lookup", "ldap", "velktest.lan"}, ""},
      {"net", {"-s", "/x.conf", "ads", "info"}, ""},  // options first: not ours to read
      {"net", {"ads", "leave", "-U", "admin", "--", "-k"}, ""},
      {"wbinfo", {"-D", "VELKTEST"}, ""},
      {"wbinfo", {"-s", kDaSid}, ""},
      {"wbinfo", {"-e", "-D"}, ""},
      {"nmblookup", {"-A", "10.218.0.2"}, ""},
      {"smbpasswd", {"-s", "-r", "dc1", "-U", "alice"}, "old\nnew\nnew\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + (c.args.empty() ? "" : c.args[0]));
    sandbox::FakeProgram stock(std::string("/usr/bin/") + c.tool);
    // Status 3 is not one the adapter is seen to give by itself in these tests, so it must have
    // come from the stock tool.
    auto &rule = stock.Otherwise().Prints("stock says\n").Exits(3);
    if (!c.input.empty()) rule.ReadsStdin();
    stock.Install();
    size_t before = stock.Runs().size();  // a fake's records outlive it
    Result r = RunProgram(Adapter(c.tool), c.args, {std::string("PASSWD=") + kPassword}, c.input);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "stock says\n");
    auto runs = stock.Runs();
    ASSERT_EQ(runs.size(), before + 1);
    EXPECT_EQ(Argv(runs.back().argv.begin() + 1, runs.back().argv.end()), c.args);
    EXPECT_EQ(runs.back().env["PASSWD"], kPassword);
    EXPECT_EQ(runs.back().stdin_data, c.input);
    ExpectNoPasswordInArgv(stock);
  }
}

TEST(AdapterPassthrough, AMissingStockToolIsExitStatus127) {
  // The adapter itself still starts. What is missing is the program it hands over to.
  sandbox::Remove("/usr/bin/nmblookup");
  EXPECT_EQ(RunProgram(Adapter("nmblookup"), {"-A", "10.0.0.1"}).status, 127);
}

TEST(AdapterNetAdsInfo, KeyFormWithTheWorkgroupAskedOfTheControllerThatAnswered) {
  sandbox::FakeProgram net("/usr/bin/net");
  AnswerLikeTheController(net);
  net.Install();
  std::time_t before = std::time(nullptr);
  Result r = RunProgram(Adapter("net"), {"ads", "info", "-I", "10.218.0.2"});
  ASSERT_EQ(r.status, 0);
  // The newlines on both sides tie the match to a whole line, so neither a longer key nor a longer
  // value can satisfy it.
  EXPECT_NE(r.out.find("\nRealm=VELKTEST.LAN\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nKDC_server=10.218.0.2\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nServer_time_offset=0\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nworkgroup=VELKTEST\n"), std::string::npos);
  // The -I of the command line has become -S, and the lookup goes to that same address rather than
  // to whichever controller stock net would find.
  EXPECT_EQ(ArgsOf(net), (std::vector<Argv>{{"ads", "info", "-S", "10.218.0.2"},
                                            {"ads", "lookup", "-S", "10.218.0.2"}}));

  EXPECT_EQ(KeyOf(kDomainInfo, "ads:dc_name"), "dc1.velktest.lan");
  long long mtime = std::atoll(KeyOf(kDomainInfo, "ads:mtime").c_str());
  // The recorded time must lie between the clock before the run and the clock now.
  EXPECT_GE(mtime, static_cast<long long>(before));
  EXPECT_LE(mtime, static_cast<long long>(std::time(nullptr)));
}

// The controller that has just answered is asked for its NetBIOS name
// again when that run reached none; the first question itself is never
// repeated (the join's probes need a quick no).
TEST(AdapterNetAdsInfo, TheFollowUpToAControllerThatAnsweredIsAskedAgain) {
  const std::string unreached =
      "ads_connect: No logon servers are currently available to service the logon request.\n";
  sandbox::FakeProgram net("/usr/bin/net");
  net.On({"ads", "lookup"}).PrintsToStderr(unreached).Exits(255).Times(1);
  AnswerLikeTheController(net);
  net.Install();
  Result r = RunProgram(Adapter("net"), {"ads", "info", "-S", "10.218.0.2"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nworkgroup=VELKTEST\n"), std::string::npos) << r.out;
  // (Between the two, stock net's cache of unreachable controllers is read,
  // here empty.)
  EXPECT_EQ(ArgsOf(net), (std::vector<Argv>{{"ads", "info", "-S", "10.218.0.2"},
                                            {"ads", "lookup", "-S", "10.218.0.2"},
                                            {"cache", "list"},
                                            {"ads", "lookup", "-S", "10.218.0.2"}}));

  sandbox::FakeProgram dead("/usr/bin/net");
  dead.On({"ads", "info"}).PrintsToStderr(unreached).Exits(255);
  dead.Install();
  size_t before = dead.Runs().size();
  EXPECT_EQ(RunProgram(Adapter("net"), {"ads", "info", "-S", "10.218.0.99"}).status, 255);
  EXPECT_EQ(dead.Runs().size(), before + 1);
}

TEST(AdapterNetAdsInfo, FailuresAndDeadControllersAreNotSuccesses) {
  struct Case {
    const char *name;
    std::string stock_out;
    int stock_status, status;
  } cases[] = {
      {"stock fails", "Didn't find the ldap server!\n", 255, 255},
      {"stock exits 2", "", 2, 2},
      // With a realm configured stock net exits 0 for a server that never answered.
      {"dead server", Captured("net_ads_info_dead_server.txt"), 0, 255},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Removed for each case, so a file found afterwards can only come from this run.
    sandbox::Remove(kDomainInfo);
    sandbox::FakeProgram net("/usr/bin/net");
    net.On({"ads", "info"}).Prints(c.stock_out).Exits(c.stock_status);
    // The lookup would succeed if it were asked, so a wrong follow-up would show both in the
    // output and in the number of runs.
    net.On({"ads", "lookup"}).Prints(Captured("net_ads_lookup.txt"));
    net.Install();
    size_t before = net.Runs().size();
    Result r = RunProgram(Adapter("net"), {"ads", "info", "-S", "10.218.0.99"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.find("workgroup="), std::string::npos);
    EXPECT_FALSE(sandbox::Exists(kDomainInfo));
    EXPECT_EQ(net.Runs().size(), before + 1);  // no lookup of a controller that did not answer
  }
}

TEST(AdapterNetAdsInfo, TheLibraryFindsTheWorkgroupInIt) {
  // The adapter takes its place at /usr/local/bin/net, while /usr/bin/net is the fake it calls in
  // turn. The mode makes the copy executable.
  sandbox::WriteFile("/usr/local/bin/net", sandbox::ReadFile(Adapter("net")), 0755);
  sandbox::FakeProgram net("/usr/bin/net");
  AnswerLikeTheController(net);
  net.Install();
  // This nmblookup fails and must not even be run: the workgroup has to come from the adapter's
  // output alone.
  sandbox::FakeProgram nmb("/usr/local/bin/nmblookup");
  nmb.Otherwise().Exits(1);
  nmb.Install();
  char workgroup[128] = "";
  ASSERT_EQ(VELKWinsWorkgroup(workgroup, sizeof workgroup, "10.218.0.2:389"), 0);
  EXPECT_STREQ(workgroup, "VELKTEST");
  // The adapter's key form has also ended up in the adsinfo file, where the platform reader finds
  // the realm.
  EXPECT_EQ(KeyOf("/usr/velk/etc/private/adsinfo", "Realm"), "VELKTEST.LAN");
  EXPECT_TRUE(nmb.Runs().empty());
}

Argv JoinArgs() {
  // Mixes options the follow-up questions need, -s and -S, with some they must not repeat: -U,
  // createcomputer and -k.
  return {"ads", "join", "-U", "Administrator", "-s", "/usr/velk/etc/smb.ads",
          "-S", "dc1.velktest.lan", "createcomputer=OU=Labs,OU=Engineering", "-k"};
}

TEST(AdapterNetAdsJoin, PassesTheJoinThroughAndRecordsTheDomain) {
  sandbox::FakeProgram net("/usr/bin/net");
  net.On({"ads", "join"})
      .Prints("Using short domain name -- VELKTEST\nJoined 'APPL7' to dns domain 'velktest.lan'\n");
  AnswerLikeTheController(net);
  net.Install();
  Result r = RunProgram(Adapter("net"), JoinArgs(), {std::string("PASSWD=") + kPassword});
  ASSERT_EQ(r.status, 0);
  // The output is the join's alone. Nothing the follow-up questions print may be mixed into it.
  EXPECT_EQ(r.out,
            "Using short domain name -- VELKTEST\nJoined 'APPL7' to dns domain 'velktest.lan'\n");

  auto runs = net.Runs();
  ASSERT_FALSE(runs.empty());
  // The join must be the first run, with its arguments untouched, since the questions after it
  // only make sense once it has succeeded.
  EXPECT_EQ(Argv(runs[0].argv.begin() + 1, runs[0].argv.end()), JoinArgs());
  EXPECT_EQ(runs[0].env["PASSWD"], kPassword);
  ExpectNoPasswordInArgv(net);
  for (const auto &run : runs) EXPECT_EQ(run.open_fds, (std::vector<int>{0, 1, 2}));
  // The follow-up questions use the join's configuration and controller.
  auto args = ArgsOf(net);
  // Fatal, because the next line reads args[1].
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[1], (Argv{"ads", "info", "-s", "/usr/velk/etc/smb.ads", "-S", "dc1.velktest.lan"}));

  struct Key {
    const char *key, *value;
  } keys[] = {
      {"ads:dc_name", "dc1.velktest.lan"},
      {"ads:domain_sid", kDomainSid},
      {"rpc:server_type", "Samba 4.17.12-Debian"},
      {"rpc:server_os", "Samba"},
  };
  for (const Key &k : keys) EXPECT_EQ(KeyOf(kDomainInfo, k.key), k.value) << k.key;
  long long mtime = std::atoll(KeyOf(kDomainInfo, "ads:mtime").c_str());
  // Allows 5 s either way between the recorded time and the clock now.
  EXPECT_LE(std::llabs(mtime - static_cast<long long>(std::time(nullptr))), 5);
}

TEST(AdapterNetAdsJoin, AFailedJoinKeepsItsStatusAndRecordsNothing) {
  // An earlier record is put in place, so the test can tell a file left alone from one rewritten
  // or removed.
  sandbox::WriteFile(kDomainInfo, "ads:dc_name=old.dc\n");
  sandbox::FakeProgram net("/usr/bin/net");
  net.On({"ads", "join"}).Prints("Failed to join domain: ...\n").Exits(255);
  AnswerLikeTheController(net);
  net.Install();
  Result r = RunProgram(Adapter("net"), JoinArgs(), {std::string("PASSWD=") + kPassword});
  EXPECT_EQ(r.status, 255);
  // The join is the only run: after a failure no follow-up question is asked.
  EXPECT_EQ(net.Runs().size(), 1u);
  EXPECT_EQ(sandbox::ReadFile(kDomainInfo), "ads:dc_name=old.dc\n");
}

TEST(AdapterNetAdsSid, RefusesWhatWouldChangeTheFilter) {
  sandbox::FakeProgram net("/usr/bin/net");
  // The fake would answer any question with a valid object, so empty output shows that the adapter
  // itself refused.
  net.Otherwise().Prints(Captured("net_ads_search_sid.txt"));
  net.Install();
  // Brackets would close the filter's clause and open another, and "*" would match more than one
  // SID. "S-1-5--21" has an empty part and "S-1-" ends without a number. The attribute name is
  // held to the same care, and leaving it out is an error too.
  struct Case {
    Argv args;
  } cases[] = {
      {{"ads", "sid", "-P", "S-1-5-21-1)(objectClass=*", "sAMAccountName"}},
      {{"ads", "sid", "-P", "S-1-5-21-*", "sAMAccountName"}},
      {{"ads", "sid", "-P", "S-1-5--21", "sAMAccountName"}},
      {{"ads", "sid", "-P", "S-1-", "sAMAccountName"}},
      {{"ads", "sid", "-P", kDaSid, "sAMAccountName)(x"}},
      {{"ads", "sid", "-P", kDaSid}},
  };
  for (const Case &c : cases) {
    Result r = RunProgram(Adapter("net"), c.args);
    EXPECT_EQ(r.status, 255) << c.args[3];
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(net.Runs().empty());
}

// What the SID's object holds, and whether the machine account binds, is
// read over LDAP: velkdb_fetch_test and the end-to-end cases.

TEST(AdapterNetAdsVelkdb, WithoutASubcommandIsAUsageError) {
  // The fake has no answers set. It is there to show that no stock run takes place.
  sandbox::FakeProgram net("/usr/bin/net");
  net.Install();
  EXPECT_EQ(RunProgram(Adapter("net"), {"ads", "velkdb"}).status, 255);
  EXPECT_TRUE(net.Runs().empty());
}

// A stock wbinfo over the captured domain, with one trusted domain more.
void AnswerLikeWinbind(sandbox::FakeProgram &wbinfo, bool trusted_info_fails) {
  std::string table = Captured("wbinfo_trusted_domains_verbose.txt");
  // Takes everything from the VELKTEST row to the end of the table, so that row has to be the last
  // one in the capture.
  std::string row = table.substr(table.find("\nVELKTEST ") + 1);
  // The first 29 characters are the name and DNS columns. The replacement is equally long, which
  // keeps the later columns in place, and the trust type stays that of the copied row.
  row.replace(0, 29, "OTHER           OTHERDOM.LAN ");
  wbinfo.On({"--trusted-domains", "--verbose"}).Prints(table + row);
  wbinfo.On({"--domain-info=VELKTEST"}).Prints(Captured("wbinfo_domain_info.txt"));
  if (trusted_info_fails)
    wbinfo.On({"--domain-info=OTHER"}).Prints("Could not get domain info\n").Exits(1);
  else
    wbinfo.On({"--domain-info=OTHER"}).Prints("Name : OTHER\nSID : S-1-5-21-7-8-9\n");
}

TEST(AdapterWbinfoDomains, ListAndTrustFileOfTheServedDomains) {
  sandbox::FakeProgram wbinfo("/usr/bin/wbinfo");
  AnswerLikeWinbind(wbinfo, false);
  wbinfo.Install();
  Result list = RunProgram(Adapter("wbinfo"), {"-e"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "VELKTEST\nOTHER\n");
  Result info = RunProgram(Adapter("wbinfo"), {"-e", "--verbose"});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out, std::string("[VELKTEST]\n\tFQDN=VELKTEST.LAN\n\tSID=") + kDomainSid +
                          "\n[OTHER]\n\tFQDN=OTHERDOM.LAN\n\tSID=S-1-5-21-7-8-9\n");
}

TEST(AdapterWbinfoDomains, ATrustedDomainWinbindCantReachKeepsItsSectionWithoutSid) {
  sandbox::FakeProgram wbinfo("/usr/bin/wbinfo");
  AnswerLikeWinbind(wbinfo, true);
  wbinfo.Install();
  // The options come in the opposite order to the test above and must mean the same.
  Result info = RunProgram(Adapter("wbinfo"), {"--verbose", "-e"});
  EXPECT_EQ(info.status, 0);
  // The name and FQDN come from the trust table, so they survive when the question about the
  // domain itself fails. Only the SID stays empty, and the exit status is still 0.
  EXPECT_NE(info.out.find("[OTHER]\n\tFQDN=OTHERDOM.LAN\n\tSID=\n"), std::string::npos) << info.out;
}

TEST(AdapterWbinfoDomains, NoDomainOrNoWinbindIsAFailure) {
  // Three ways to end up without a domain: a proper table with nothing but local rows, a failing
  // wbinfo, and a wbinfo that exits 0 but prints no table.
  struct Case {
    const char *name;
    std::string out;
    int stock_status;
  } cases[] = {
      {"only local domains",
       "Domain Name     DNS Domain    Trust Type  Transitive  In   Out\n"
       "BUILTIN                       Local\nAPPL7                         Local\n",
       0},
      {"winbind not running", "", 1},
      {"not a table", "Ping to winbindd succeeded\n", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::FakeProgram wbinfo("/usr/bin/wbinfo");
    wbinfo.On({"--trusted-domains"}).Prints(c.out).Exits(c.stock_status);
    wbinfo.Install();
    for (Argv args : {Argv{"-e"}, Argv{"-e", "--verbose"}}) {
      Result r = RunProgram(Adapter("wbinfo"), args);
      // Which failure status it is stays open. What counts is that it isn't 0 and that no partial
      // list is printed.
      EXPECT_NE(r.status, 0);
      EXPECT_EQ(r.out, "");
    }
  }
}

}  // namespace
