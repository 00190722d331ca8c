// What an integrator and an administrator get from the install step and the
// packages: run in the sandbox's throw-away root, so the host stays as it was.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"

namespace {

// A status of -1 means the shell could not be started. A script that ran gives its exit code, or
// 128 plus the signal that ended it.
struct Out {
  int status = -1;
  std::string text;  // stdout and stderr together
};

// Runs a shell script with a plain root's environment.
Out Sh(const std::string &script) {
  // One fixed name, written again by every call, so scripts run one after another and not side by
  // side.
  const std::string file = "/tmp/install_test.sh";
  // With "set -e" a script stops at its first failing command and that status becomes the result,
  // so steps need no checks of their own; of a pipeline only the last command counts. "exec 2>&1"
  // puts error messages into the text the assertions print.
  sandbox::WriteFile(file, "set -eu\nexport PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8\n"
                           "exec 2>&1\n" + script, 0755);
  Out out;
  FILE *p = popen(("/bin/sh " + file).c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
  // Reached only once the pipe is at its end. Closing earlier could kill a script that is still
  // writing with SIGPIPE and report that as its result.
  int st = pclose(p);
  // The shell's own convention: a script ended by SIGKILL gives 128 + 9 = 137.
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return out;
}

// A C program outside the source tree that uses the header, the error
// state the header points to, and the library.
constexpr char kConsumer[] = R"(#include <stdio.h>
#include <velkwins.h>
#include <vlibc.h>
int main(void) {
    /* A null step is refused by the argument check: -1 and 0x0D00. */
    int rc = VELKWinsJoinStateSet(NULL, "start");
    printf("rc=%d error=0x%04X\n", rc, (unsigned)VLIBCErrGet());
    return rc == -1 && VLIBCErrGet() == 0x0D00 ? 0 : 1;
}
)";
// Only C is enabled, so the imported target has to be usable from a plain C link, and the package
// has to accept a request for version 7.
constexpr char kCMakeLists[] = R"(cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(velkwins 7 REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE velkwins::velkwins)
target_compile_options(consumer PRIVATE -std=c99 -pedantic -Werror -Wall)
)";
// Outside the directories the loader searches by itself, so a program finds this library only
// through a run path.
constexpr char kPrefix[] = "/opt/velkwins";

// The sandbox shows the build tree read-only; installing and packaging write
// their records into it, so they get a throw-away layer over it.
class Writable : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Mounts the overlay on the build directory itself: reads still see the build tree, writes go
    // to /tmp/build-upper, and the paths recorded in the tree stay valid. The upper and work
    // directories must lie on one file system, which /tmp gives them.
    Out m = Sh(std::string("mkdir -p /tmp/build-upper /tmp/build-work\n"
                           "mount -t overlay overlay -o lowerdir=") + VELK_BUILD_DIR +
               ",upperdir=/tmp/build-upper,workdir=/tmp/build-work " + VELK_BUILD_DIR + "\n");
    ASSERT_EQ(m.status, 0) << m.text;
  }
};

bool IsLinkTo(const std::string &link, const std::string &target) {
  char buf[4096];
  // readlink() adds no terminating zero, so the text is built from the returned length. A missing
  // file or one that is not a link gives -1 and so false. The target is compared as written, not
  // resolved.
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  return n > 0 && std::string(buf, static_cast<size_t>(n)) == target;
}

class InstallTree : public Writable {};
class DebianPackages : public Writable {};

TEST_F(InstallTree, FollowsThePrefixAndKeepsTheApplianceToolPath) {
  // Every test of this suite installs for itself, so none depends on another having run before.
  Out inst = Sh(std::string("cmake --install ") + VELK_BUILD_DIR + " --prefix " + kPrefix);
  ASSERT_EQ(inst.status, 0) << inst.text;
  const std::string p = kPrefix;
  for (const std::string &f :
       {p + "/lib/libvelkwins.so.7", p + "/lib/libvelkwins.so", p + "/lib/libvelkplatform.so.1",
        p + "/include/velkwins.h", p + "/include/vlibc.h", p + "/sbin/velkwin",
        p + "/lib/pkgconfig/velkwins.pc", p + "/lib/cmake/velkwins/velkwinsConfig.cmake",
        p + "/share/man/man8/velkwin.8", p + "/share/man/man3/velkwins.3",
        p + "/share/bash-completion/completions/velkwin", p + "/share/cockpit/velkwin/index.html",
        p + "/libexec/velkrealmd"}) {
    EXPECT_TRUE(sandbox::Exists(f)) << f;
  }
  // The web console's page runs the tool of this install.
  EXPECT_NE(sandbox::ReadFile(p + "/share/cockpit/velkwin/paths.js")
                .find("\"" + p + "/sbin/velkwin\""),
            std::string::npos)
      << sandbox::ReadFile(p + "/share/cockpit/velkwin/paths.js");
  // This path lies outside the prefix: whatever prefix is chosen, the appliance's fixed path leads
  // to the installed tool.
  EXPECT_TRUE(IsLinkTo("/usr/velk/sbin/velkwin", p + "/sbin/velkwin"));
  // The tool finds the library of its own install, without ldconfig.
  Out v = Sh("/usr/velk/sbin/velkwin --version");
  EXPECT_EQ(v.status, 0) << v.text;
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(v.text.rfind(std::string("velkwin ") + VELK_VERSION, 0), 0u) << v.text;
  // Again over the first install: the link is replaced, not refused.
  inst = Sh(std::string("cmake --install ") + VELK_BUILD_DIR + " --prefix " + kPrefix);
  EXPECT_EQ(inst.status, 0) << inst.text;
}

