// Plug-in actions: which executables of an action's directory run, in what
// order, with which arguments and environment, and what a failing plug-in
// or a bad name does to the result.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "vlibc.h"

namespace {

using Lines = std::vector<std::string>;

// Recorder scripts append here, so the order of the lines is the order of the runs. Tests compare
// the whole file, which means that a line left by an earlier run would fail them.
constexpr char kLog[] = "/tmp/plugins.log";
// The last two parts are the category and the action that Prepare asks for by default; change them
// together.
const std::string kDir = "/usr/velk/etc/plugins/test/act";

// Appends "name|arg1|arg2..." to the log and its VELK_PLUGIN_* variables,
// sorted, to /tmp/env.<name>; then exits with `status`.
std::string Recorder(int status = 0) {
  // The name comes from $0, so a link reports its own name and not its target's. The log line is
  // written before the exit, so a plug-in told to fail still leaves its trace. The log grows from
  // phase to phase, while env.<name> keeps just the latest one.
  return "#!/bin/sh\n"
         "n=$(basename \"$0\")\n"
         "line=\"$n\"\n"
         "for a in \"$@\"; do line=\"$line|$a\"; done\n"
         "printf '%s\\n' \"$line\" >> " +
         std::string(kLog) +
         "\n"
         "env | grep '^VELK_PLUGIN_' | sort > /tmp/env.$n\n"
         "exit " +
         std::to_string(status) + "\n";
}

void Install(const std::string &name, const std::string &script = Recorder(),
             mode_t mode = 0755) {
  sandbox::WriteFile(kDir + "/" + name, script, mode);
}

Lines ReadLines(const std::string &path) {
  return sandbox::SplitLines(sandbox::ReadFile(path));
}

// Callers repeat the null check with ASSERT_NE, because a fatal assertion can't be used in a
// function that returns a value. They also owe the handle a VLIBPluginExit.
VLIBPlugin *Prepare(const char *category = "test", const char *action = "act") {
  VLIBPlugin *h = nullptr;
  EXPECT_EQ(VLIBPluginSDKInit(category, action, &h), 0);
  EXPECT_NE(h, nullptr);
  return h;
}

TEST(Plugin, RunsTheRunnableFilesOfTheActionInNameOrderWithArgvAndEnvironment) {
  // Installed out of name order, so that the order of creation can't pass for the sorted one.
  Install("20-b");
  Install("10-a");
  Install("3-c");
  // From here on come the entries to skip: no execute bit, a leading dot, a directory and, below,
  // a link to nothing. The link to a real program outside the directory does count.
  Install("README", "not a program\n", 0644);
  Install(".50-hidden");
  sandbox::MakeDirs(kDir + "/40-dir");
  sandbox::WriteFile("/usr/local/libexec/linked", Recorder(), 0755);
  ASSERT_EQ(symlink("/usr/local/libexec/linked", (kDir + "/30-link").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", (kDir + "/35-dangling").c_str()), 0);

  VLIBPlugin *h = Prepare();
  ASSERT_NE(h, nullptr);
  EXPECT_NE(VLIBPluginHasInit(h), 0);
  EXPECT_EQ(VLIBPluginSetArg(h, "TYPE", "domain"), 0);
  EXPECT_EQ(VLIBPluginSetArg(h, "DOMAIN", "CORP.EXAMPLE"), 0);
  EXPECT_EQ(VLIBPluginSetArgByInt(h, "RESULT", -5), 0);
  // The result is the number of plug-ins run: 10-a, 20-b, 3-c and 30-link make 4. The phase goes
  // in front of the arguments as PHASE=5.
  EXPECT_EQ(VLIBPluginAction(5, h), 4);
  VLIBPluginExit(h);

  // Byte order: "3-c" sorts before "30-link" ('-' is below '0').
  EXPECT_EQ(ReadLines(kLog), (Lines{
                                 "10-a|PHASE=5|TYPE=domain|DOMAIN=CORP.EXAMPLE|RESULT=-5",
                                 "20-b|PHASE=5|TYPE=domain|DOMAIN=CORP.EXAMPLE|RESULT=-5",
                                 "3-c|PHASE=5|TYPE=domain|DOMAIN=CORP.EXAMPLE|RESULT=-5",
                                 "30-link|PHASE=5|TYPE=domain|DOMAIN=CORP.EXAMPLE|RESULT=-5",
                             }));
  // The same pairs under a prefix. The script sorts them, so this order says nothing about the
  // order in which they were set.
  EXPECT_EQ(ReadLines("/tmp/env.10-a"), (Lines{
                                            "VELK_PLUGIN_DOMAIN=CORP.EXAMPLE",
                                            "VELK_PLUGIN_PHASE=5",
                                            "VELK_PLUGIN_RESULT=-5",
                                            "VELK_PLUGIN_TYPE=domain",
                                        }));
  // Two dots, because the file's own name starts with one.
  EXPECT_FALSE(sandbox::Exists("/tmp/env..50-hidden"));
}

TEST(Plugin, AnArgumentSetAgainKeepsItsPlaceAndValuesPassVerbatimWithoutAShell) {
  Install("p");
  VLIBPlugin *h = Prepare();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(VLIBPluginSetArg(h, "A", "1"), 0);
  EXPECT_EQ(VLIBPluginSetArg(h, "B", "two words \"quoted\""), 0);
  // If a shell ever evaluated this value, /tmp/pwned would exist at the end of the test.
  EXPECT_EQ(VLIBPluginSetArg(h, "C", "$(touch /tmp/pwned);`touch /tmp/pwned`"), 0);
  EXPECT_EQ(VLIBPluginSetArg(h, "D_1", ""), 0);
  // A goes from 1 to 3 but stays ahead of B in both phases.
  EXPECT_EQ(VLIBPluginSetArgByInt(h, "A", 3), 0);
  EXPECT_EQ(VLIBPluginAction(4, h), 1);
  // Arguments stay with the handle from phase to phase.
  EXPECT_EQ(VLIBPluginSetArgByInt(h, "RESULT", 0), 0);
  EXPECT_EQ(VLIBPluginAction(5, h), 1);
  VLIBPluginExit(h);

  // RESULT was set after phase 4 had run, so it shows in the second line alone. The empty D_1 is
  // still passed, as "D_1=".
  EXPECT_EQ(ReadLines(kLog),
            (Lines{
                "p|PHASE=4|A=3|B=two words \"quoted\"|C=$(touch /tmp/pwned);`touch /tmp/pwned`|D_1=",
                "p|PHASE=5|A=3|B=two words \"quoted\"|C=$(touch /tmp/pwned);`touch /tmp/pwned`|D_1=|"
                "RESULT=0",
            }));
  EXPECT_FALSE(sandbox::Exists("/tmp/pwned"));
}

TEST(Plugin, TheSetOfPluginsIsFixedWhenTheHandleIsPrepared) {
  Install("1-early");
  VLIBPlugin *h = Prepare();
  ASSERT_NE(h, nullptr);
  // The directory now holds two runnable files, but the handle was prepared with one, so the
  // action returns 1.
  Install("2-late");
  EXPECT_EQ(VLIBPluginAction(5, h), 1);
  VLIBPluginExit(h);
  EXPECT_EQ(ReadLines(kLog), (Lines{"1-early|PHASE=5"}));
}

TEST(Plugin, AnActionWithoutADirectoryIsPreparedAndRunsNothing) {
  Install("p");  // of another action
  struct Case {
    const char *category, *action;
  };
  // First a missing action in a category that exists, then a missing category. Both give a valid
  // handle whose action returns 0, which is not an error.
  for (const Case &c : {Case{"test", "none"}, Case{"nocategory", "act"}}) {
    SCOPED_TRACE(std::string(c.category) + "/" + c.action);
    VLIBPlugin *h = Prepare(c.category, c.action);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(VLIBPluginHasInit(h), 0);
    EXPECT_EQ(VLIBPluginAction(5, h), 0);
    VLIBPluginExit(h);
  }
  EXPECT_FALSE(sandbox::Exists(kLog));
  EXPECT_EQ(VLIBPluginHasInit(nullptr), 0);
  VLIBPluginExit(nullptr);
}

TEST(Plugin, AFailingPluginMakesTheResultNegativeButTheOthersStillRun) {
  Install("1-ok");
  Install("2-fails", Recorder(3));
  // It has the execute bit and is therefore picked, but the start fails because its interpreter
  // does not exist.
  Install("3-bad-interpreter", "#!/nonexistent/sh\n");
  Install("4-ok");
  VLIBPlugin *h = Prepare();
  ASSERT_NE(h, nullptr);
  VLIBCErrSetEx(0, nullptr, 0);
  EXPECT_LT(VLIBPluginAction(5, h), 0);
  // The last failure's code: the plug-in that could not be started.
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN);
  VLIBPluginExit(h);
  EXPECT_EQ(ReadLines(kLog), (Lines{"1-ok|PHASE=5", "2-fails|PHASE=5", "4-ok|PHASE=5"}));

  // With this one gone, the exit status 3 of 2-fails is the sole failure left and its own code can
  // be seen. A new handle is needed, since the old one keeps the set it was prepared with.
  sandbox::Remove(kDir + "/3-bad-interpreter");
  h = Prepare();
  ASSERT_NE(h, nullptr);
  VLIBCErrSetEx(0, nullptr, 0);
  EXPECT_LT(VLIBPluginAction(4, h), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBPLUGIN_ERR_FAILED);
  VLIBPluginExit(h);
}

TEST(Plugin, BadNamesAndMissingArgumentsAreRefused) {
  struct Case {
    const char *category;
    const char *action;
  };
  const Case init_cases[] = {
      {"", "act"}, {"test", ""},      {"a/b", "act"}, {"test", "../act"}, {".", "act"},
      {"..", "act"}, {"test", ".."}, {nullptr, "act"}, {"test", nullptr},
  };
  for (const Case &c : init_cases) {
    SCOPED_TRACE(std::string(c.category ? c.category : "(null)") + " " +
                 (c.action ? c.action : "(null)"));
    // The variable's own address serves as a non-null start value, so a null afterwards proves
    // that the call wrote it.
    VLIBPlugin *h = reinterpret_cast<VLIBPlugin *>(&h);  // must be cleared
    VLIBCErrSetEx(0, nullptr, 0);
    EXPECT_LT(VLIBPluginSDKInit(c.category, c.action, &h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG);
  }
  EXPECT_LT(VLIBPluginSDKInit("test", "act", nullptr), 0);

  Install("p");
  VLIBPlugin *h = Prepare();
  ASSERT_NE(h, nullptr);
  // PHASE has the right form but is refused because the action supplies it itself. The cast gives
  // the null the same type as the other items, without which the list has no single element type.
  for (const char *name : {"", "A=B", "A B", "1A", "PHASE", "A-B", "A\n", static_cast<const char *>(nullptr)}) {
    SCOPED_TRACE(name ? name : "(null)");
    VLIBCErrSetEx(0, nullptr, 0);
    EXPECT_LT(VLIBPluginSetArg(h, name, "v"), 0);
    EXPECT_LT(VLIBPluginSetArgByInt(h, name, 1), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG);
  }
  EXPECT_LT(VLIBPluginSetArg(h, "A", nullptr), 0);
  EXPECT_LT(VLIBPluginSetArg(nullptr, "A", "v"), 0);
  EXPECT_LT(VLIBPluginSetArgByInt(nullptr, "A", 1), 0);
  EXPECT_LT(VLIBPluginAction(5, nullptr), 0);
  // The refusals leave the handle usable, and the log below shows that none of the refused
  // arguments got in.
  EXPECT_EQ(VLIBPluginAction(5, h), 1);
  VLIBPluginExit(h);
  EXPECT_EQ(ReadLines(kLog), (Lines{"p|PHASE=5"}));
}

TEST(Plugin, ADirectoryThatIsInTheWayIsAFailureToPrepare) {
  // Unlike a missing directory, which prepares an empty handle, a plain file at this path fails
  // with VLIBC_ERR_OPEN.
  sandbox::WriteFile(kDir, "a file where the action's directory belongs\n");
  VLIBPlugin *h = reinterpret_cast<VLIBPlugin *>(&h);
  EXPECT_LT(VLIBPluginSDKInit("test", "act", &h), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN);
  EXPECT_EQ(VLIBPluginHasInit(h), 0);
  VLIBPluginExit(h);
}

}  // namespace
