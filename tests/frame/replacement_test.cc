// The replacement writer that every file of the library and the adapter goes
// through: what the new file inherits, what it leaves behind, and when a
// seed may go into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/replacement.h"
#include "sandbox/sandbox.h"

namespace {

using velk::frame::Replacement;

constexpr char kDir[] = "/srv/replacement";
constexpr char kTarget[] = "/srv/replacement/list";
// Differs from uid 0, which the cases expect when nothing is inherited, so a wrongly taken owner
// shows. Expecting 0 and calling chown to this uid both mean the test has to run as root.
constexpr uid_t kStranger = 4321;

struct Meta {
  mode_t mode;
  uid_t uid;
};

// Uses lstat, so a link at the path is reported as itself and not as the file it points to. The
// mask drops the file type and keeps the permission, set-id and sticky bits. If lstat fails, the
// check is recorded but the test goes on with mode 0 and uid 0.
Meta MetaOf(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_mode & 07777, st.st_uid};
}

// The child exits at once and waitpid reaps it. Without the wait it would stay a zombie, whose pid
// still counts as existing.
pid_t DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// Empties the directory between cases. unlink fails on a directory, and rmdir takes only an empty
// one, so the file inside goes first. Only a single file named "inside" is handled, which is what
// the directory case below creates; a case that leaves anything deeper needs more here.
void Clear() {
  sandbox::MakeDirs(kDir);
  for (const std::string &name : sandbox::DirNames(kDir)) {
    const std::string path = std::string(kDir) + "/" + name;
    if (unlink(path.c_str()) != 0) {
      sandbox::Remove(path + "/inside");
      rmdir(path.c_str());
    }
  }
}