TEST_F(InstallTree, ACProgramBuildsThroughPkgConfigAndThroughFindPackage) {
  Out inst = Sh(std::string("cmake --install ") + VELK_BUILD_DIR + " --prefix " + kPrefix +
                " >/dev/null");
  ASSERT_EQ(inst.status, 0) << inst.text;
  sandbox::WriteFile("/tmp/consumer/main.c", kConsumer);
  sandbox::WriteFile("/tmp/consumer/CMakeLists.txt", kCMakeLists);
  const std::string p = kPrefix;
  // The run path is taken from the package's libdir variable; without it the program would link
  // and then fail to start. The program's exit status ends the script and is 0 only if both the
  // return value and the error code are right.
  Out pc = Sh("cd /tmp/consumer\n"
              "export PKG_CONFIG_PATH=" + p + "/lib/pkgconfig\n"
              "pkg-config --modversion velkwins\n"
              "cc -std=c99 -pedantic -Werror -Wall " VELK_CONSUMER_CFLAGS " main.c -o by-pkg-config "
              "$(pkg-config --cflags --libs velkwins) "
              "-Wl,-rpath,$(pkg-config --variable=libdir velkwins)\n"
              "./by-pkg-config\n");
  EXPECT_EQ(pc.status, 0) << pc.text;
  // The line feed closes the version: 7.1 would otherwise also be found in 7.10.
  EXPECT_NE(pc.text.find(std::string(VELK_VERSION) + "\n"), std::string::npos) << pc.text;
  EXPECT_NE(pc.text.find("rc=-1 error=0x0D00"), std::string::npos) << pc.text;

  // No run path is given here, because CMake records the library's directory in programs it links
  // in a build tree. Only standard output is thrown away, so compiler errors still reach the
  // failure message.
  Out cm = Sh("cd /tmp/consumer\n"
              "cmake -S . -B build -DCMAKE_PREFIX_PATH=" + p +
              " -DCMAKE_C_FLAGS='" VELK_CONSUMER_CFLAGS "' >/dev/null\n"
              "cmake --build build >/dev/null\n"
              "./build/consumer\n");
  EXPECT_EQ(cm.status, 0) << cm.text;
  EXPECT_NE(cm.text.find("rc=-1 error=0x0D00"), std::string::npos) << cm.text;
}

TEST_F(InstallTree, ManPagesRenderWithoutWarningsAndNameEveryCommand) {
  Out inst = Sh(std::string("cmake --install ") + VELK_BUILD_DIR + " --prefix " + kPrefix +
                " >/dev/null");
  ASSERT_EQ(inst.status, 0) << inst.text;
  for (const char *page : {"8 velkwin", "3 velkwins"}) {
    SCOPED_TRACE(page);
    // The page and the warnings go to separate files and only the warnings are printed, so any
    // text at all is a failure. If man itself fails, the script stops before the cat and the
    // status tells.
    Out r = Sh(std::string("MANWIDTH=80 man --warnings -M ") + kPrefix + "/share/man " + page +
               " 2>/tmp/man.err >/tmp/man.out\ncat /tmp/man.err\n");
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.text, "") << "warnings";
    // A page that renders to almost nothing gives no warnings either, so its size is checked as
    // well.
    EXPECT_GT(sandbox::ReadFile("/tmp/man.out").size(), 2000u);
  }
  // Every command of the tool's own overview has its entry.
  Out list = Sh(std::string(VELKWIN_PATH) +
                " --help | awk '/^commands:/ {on = 1; next} on && /^  [^ ]/ {print $1}'");
  ASSERT_EQ(list.status, 0);
  const std::string page = Sh(std::string("MANWIDTH=200 man -M ") + kPrefix +
                              "/share/man 8 velkwin").text;
  std::vector<std::string> commands = sandbox::SplitLines(list.text);
  // Guards the loop below, which would pass without checking anything if awk had found no
  // commands.
  EXPECT_GT(commands.size(), 15u);
  // An entry begins its line after seven blanks, the indent man gives to body text. A command
  // merely mentioned within a sentence does not count.
  for (const std::string &c : commands)
    EXPECT_NE(page.find("\n       " + c), std::string::npos) << c << " has no entry";
}

TEST(Completion, OffersCommandsOptionsAndSubcommandWords) {
  struct Case {
    std::vector<std::string> words;  // after "velkwin"; the last is the one completed
    std::string offered;
  };
  const Case cases[] = {
      {{"us"}, "users"},
      {{"-"}, "-updateDomain --help --version -v"},
      {{"-v", "refresh", "--"}, "--help --users --groups --domain --full"},
      {{"users", "--pa"}, "--page --page-size"},
      {{"users", "--sort", ""}, ""},  // a value is the user's
      {{"join", "corp", "alice", "--p"}, "--password-stdin"},
      {{"leave", "WORKGROUP", "--re"}, "--remove-account"},
      {{"leave", "WORKGROUP", "--remove-account", ""}, ""},  // the administrator's name
      {{"wins", ""}, "get set check"},
      {{"trusts", "f"}, "fqdn"},
      {{"status", "--"}, "--help --json"},
  };
  for (const Case &c : cases) {
    std::string words = std::string("'") + VELKWIN_PATH + "'";
    // The quotes keep an empty word as a word of its own, which is how completion after a blank is
    // asked for. A word must not hold a single quote itself.
    for (const std::string &w : c.words) words += " '" + w + "'";
    SCOPED_TRACE(words);
    // With "bash -c" the first argument becomes $0, here the completion script, and the rest
    // become the words. For {"wins", ""} there are three, the tool's path first, so COMP_CWORD is
    // 2 and points at the empty last one.
    Out b = Sh("exec bash -c '. \"$0\"; COMP_WORDS=(\"${@}\"); COMP_CWORD=$(($# - 1)); "
               "_velkwin; echo \"${COMPREPLY[*]:-}\"' '" + std::string(VELK_COMPLETION) +
               "' " + words + "\n");
    EXPECT_EQ(b.status, 0) << b.text;
    // The offers are joined by blanks and compared whole, so their order counts. No offer prints
    // just the line feed.
    EXPECT_EQ(b.text, c.offered + "\n");
  }
  // The overview's every command is offered at the first word.
  Out all = Sh("exec bash -c '. \"$0\"; COMP_WORDS=(\"$1\" \"\"); COMP_CWORD=1; _velkwin; "
               "printf \"%s\\n\" \"${COMPREPLY[@]}\"' '" + std::string(VELK_COMPLETION) + "' '" +
               VELKWIN_PATH + "'\n");
  // Line feeds on both sides make it a match of a whole line; the one put in front of the output
  // lets the first line match too.
  for (const char *c : {"join", "leave", "status", "users", "refresh", "-updateDomain", "id-of"})
    EXPECT_NE(("\n" + all.text).find(std::string("\n") + c + "\n"), std::string::npos) << c;
}