TEST(Replacement, ModeAndOwnerComeOnlyFromARegularFileAtTheTarget) {
  struct Case {
    const char *what;
    enum { kNothing, kRegular, kLink, kDirectory } at_target;
    Meta expected;
  };
  // The file a link points to is a stranger's: taking its owner would hand
  // our file to them.
  const Case cases[] = {
      {"nothing at the target", Case::kNothing, {0640, 0}},
      {"a regular file", Case::kRegular, {0604, kStranger}},
      {"a link to a stranger's file", Case::kLink, {0640, 0}},
      {"a directory", Case::kDirectory, {0640, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    // Mode 0604 differs from the 0640 passed to Create, so a mode taken through the link would be
    // noticed.
    sandbox::WriteFile("/tmp/strangers", "theirs\n", 0604);
    ASSERT_EQ(chown("/tmp/strangers", kStranger, kStranger), 0);
    switch (c.at_target) {
      case Case::kNothing: break;
      case Case::kRegular:
        sandbox::WriteFile(kTarget, "old\n", 0604);
        ASSERT_EQ(chown(kTarget, kStranger, kStranger), 0);
        break;
      case Case::kLink: ASSERT_EQ(symlink("/tmp/strangers", kTarget), 0); break;
      case Case::kDirectory: sandbox::WriteFile(std::string(kTarget) + "/inside", ""); break;
    }

    Replacement file(kTarget);
    ASSERT_TRUE(file.Create(0640));
    // Checked before any content is written: the temporary must already carry its final mode and
    // owner, not receive them at Commit.
    const Meta tmp = MetaOf(file.path());
    EXPECT_EQ(tmp.mode, c.expected.mode);
    EXPECT_EQ(tmp.uid, c.expected.uid);
    ASSERT_TRUE(file.Write("new\n"));
    // A file can't be renamed over a directory, so Commit has to report failure. The checks after
    // this read the target as a file and don't apply.
    if (c.at_target == Case::kDirectory) {
      EXPECT_FALSE(file.Commit());
      continue;
    }
    ASSERT_TRUE(file.Commit());
    EXPECT_EQ(sandbox::ReadFile(kTarget), "new\n");
    const Meta now = MetaOf(kTarget);
    EXPECT_EQ(now.mode, c.expected.mode);
    EXPECT_EQ(now.uid, c.expected.uid);
    // In the link case Commit must replace the link itself; writing through it would change this
    // file.
    EXPECT_EQ(sandbox::ReadFile("/tmp/strangers"), "theirs\n");
  }
}

TEST(Replacement, AWriterLeavesOnlyTheCommittedFileOrTheOldOne) {
  struct Case {
    const char *what;
    bool commit, leave;
    std::string target;
    std::vector<std::string> names;  // in the directory afterwards
  };
  // Holds this process's pid, as the writer runs in the test itself: pid 77 gives
  // "list.77.velktmp".
  const std::string tmp = "list." + std::to_string(getpid()) + ".velktmp";
  const Case cases[] = {
      {"not committed", false, false, "old\n", {"list"}},
      {"committed", true, false, "new\n", {"list"}},
      {"not committed and left for a person to look at", false, true, "old\n", {"list", tmp}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    sandbox::WriteFile(kTarget, "old\n");
    {
      // Lives in its own block so that its destructor has run before the directory is listed
      // below.
      Replacement file(kTarget);
      ASSERT_TRUE(file.Create());
      // Written through the path, as a program or SQLite would, with
      // SQLite's journal beside it.
      ASSERT_TRUE(file.Close());
      sandbox::WriteFile(file.path(), "new\n");
      sandbox::WriteFile(file.path() + "-journal", "");
      if (c.commit) {
        ASSERT_TRUE(file.Commit());
      }
      if (c.leave) file.Leave();
      // Read while the writer still exists: the new text must be in place through Commit, not
      // through the destructor.
      EXPECT_EQ(sandbox::ReadFile(kTarget), c.commit ? "new\n" : "old\n");
    }
    EXPECT_EQ(sandbox::ReadFile(kTarget), c.target);
    // Removed by the test, so this case doesn't settle whether Leave keeps the journal. In the
    // other two cases the journal must already be gone.
    if (c.leave) sandbox::Remove(std::string(kDir) + "/" + tmp + "-journal");
    EXPECT_EQ(sandbox::DirNames(kDir), c.names);
  }
}

TEST(Replacement, ASeedGoesIntoPlaceOnlyWhileNothingIsAtTheTarget) {
  struct Case {
    const char *what;
    enum { kNothing, kFile, kDanglingLink } at_target;
    Replacement::Placed placed;
  };
  const Case cases[] = {
      {"nothing at the target", Case::kNothing, Replacement::Placed::kDone},
      {"a file made meanwhile", Case::kFile, Replacement::Placed::kTargetPresent},
      {"a dangling link", Case::kDanglingLink, Replacement::Placed::kTargetPresent},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    Replacement seed(kTarget);
    ASSERT_TRUE(seed.Create());
    ASSERT_TRUE(seed.Write("seed\n"));
    // The target appears after the seed was created and written, so a check made only in Create
    // would miss it.
    if (c.at_target == Case::kFile) sandbox::WriteFile(kTarget, "theirs\n");
    // Following this link finds no file, yet the name is taken and must count as present.
    if (c.at_target == Case::kDanglingLink) {
      ASSERT_EQ(symlink("/nowhere", kTarget), 0);
    }
    EXPECT_EQ(seed.CommitIfAbsent(), c.placed);
    if (c.at_target != Case::kDanglingLink) {
      EXPECT_EQ(sandbox::ReadFile(kTarget), c.at_target == Case::kNothing ? "seed\n" : "theirs\n");
    } else {
      // readlink adds no NUL; the zeroed array and the byte held back end the text.
      char to[64] = "";
      EXPECT_GT(readlink(kTarget, to, sizeof to - 1), 0);
      EXPECT_STREQ(to, "/nowhere");
    }
  }
  // None of them left a temporary.
  EXPECT_EQ(sandbox::DirNames(kDir, "list."), std::vector<std::string>{});
}

TEST(Replacement, CreateClearsItsNameAndDeadWritersTemporariesButNothingElse) {
  const std::string dead = std::to_string(DeadPid());
  struct Case {
    std::string name;
    bool removed;
  };
  // A name is cleared only if the target's name is followed by a dead pid and ".velktmp", then by
  // nothing, "-journal" or the nested form. That form ends in 16 lower-case hex digits, so the
  // same name in upper case stays.
  const std::vector<Case> cases = {
      {"list." + dead + ".velktmp", true},
      {"list." + dead + ".velktmp-journal", true},
      // A platform writer's own temporary of a dead writer's temporary.
      {"list." + dead + ".velktmp." + dead + ".0123456789abcdef.velktmp", true},
      {"list." + dead + ".velktmp." + dead + ".0123456789ABCDEF.velktmp", false},
      {"list." + dead + ".velktmp.old", false},
      {"list." + dead + ".old", false},
      // Unmarked: the list of a domain whose name holds a dot, or a copy.
      {"list." + dead, false},
      {"list." + dead + "-journal", false},
      {"list.1", false},
      {"list.old", false},
  };
  Clear();
  for (const Case &c : cases) sandbox::WriteFile(std::string(kDir) + "/" + c.name, "left\n");
  // A link planted at our own name is not written through.
  const std::string mine = std::string(kTarget) + "." + std::to_string(getpid()) + ".velktmp";
  sandbox::WriteFile("/tmp/victim", "keep\n");
  ASSERT_EQ(symlink("/tmp/victim", mine.c_str()), 0);

  Replacement file(kTarget);
  ASSERT_TRUE(file.Create());
  // Create must take over its usual name, not step aside to another because the link occupies it.
  EXPECT_EQ(file.path(), mine);
  ASSERT_TRUE(file.Write("new\n"));
  ASSERT_TRUE(file.Commit());
  EXPECT_EQ(sandbox::ReadFile(kTarget), "new\n");
  EXPECT_EQ(sandbox::ReadFile("/tmp/victim"), "keep\n");
  for (const Case &c : cases)
    EXPECT_EQ(sandbox::Exists(std::string(kDir) + "/" + c.name), !c.removed) << c.name;
}

}  // namespace