TEST_F(DebianPackages, InstallWithAptRunAndRemoveCleanly) {
  // Built from the same build tree, into a directory of their own.
  Out pack = Sh(std::string("mkdir -p /tmp/pkgs && cd /tmp/pkgs\n"
                            "cpack -Wno-dev -G DEB --config ") + VELK_BUILD_DIR +
                "/CPackConfig.cmake -B /tmp/pkgs >/tmp/cpack.log || { cat /tmp/cpack.log; exit 1; }\n"
                "ls *.deb\n");
  ASSERT_EQ(pack.status, 0) << pack.text;
  const std::string v = VELK_VERSION;
  for (const char *name : {"libvelkwins7_", "libvelkwins-dev_", "velkwin_", "cockpit-velkwin_",
                           "velkrealmd_"})
    EXPECT_NE(pack.text.find(name + v + "_"), std::string::npos) << pack.text;

  // The library's package says how programs built against it depend on it;
  // each package depends on what it needs from Debian.
  struct Field {
    std::string package, field, holds;
  };
  const Field fields[] = {
      {"libvelkwins7", "Depends", "libkrb5-3"},
      {"libvelkwins7", "Depends", "libsqlite3-0"},
      {"libvelkwins-dev", "Depends", "libvelkwins7 (= " + v + ")"},
      {"velkwin", "Depends", "libvelkwins7 (= " + v + ")"},
      {"velkwin", "Depends", "samba-common-bin"},
      {"velkwin", "Depends", "winbind"},
      {"velkwin", "Depends", "libnss-winbind"},
      {"cockpit-velkwin", "Depends", "velkwin (= " + v + ")"},
      {"cockpit-velkwin", "Depends", "cockpit-bridge"},
      {"velkrealmd", "Depends", "velkwin (= " + v + ")"},
      {"velkrealmd", "Conflicts", "realmd"},
  };
  for (const Field &f : fields) {
    // The star stands for the rest of the file name and must stay outside quotes for the shell to
    // expand it. If dpkg-deb fails, its message lacks the expected text and the check below fails.
    Out r = Sh("dpkg-deb -f /tmp/pkgs/" + f.package + "_" + v + "_*.deb " + f.field);
    EXPECT_NE(r.text.find(f.holds), std::string::npos) << f.package << " " << f.field << ": "
                                                       << r.text;
  }
  // Each line of shlibs holds a library name, its soname version and the dependency that
  // dpkg-shlibdeps puts into packages linked against it.
  Out shlibs = Sh("dpkg-deb --ctrl-tarfile /tmp/pkgs/libvelkwins7_" + v +
                  "_*.deb | tar -xO ./shlibs");
  EXPECT_NE(shlibs.text.find("libvelkwins 7 libvelkwins7 (>= " + v + ")"), std::string::npos)
      << shlibs.text;

  // The "./" makes apt take the names as files and not as packages to look up. Its log is shown
  // only on failure, so the output is exactly three version lines. The list of owned files is
  // saved now because dpkg forgets it when the packages are purged.
  Out in = Sh("cd /tmp/pkgs\n"
              "export DEBIAN_FRONTEND=noninteractive\n"
              // No network: all it needs is on the machine already.
              "unshare -n apt-get install -y ./*.deb >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }\n"
              "velkwin --version\n"
              "/usr/velk/sbin/velkwin --version\n"
              "pkg-config --modversion velkwins\n"
              "dpkg-query -L velkwin libvelkwins7 libvelkwins-dev cockpit-velkwin velkrealmd "
              "| sort > /tmp/owned\n");
  ASSERT_EQ(in.status, 0) << in.text;
  EXPECT_EQ(in.text, "velkwin " + v + " (libvelkwins.so.7)\nvelkwin " + v +
                         " (libvelkwins.so.7)\n" + v + "\n");
  const std::vector<std::string> owned = sandbox::SplitLines(sandbox::ReadFile("/tmp/owned"));
  for (const char *f : {"/usr/sbin/velkwin", "/usr/velk/sbin/velkwin", "/usr/local/bin/net",
                        "/usr/velk/sbin/velksyncdctime", "/usr/share/man/man8/velkwin.8",
                        "/usr/share/cockpit/velkwin/index.html", "/usr/libexec/velkrealmd",
                        "/usr/share/dbus-1/system.d/org.freedesktop.realmd.conf"})
    EXPECT_NE(std::find(owned.begin(), owned.end(), f), owned.end()) << f;
  // The page and the service run the packaged tool by its path.
  EXPECT_NE(sandbox::ReadFile("/usr/share/cockpit/velkwin/paths.js").find("\"/usr/sbin/velkwin\""),
            std::string::npos);
  EXPECT_NE(sandbox::ReadFile("/usr/share/dbus-1/system-services/org.freedesktop.realmd.service")
                .find("Exec=/usr/libexec/velkrealmd --velkwin /usr/sbin/velkwin\n"),
            std::string::npos);

  // Purging, unlike removing, also deletes configuration files, so the search for leftovers can
  // cover them. dpkg-query fails for packages it no longer knows and grep when nothing matches;
  // "|| true" keeps "set -e" from taking these good outcomes as errors.
  Out out = Sh("export DEBIAN_FRONTEND=noninteractive\n"
               "apt-get purge -y cockpit-velkwin velkrealmd velkwin libvelkwins-dev libvelkwins7 "
               ">/tmp/apt.log 2>&1 "
               "|| { cat /tmp/apt.log; exit 1; }\n"
               "dpkg-query -W -f='${db:Status-Status} ${Package}\\n' velkwin libvelkwins7 "
               "libvelkwins-dev cockpit-velkwin velkrealmd 2>/dev/null || true\n"
               "ldconfig -p | grep velk || true\n");
  ASSERT_EQ(out.status, 0) << out.text;
  EXPECT_EQ(out.text.find("installed "), std::string::npos) << out.text;
  EXPECT_EQ(out.text.find("libvelkwins.so"), std::string::npos) << out.text;
  // Every file the packages brought is gone again (directories others
  // share may stay).
  for (const std::string &f : owned) {
    struct stat st;
    // lstat() looks at a link itself. With stat(), a link left behind whose target is gone would
    // count as missing. ADD_FAILURE lets the loop go on, so one run names every leftover.
    if (lstat(f.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ADD_FAILURE() << f << " is left";
  }
}

}  // namespace
