// The platform's file services: key/value files (reader, writers, atomic
// replacement), sectioned files, and the small helpers.
//
// Map: helpers; key/value reader; key/value writers; atomic replacement
// (fault loop, owner, links); sections; small helpers and the appliance
// settings files.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "vlibc.h"

namespace {

// SetUp empties this directory before each case, so a test can compare the complete list of names
// in it with DirNames and notice a stray temporary file.
const std::string kDir = "/tmp/vlibc-files";

std::string At(const std::string &name) { return kDir + "/" + name; }

// Uses lstat, so a link is described itself and not its target, which the test of replaced links
// depends on. A failure is recorded but does not stop the test, because gtest's ASSERT macros
// can't return from a function with a result; the caller then gets a zeroed struct.
struct stat Stat(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The names in kDir, to see that no temporary file was left behind.
std::vector<std::string> DirNames() {
  std::vector<std::string> names;
  for (const auto &ent : std::filesystem::directory_iterator(kDir))
    names.push_back(ent.path().filename().string());
  // A directory iterator gives its entries in no fixed order, so the names are sorted before they
  // are compared with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// VLIBCFileGetKeyValue into a 256-byte buffer that starts full of 'X'.
struct Read {
  // Keeps the reader's return code beside the text it left in the buffer, since the two differ
  // when a value is cut: "abcdef" read with size 4 gives 6 and "abc".
  int rc;
  std::string value;
};
// cb is the size the reader is told, while the real buffer stays at 256 bytes, so cb must not
// exceed that. The 'X' filling exposes a missing NUL: the text would then run on into the X's, and
// strnlen still stops at the end of the buffer.
Read GetKV(const std::string &path, const char *key, int cb = 256) {
  char buf[256];
  std::memset(buf, 'X', sizeof buf);
  int rc = VLIBCFileGetKeyValue(path.c_str(), key, buf, cb, 0);
  return {rc, std::string(buf, strnlen(buf, sizeof buf))};
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(kDir);
    sandbox::MakeDirs(kDir);
    // The error code outlives a call, so it is cleared here; otherwise a check that a call set no
    // error could see one left by an earlier case.
    VLIBCErrSetEx(0, "", 0);
  }
};
using KeyValueFile = FileTest;
using AtomicWrite = FileTest;
using SectionFile = FileTest;
using FileHelper = FileTest;

// ---- key/value reader ------------------------------------------------------

TEST_F(KeyValueFile, ReaderFindsValuesAsTheLineFormatSays) {
  // rc is the length of the value without its NUL. An empty value and an absent key both give 0
  // and an empty text here, so a caller who must tell them apart needs the size query tested
  // below.
  struct Case {
    const char *file;
    const char *key;
    int rc;
    const char *value;
  } cases[] = {
      {"key=value\n", "key", 5, "value"},
      {"  key \t=\t value  \n", "key", 5, "value"},         // blanks around all three
      {"key=value\r\n", "key", 5, "value"},                // a trailing CR is a blank
      {"key=\"quoted value\"\n", "key", 12, "quoted value"},
      {"key=\"half\n", "key", 5, "\"half"},                // one quote stays
      {"key = \" padded \"\n", "key", 8, " padded "},      // blanks inside quotes stay
      {"key=a=b\n", "key", 3, "a=b"},
      {"key=first\nkey=second\n", "key", 5, "first"},      // the first match wins
      {"#key=no\n  ;key=no\nkey=yes\n", "key", 3, "yes"},  // comments are no keys
      {"[key=no]\nkey=yes\n", "key", 3, "yes"},            // nor are section headers
      {"[sec]\nkey=in a section\n", "key", 12, "in a section"},
      {"Key=upper\nkeyx=longer\nkey=exact\n", "key", 5, "exact"},  // exact match only
      {"a=1\nkey=last", "key", 4, "last"},                 // no final line feed
      {"key=\n", "key", 0, ""},                            // present but empty
      {"other=1\n", "key", 0, ""},                         // absent
      {"", "key", 0, ""},
  };
  for (const Case &c : cases) {
    sandbox::WriteFile(At("kv"), c.file);
    Read r = GetKV(At("kv"), c.key);
    EXPECT_EQ(r.rc, c.rc) << c.file;
    EXPECT_EQ(r.value, c.value) << c.file;
  }
}

TEST_F(KeyValueFile, ReaderSizeQueryCountsTheNulAndAbsentIsZero) {
  sandbox::WriteFile(At("kv"), "wins server = 10.0.0.1,10.0.0.2\nempty=\n");
  EXPECT_EQ(VLIBCFileGetKeyValue(At("kv").c_str(), "wins server", nullptr, 0, 0), 18);
  EXPECT_EQ(VLIBCFileGetKeyValue(At("kv").c_str(), "empty", nullptr, 0, 0), 1);
  EXPECT_EQ(VLIBCFileGetKeyValue(At("kv").c_str(), "absent", nullptr, 0, 0), 0);
  EXPECT_EQ(VLIBCErrGet(), 0);  // an absent key is no error

  // A buffer with size 0 is the same query and is not written.
  char untouched[4] = "abc";
  EXPECT_EQ(VLIBCFileGetKeyValue(At("kv").c_str(), "empty", untouched, 0, 0), 1);
  EXPECT_STREQ(untouched, "abc");

  // How callers use it: ask, allocate that much, read.
  int need = VLIBCFileGetKeyValue(At("kv").c_str(), "wins server", nullptr, 0, 0);
  // need counts the NUL and the read's result doesn't, so the same value gives 18 for the query
  // and 17 for the read.
  std::vector<char> buf(static_cast<size_t>(need));
  EXPECT_EQ(VLIBCFileGetKeyValue(At("kv").c_str(), "wins server", buf.data(), need, 0),
            need - 1);
  EXPECT_STREQ(buf.data(), "10.0.0.1,10.0.0.2");
}

// A size of 4 holds three characters and the NUL, yet the result is 6. A caller therefore knows
// that the value was cut when the result is not smaller than the size it passed. Size 1 leaves
// room for the NUL alone.
TEST_F(KeyValueFile, ReaderCutsToFitButReturnsTheFullLength) {
  sandbox::WriteFile(At("kv"), "key=abcdef\n");
  Read r = GetKV(At("kv"), "key", 4);
  EXPECT_EQ(r.rc, 6);
  EXPECT_EQ(r.value, "abc");
  r = GetKV(At("kv"), "key", 1);
  EXPECT_EQ(r.rc, 6);
  EXPECT_EQ(r.value, "");
}

TEST_F(KeyValueFile, ReaderFailsOnAnUnreadableFileAndOnBadBuffers) {
  Read r = GetKV(At("missing"), "key");
  EXPECT_LT(r.rc, 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN);
  EXPECT_EQ(r.value, "");  // the buffer still holds a text
  EXPECT_LT(GetKV(kDir, "key").rc, 0);  // a directory can't be read as a file

  sandbox::WriteFile(At("kv"), "key=1\n");
  // The failed reads above left their own code, so it is cleared to show that the next one comes
  // from the bad buffer.
  VLIBCErrSetEx(0, "", 0);
  // A null buffer is accepted as a size query with size 0; together with a size of 8 it is a
  // caller's mistake and is refused.
  EXPECT_EQ(VLIBCFileGetKeyValue(At("kv").c_str(), "key", nullptr, 8, 0), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG);
  char buf[8];
  // The call before has just set the same code, so without this reset the last check would pass
  // even if a negative size set nothing.
  VLIBCErrSetEx(0, "", 0);
  EXPECT_EQ(VLIBCFileGetKeyValue(At("kv").c_str(), "key", buf, -1, 0), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG);
}

// The comparison is made with the unquoted value of the first matching line, so the later "no"
// doesn't count. An absent key does not equal "", and a missing file gives 0 and not a negative
// result, so the answer can be used as a plain yes or no.
TEST_F(KeyValueFile, CheckKeyValueComparesTheFirstValueExactly) {
  sandbox::WriteFile(At("kv"), "domainjoined = \"yes\"\ndomainjoined=no\n");
  EXPECT_EQ(VLIBCFileCheckKeyValue(At("kv").c_str(), "domainjoined", "yes", 0), 1);
  EXPECT_EQ(VLIBCFileCheckKeyValue(At("kv").c_str(), "domainjoined", "no", 0), 0);
  EXPECT_EQ(VLIBCFileCheckKeyValue(At("kv").c_str(), "domainjoined", "YES", 0), 0);
  EXPECT_EQ(VLIBCFileCheckKeyValue(At("kv").c_str(), "absent", "", 0), 0);
  EXPECT_EQ(VLIBCFileCheckKeyValue(At("missing").c_str(), "domainjoined", "yes", 0), 0);
}

// ---- key/value writers -------------------------------------------------------

TEST_F(KeyValueFile, SetReplacesTheFirstLineInPlaceAndKeepsTheRest) {
  // The first line of the key is indented and has blanks around its parts, the second is plain.
  // That shows that the match ignores such blanks, that the whole line is rewritten in the new
  // form, and that a final line without a line feed stays as it was.
  const std::string before =
      "# settings\n"
      "ha_running=\"no\"\n"
      "\n"
      "  wins = \"manual\"   \n"
      "wins=\"second\"\n"
      "last=1";
  sandbox::WriteFile(At("kv"), before, 0640);
  ino_t inode = Stat(At("kv")).st_ino;

  // A null format stands for the default form key="value" with a line feed, which is why the
  // blanks of the old line are gone afterwards.
  ASSERT_EQ(VLIBCFileSetKeyValue(At("kv").c_str(), "wins", "dhcp", nullptr), 0);
  EXPECT_EQ(sandbox::ReadFile(At("kv")),
            "# settings\n"
            "ha_running=\"no\"\n"
            "\n"
            "wins=\"dhcp\"\n"
            "wins=\"second\"\n"
            "last=1");
  struct stat st = Stat(At("kv"));
  EXPECT_NE(st.st_ino, inode);  // replaced, not rewritten in place
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(DirNames(), std::vector<std::string>{"kv"});
}

// The unfinished last line must get its line feed first, or the result would be the single line
// a=1b="2". The second call passes its own format, so its value is written without quotes.
TEST_F(KeyValueFile, SetAppendsAMissingKeyAfterALastLineWithoutLineFeed) {
  sandbox::WriteFile(At("kv"), "a=1");
  ASSERT_EQ(VLIBCFileSetKeyValue(At("kv").c_str(), "b", "2", nullptr), 0);
  ASSERT_EQ(VLIBCFileSetKeyValue(At("kv").c_str(), "c", "3", "%s=%s\n"), 0);
  EXPECT_EQ(sandbox::ReadFile(At("kv")), "a=1\nb=\"2\"\nc=3\n");
}

TEST_F(KeyValueFile, SetPutsAMissingKeyBeforeALastLineThatWouldTakeItIn) {
  for (const std::string last : {"a=C:\\", "a=C:\\\n", "a=x \\\n\\\n"}) {
    SCOPED_TRACE(last);
    sandbox::WriteFile(At("kv"), "z=0\n" + last);
    const std::string a = GetKV(At("kv"), "a").value;
    ASSERT_EQ(VLIBCFileSetKeyValue(At("kv").c_str(), "b", "2", nullptr), 0);
    EXPECT_EQ(sandbox::ReadFile(At("kv")), "z=0\nb=\"2\"\n" + last);
    EXPECT_EQ(GetKV(At("kv"), "a").value, a);
  }
  // A comment never goes on.
  sandbox::WriteFile(At("kv"), "# C:\\\n");
  ASSERT_EQ(VLIBCFileSetKeyValue(At("kv").c_str(), "b", "2", nullptr), 0);
  EXPECT_EQ(sandbox::ReadFile(At("kv")), "# C:\\\nb=\"2\"\n");
}

// The format ends in a bare line feed, but the replaced line keeps the CR LF it had, so the file
// doesn't end up with mixed line ends.
TEST_F(KeyValueFile, SetKeepsCrlfLineEndingsOnTheReplacedLine) {
  sandbox::WriteFile(At("kv"), "a=1\r\nb=2\r\n");
  ASSERT_EQ(VLIBCFileSetKeyValue(At("kv").c_str(), "a", "9", "%s=%s\n"), 0);
  EXPECT_EQ(sandbox::ReadFile(At("kv")), "a=9\r\nb=2\r\n");
}

TEST_F(KeyValueFile, SetCreatesAMissingFileWithMode0644WhateverTheUmask) {
  // A umask of 077 would turn a plain 0644 creation into 0600. The old mask is put back before the
  // first ASSERT, because a failing ASSERT leaves the test at once and later cases would run with
  // the strict mask.
  mode_t old = umask(077);
  int rc = VLIBCFileSetKeyValue(At("new").c_str(), "wins", "none", nullptr);
  umask(old);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(sandbox::ReadFile(At("new")), "wins=\"none\"\n");
  EXPECT_EQ(Stat(At("new")).st_mode & 07777, 0644u);
}

// The first value creates the file and the others replace its line. The quotes of the default form
// make the round trip possible for the awkward values: they hold the blanks of "  padded  ", and
// they keep the backslash of the last value from being the final character, where it would
// continue the line.
TEST_F(KeyValueFile, SetValuesReadBackAsWritten) {
  for (const char *value : {"plain", "", "  padded  ", "he said \"hi\"", "\"quoted\"", "a=b",
                            "# not a comment", "jürgen", "trailing\\"}) {
    ASSERT_EQ(VLIBCFileSetKeyValue(At("kv").c_str(), "key", value, nullptr), 0) << value;
    EXPECT_EQ(GetKV(At("kv"), "key").value, value);
    EXPECT_EQ(VLIBCFileCheckKeyValue(At("kv").c_str(), "key", value, 0), 1) << value;
  }
}

TEST_F(KeyValueFile, SetRefusesLineBreaksBadKeysAndBadFormatsWritingNothing) {
  const std::string before = "keep=\"me\"\n";
  sandbox::WriteFile(At("kv"), before);
  ino_t inode = Stat(At("kv")).st_ino;
  struct Case {
    const char *key, *value, *fmt;
  } cases[] = {
      {"wins", "a\nb", nullptr},
      {"wins", "a\rb", nullptr},
      {"wins", "a\r\n", nullptr},
      {"wi\nns", "x", nullptr},
      {"", "x", nullptr},
      {"a=b", "x", nullptr},
      {" wins", "x", nullptr},      // would never be found again
      {"#wins", "x", nullptr},      // would be a comment
      {"[wins]", "x", nullptr},     // would be a section header
      {"wins", nullptr, nullptr},
      {nullptr, "x", nullptr},
      {"wins", "x", "%s=%d\n"},     // only two %s and %%
      {"wins", "x", "%s\n"},
      {"wins", "x", "%s=%s=%s\n"},
      {"wins", "x", "%5s=%s\n"},
      {"wins", "x", "%s=%s%"},
      {"wins", "x", "%s=%s %n\n"},
      {"wins", "x", "# %s=%s\n"},   // not a key line
      {"wins", "x", "%s: %s\n"},
      {"wins", "x", "%s\n=%s\n"},   // not one line
      {"wins", "x", "%s=%s\nx=y\n"},
      // unquoted, the line would run on into the next one
      {"share", "C:\\", "%s=%s\n"},
      {"share", "C:\\ ", "%s = %s\n"},
      {"share", "C:\\\t", "%s=%s\n"},
  };
  for (const Case &c : cases) {
    // Cleared for each case, so that the code checked below was set by this very call and not by
    // the one before.
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VLIBCFileSetKeyValue(At("kv").c_str(), c.key, c.value, c.fmt), -1)
        << (c.key ? c.key : "(null)") << " / " << (c.fmt ? c.fmt : "(default)");
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG);
  }
  // Checked once after all the refusals. Equal bytes alone would also result from replacing the
  // file with a copy, so the inode number is compared too, and the list of names shows that no
  // temporary file was left.
  EXPECT_EQ(sandbox::ReadFile(At("kv")), before);
  EXPECT_EQ(Stat(At("kv")).st_ino, inode);
  EXPECT_EQ(DirNames(), std::vector<std::string>{"kv"});
  // "%%" is allowed and writes one '%'.
  ASSERT_EQ(VLIBCFileSetKeyValue(At("kv").c_str(), "rate", "5", "%s=%s%%\n"), 0);
  EXPECT_EQ(GetKV(At("kv"), "rate").value, "5%");
}

// Setting a key changes its first line, but removing it must drop each of its lines: if one
// stayed, the reader would find "start tls" as the value of a key that was just removed. A line
// without an equals sign, such as keep2, is not the key's and stays.
TEST_F(KeyValueFile, RemoveKeyDropsEveryLineOfTheKeyOnly) {
  sandbox::WriteFile(At("kv"), "# c\nldap ssl = off\nkeep = 1\n  ldap ssl=\"start tls\"\nkeep2\n");
  ASSERT_EQ(VLIBCFileRemoveKey(At("kv").c_str(), "ldap ssl"), 0);
  EXPECT_EQ(sandbox::ReadFile(At("kv")), "# c\nkeep = 1\nkeep2\n");
}

// An unchanged inode number shows that nothing was replaced when there was nothing to remove, and
// a missing file is not created just to lack the key.
TEST_F(KeyValueFile, RemoveKeyOfAnAbsentKeyOrFileSucceedsWithoutWriting) {
  sandbox::WriteFile(At("kv"), "a=1\n");
  ino_t inode = Stat(At("kv")).st_ino;
  EXPECT_EQ(VLIBCFileRemoveKey(At("kv").c_str(), "b"), 0);
  EXPECT_EQ(Stat(At("kv")).st_ino, inode);
  EXPECT_EQ(VLIBCFileRemoveKey(At("missing").c_str(), "b"), 0);
  EXPECT_FALSE(sandbox::Exists(At("missing")));
}

// ---- atomic replacement --------------------------------------------------------

// Fault loop: the file-size limit makes the N-th byte of the new file fail
// to be written, for N = 0, 1, ... until a write goes through. Every failed
// run leaves the old file, whole, and no temporary file.
TEST_F(AtomicWrite, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  const std::string before = "a=1\nwins=\"old\"\nz=2\n";
  const std::string value(200, 'v');
  // The old text has 19 bytes; 200 characters in place of the 3 of "old" make 216. This size is
  // the exact limit at which the loop below must first succeed.
  const std::string after = "a=1\nwins=\"" + value + "\"\nz=2\n";
  sandbox::WriteFile(At("kv"), before);
  for (size_t limit = 0;; limit++) {
    // Bounds the loop: at a limit of 216 the whole new file fits, so a run beyond it would have no
    // reason to fail and the loop could go on without end.
    ASSERT_LE(limit, after.size()) << "the limit never made a write fail";
    // The limit and the ignored signal belong to a process, so a child takes them on and the test
    // itself can still write files. Its exit code tells the outcomes apart: 0 for success, 1 for a
    // failure with the write code, 98 for a failure with another code, 99 when the limit could not
    // be set.
    int rc = sandbox::RunInChild([&] {
      signal(SIGXFSZ, SIG_IGN);  // a failed write, not a signal
      struct rlimit rl = {limit, limit};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 99;
      int r = VLIBCFileSetKeyValue(At("kv").c_str(), "wins", value.c_str(), nullptr);
      if (r == 0) return 0;
      return VLIBCErrGet() == VLIBC_ERR_WRITE ? 1 : 98;
    });
    ASSERT_TRUE(rc == 0 || rc == 1) << "limit " << limit << " rc " << rc;
    EXPECT_EQ(DirNames(), std::vector<std::string>{"kv"}) << "limit " << limit;
    if (rc == 0) {
      // With a limit of 215 the last byte can't be written, so a success before 216 would mean
      // that a short file was reported as complete.
      EXPECT_EQ(limit, after.size());
      EXPECT_EQ(sandbox::ReadFile(At("kv")), after);
      break;
    }
    ASSERT_EQ(sandbox::ReadFile(At("kv")), before) << "limit " << limit;
  }
}

TEST_F(AtomicWrite, AWriterKeepsTheOwnerWhenRunAsRoot) {
  sandbox::WriteFile(At("kv"), "a=1\n", 0600);
  // Giving a file away needs root, and even root is refused inside a user namespace that doesn't
  // map these ids. The numbers need no accounts behind them.
  if (geteuid() != 0 || chown(At("kv").c_str(), 1234, 2345) != 0)
    GTEST_SKIP() << "needs root with other users mapped";
  // The replacement is created by root, so without handing it back to the old owner, user 1234
  // could no longer open his own file with mode 0600.
  ASSERT_EQ(VLIBCFileSetKeyValue(At("kv").c_str(), "a", "2", nullptr), 0);
  struct stat st = Stat(At("kv"));
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AtomicWrite, AWriterReplacesALinkAndNeverWritesThroughIt) {
  sandbox::WriteFile(At("target"), "a=1\n");
  ASSERT_EQ(symlink(At("target").c_str(), At("kv").c_str()), 0);
  ASSERT_EQ(VLIBCFileSetKeyValue(At("kv").c_str(), "a", "2", "%s=%s\n"), 0);
  EXPECT_EQ(sandbox::ReadFile(At("target")), "a=1\n");
  // Stat doesn't follow links, so a regular file here means that the name itself now holds the new
  // file. Through a surviving link, the target would have changed as well.
  EXPECT_TRUE(S_ISREG(Stat(At("kv")).st_mode));
  EXPECT_EQ(sandbox::ReadFile(At("kv")), "a=2\n");
}

TEST_F(AtomicWrite, AWriteIntoAMissingDirectoryFailsWithTheWriteCode) {
  EXPECT_EQ(VLIBCFileSetKeyValue(At("no/such/kv").c_str(), "a", "1", nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_WRITE);
  EXPECT_STREQ(VLIBCErrorGetFile(), "file_kv");
}

// ---- sections ----------------------------------------------------------------------

const char kSmbConf[] =
    "# Samba configuration\n"
    "[global]\n"
    "\tworkgroup = CORP\n"
    "\t; the realm follows\n"
    "realm=\"CORP.EXAMPLE\"\n"
    "\twins server = 10.0.0.1\n"
    "\n"
    "[Homes]\n"
    "\tbrowseable = no\n"
    "\tworkgroup = not-global\n"
    "[printers]\n"
    "\tpath = /var/spool\n";

struct HashCloser {
  void operator()(VLIBCSzHash *h) const { VLIBCSzHashFree(h); }
};
using Hash = std::unique_ptr<VLIBCSzHash, HashCloser>;

// Walks the hash by index, so the pairs come in the hash's own order and the tests can check the
// order of the keys as well as their values.
std::vector<std::pair<std::string, std::string>> Items(const VLIBCSzHash *h) {
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < VLIBCSzHashCount(h); i++)
    items.emplace_back(VLIBCSzHashKeyAt(h, i), VLIBCSzHashValueAt(h, i));
  return items;
}

// The call takes the address of the pointer and so may change it; the smart pointer takes
// ownership afterwards, of whatever h holds then. rc is the number of keys read, 0 for a section
// that isn't there, or negative when the file can't be read.
Hash ReadSection(const std::string &path, const char *section, int *rc) {
  VLIBCSzHash *h = VLIBCSzHashAlloc(1024);
  *rc = VLIBCFileGetSection(path.c_str(), section, &h);
  return Hash(h);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST_F(SectionFile, GetSectionReadsOneSectionInOrderIgnoringTheNamesCase) {
  sandbox::WriteFile(At("smb.conf"), kSmbConf);
  int rc;
  Hash h = ReadSection(At("smb.conf"), "GLOBAL", &rc);
  EXPECT_EQ(rc, 3);
  EXPECT_EQ(Items(h.get()), (Pairs{{"workgroup", "CORP"},
                                   {"realm", "CORP.EXAMPLE"},
                                   {"wins server", "10.0.0.1"}}));
  h = ReadSection(At("smb.conf"), "homes", &rc);
  EXPECT_EQ(rc, 2);
  h = ReadSection(At("smb.conf"), "absent", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(VLIBCSzHashCount(h.get()), 0);
  h = ReadSection(At("missing"), "global", &rc);
  EXPECT_LT(rc, 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN);
}

// [a] and [A] are one section, read as if its parts were joined. k keeps the 1 of its first line,
// so 2 and 4 are passed over, and j is still found under the second header: two keys in all.
TEST_F(SectionFile, GetSectionTakesTheFirstLineOfAKeyAcrossRepeatedHeaders) {
  sandbox::WriteFile(At("conf"), "[a]\nk=1\nk=2\n[b]\nk=b\n[A]\nj=3\nk=4\n");
  int rc;
  Hash h = ReadSection(At("conf"), "a", &rc);
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(Items(h.get()), (Pairs{{"k", "1"}, {"j", "3"}}));
}

// The hash holds realm without its quotes, yet the line keeps them. The writer compares values and
// leaves a line alone when its value is the same, so reading and writing back costs no formatting.
TEST_F(SectionFile, AddSectionWithTheHashItReadWritesTheSameBytes) {
  sandbox::WriteFile(At("smb.conf"), kSmbConf);
  int rc;
  Hash h = ReadSection(At("smb.conf"), "global", &rc);
  ASSERT_EQ(rc, 3);
  EXPECT_EQ(VLIBCFileAddSection(At("smb.conf").c_str(), "global", h.get(), nullptr), 3);
  EXPECT_EQ(sandbox::ReadFile(At("smb.conf")), kSmbConf);
}

// The changed realm is written in the default section form, a tab and "key = value" without
// quotes, so it loses the quotes it had. New keys follow the last remaining key line, before the
// blank line that parts the sections. The result 4 is the number of keys in the hash.
TEST_F(SectionFile, AddSectionRewritesOnlyWhatChanged) {
  sandbox::WriteFile(At("smb.conf"), kSmbConf, 0640);
  int rc;
  Hash h = ReadSection(At("smb.conf"), "global", &rc);
  VLIBCSzHash *p = h.get();
  ASSERT_EQ(VLIBCSzHashSetValue(&p, "realm", "NEW.EXAMPLE"), 0);
  ASSERT_EQ(VLIBCSzHashRemoveKey(p, "wins server"), 0);
  ASSERT_EQ(VLIBCSzHashSetValue(&p, "security", "ads"), 0);
  ASSERT_EQ(VLIBCSzHashSetValue(&p, "admin users", "@\"CORP\\Domain Admins\""), 0);
  EXPECT_EQ(VLIBCFileAddSection(At("smb.conf").c_str(), "Global", p, nullptr), 4);
  EXPECT_EQ(sandbox::ReadFile(At("smb.conf")),
            "# Samba configuration\n"
            "[global]\n"
            "\tworkgroup = CORP\n"
            "\t; the realm follows\n"
            "\trealm = NEW.EXAMPLE\n"
            "\tsecurity = ads\n"
            "\tadmin users = @\"CORP\\Domain Admins\"\n"
            "\n"
            "[Homes]\n"
            "\tbrowseable = no\n"
            "\tworkgroup = not-global\n"
            "[printers]\n"
            "\tpath = /var/spool\n");
  EXPECT_EQ(Stat(At("smb.conf")).st_mode & 07777, 0640u);
  char buf[64];
  // The value begins with @, so its quotes don't enclose the whole and are kept; the backslash
  // within it is plain text. That makes 21 characters.
  EXPECT_EQ(VLIBCFileGetSectionValue(At("smb.conf").c_str(), "global", "admin users", buf,
                                     sizeof buf),
            21);
  EXPECT_STREQ(buf, "@\"CORP\\Domain Admins\"");
}

// The k=2 under the second header goes although the hash agrees with the first line, because a
// program that lets the last line win would otherwise still use 2. The emptied header stays, and k
// in [b] is another section's.
TEST_F(SectionFile, AddSectionDropsRepeatedLinesOfAKeySoTheHashValueIsTheOneInForce) {
  sandbox::WriteFile(At("conf"), "[a]\nk=1\nx=0\n[b]\nk=b\n[A]\nk=2\n");
  Hash h(VLIBCSzHashAlloc(8));
  VLIBCSzHash *p = h.get();
  VLIBCSzHashSetValue(&p, "k", "1");
  VLIBCSzHashSetValue(&p, "x", "0");
  EXPECT_EQ(VLIBCFileAddSection(At("conf").c_str(), "a", p, nullptr), 2);
  EXPECT_EQ(sandbox::ReadFile(At("conf")), "[a]\nk=1\nx=0\n[b]\nk=b\n[A]\n");
}

TEST_F(SectionFile, AddSectionAppendsAMissingSectionAndCreatesAMissingFile) {
  // The missing line feed is supplied first, then a blank line parts the new section from the old
  // one. A new file has nothing to be parted from and begins with the header.
  sandbox::WriteFile(At("conf"), "[a]\nk=1");
  Hash h(VLIBCSzHashAlloc(8));
  VLIBCSzHash *p = h.get();
  VLIBCSzHashSetValue(&p, "FQDN", "CORP.EXAMPLE");
  // An empty value is a setting of its own and is written as "SID=", not left out.
  VLIBCSzHashSetValue(&p, "SID", "");
  EXPECT_EQ(VLIBCFileAddSection(At("conf").c_str(), "CORP", p, "\t%s=%s\n"), 2);
  EXPECT_EQ(sandbox::ReadFile(At("conf")), "[a]\nk=1\n\n[CORP]\n\tFQDN=CORP.EXAMPLE\n\tSID=\n");

  mode_t old = umask(077);
  int rc = VLIBCFileAddSection(At("new").c_str(), "CORP", p, "\t%s=%s\n");
  umask(old);
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(sandbox::ReadFile(At("new")), "[CORP]\n\tFQDN=CORP.EXAMPLE\n\tSID=\n");
  EXPECT_EQ(Stat(At("new")).st_mode & 07777, 0644u);

  // After a last line that would take the next one in, the new section
  // still begins a line of its own.
  for (const char *before : {"[a]\nk=1 \\\n", "[a]\n\r\\\n", "[a]\n[b]\n\r\\\n"}) {
    SCOPED_TRACE(before);
    sandbox::WriteFile(At("runs-on"), before);
    EXPECT_EQ(VLIBCFileAddSection(At("runs-on").c_str(), "CORP", p, "\t%s=%s\n"), 2);
    char buf[64] = "";
    // Reading the key back proves that the header was recognized. Written straight after "k=1 \"
    // it would become part of k's value, and FQDN would land in section a.
    VLIBCFileGetSectionValue(At("runs-on").c_str(), "CORP", "FQDN", buf, sizeof buf);
    EXPECT_STREQ(buf, "CORP.EXAMPLE") << sandbox::ReadFile(At("runs-on"));
  }

  // A section without keys gets new keys right after its header.
  sandbox::WriteFile(At("empty"), "[corp]\n# nothing yet\n");
  // The header [corp] is matched in any case, so the keys go there and no second section is made.
  EXPECT_EQ(VLIBCFileAddSection(At("empty").c_str(), "CORP", p, "%s=%s\n"), 2);
  EXPECT_EQ(sandbox::ReadFile(At("empty")), "[corp]\nFQDN=CORP.EXAMPLE\nSID=\n# nothing yet\n");
}

TEST_F(SectionFile, AddSectionRefusesWhatWouldBreakTheFileWritingNothing) {
  sandbox::WriteFile(At("smb.conf"), kSmbConf);
  struct Case {
    const char *section, *key, *value, *fmt;
  } cases[] = {
      {"global", "wins server", "a\nb", nullptr},
      {"global", "wins server", "a\r", nullptr},
      {"global", "wins server", "10.0.0.1\\", nullptr},  // would continue the line
      {"global", "wins server", "10.0.0.1\\ ", nullptr},  // so would it with blanks after
      {"global", "wins server", "10.0.0.1\\\t", nullptr},
      {"global", "a=b", "x", nullptr},
      {"global", "a[b", "x", nullptr},
      {"global", "a]b", "x", nullptr},
      {"global", "a\nb", "x", nullptr},
      {"global", "", "x", nullptr},
      {"", "k", "x", nullptr},
      {"glo]bal", "k", "x", nullptr},
      {"glo\nbal", "k", "x", nullptr},
      {"global", "k", "x", "%s=%s=%s\n"},
      {"global", "k", "x", "[%s]=%s\n"},
  };
  // The hash also holds a good key, so the cases show that one bad entry refuses the whole write.
  // The default form here has no quotes, which is why a trailing backslash is refused in a section
  // though the quoted key/value form takes it.
  for (const Case &c : cases) {
    Hash h(VLIBCSzHashAlloc(8));
    VLIBCSzHash *p = h.get();
    VLIBCSzHashSetValue(&p, "workgroup", "CORP");
    VLIBCSzHashSetValue(&p, c.key, c.value);
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VLIBCFileAddSection(At("smb.conf").c_str(), c.section, p, c.fmt), -1)
        << c.section << " / " << c.key << " / " << c.value;
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG);
  }
  EXPECT_EQ(VLIBCFileAddSection(At("smb.conf").c_str(), "global", nullptr, nullptr), -1);
  EXPECT_EQ(sandbox::ReadFile(At("smb.conf")), kSmbConf);
  EXPECT_EQ(DirNames(), std::vector<std::string>{"smb.conf"});
}

TEST_F(SectionFile, GetSectionValueLooksInThatSectionOnly) {
  sandbox::WriteFile(At("smb.conf"), kSmbConf);
  char buf[64];
  EXPECT_EQ(VLIBCFileGetSectionValue(At("smb.conf").c_str(), "HOMES", "workgroup", buf, 64), 10);
  EXPECT_STREQ(buf, "not-global");
  EXPECT_EQ(VLIBCFileGetSectionValue(At("smb.conf").c_str(), "global", "workgroup", buf, 64), 4);
  EXPECT_STREQ(buf, "CORP");
  EXPECT_EQ(VLIBCFileGetSectionValue(At("smb.conf").c_str(), "printers", "workgroup", buf, 64),
            0);
  EXPECT_STREQ(buf, "");
  // The buffer was already empty from the call before, so it is filled again to show that a
  // missing section clears it.
  std::strcpy(buf, "dirty");
  EXPECT_EQ(VLIBCFileGetSectionValue(At("smb.conf").c_str(), "absent", "path", buf, 64), 0);
  EXPECT_STREQ(buf, "");
  // The same rules as for plain key/value files: "CORP.EXAMPLE" has 12 characters, so the query
  // gives 13, and a buffer of 5 gets "CORP" while the result stays 12.
  EXPECT_EQ(VLIBCFileGetSectionValue(At("smb.conf").c_str(), "global", "realm", nullptr, 0), 13);
  EXPECT_EQ(VLIBCFileGetSectionValue(At("smb.conf").c_str(), "global", "realm", buf, 5), 12);
  EXPECT_STREQ(buf, "CORP");
  EXPECT_LT(VLIBCFileGetSectionValue(At("missing").c_str(), "global", "realm", buf, 64), 0);
}

// [global]'s settings as testparm reads them (an empty map without testparm).
std::map<std::string, std::string> TestparmGlobal(const std::string &path) {
  std::map<std::string, std::string> out;
  if (access("/usr/bin/testparm", X_OK) != 0) return out;
  FILE *p = popen(("/usr/bin/testparm -s --suppress-prompt " + path + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  bool global = false;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    // Each header switches the flag, so it is true from [global] until the next section begins.
    if (!l.empty() && l[0] == '[') global = l == "[global]";
    size_t eq = l.find(" = ");
    // A setting is a tab, the name, " = " and the value. In "\tworkgroup = CORP" the separator is
    // found at 10, so the name is the 9 characters from 1 and the value starts at 13. The first
    // separator counts, so a value may hold another one.
    if (global && l.size() > 1 && l[0] == '\t' && eq != std::string::npos)
      out[l.substr(1, eq - 1)] = l.substr(eq + 3);
  }
  pclose(p);
  return out;
}

// A line whose last character but blanks is a backslash goes on into the
// next line, whatever that holds; a comment never does, nor does the very
// last line of a file without its line feed.
TEST_F(SectionFile, ContinuedLinesReadAsSambaReadsThem) {
  // Both keys are checked in each case because a wrong join shows in either: the first gets too
  // much or too little text, or the second is lost or wrongly kept. In the first case the next
  // line's tab is the blank that stays, and its whole setting becomes text of the value.
  struct Case {
    const char *what;
    const char *global;      // the lines after "[global]\n"
    const char *server;      // "server string"; nullptr: absent
    const char *netbios;     // "netbios name"; nullptr: swallowed
  } cases[] = {
      {"the next key is swallowed", "\tserver string = A\\\n\tnetbios name = X\n",
       "A\tnetbios name = X", nullptr},
      {"blanks after the backslash", "\tserver string = A\\ \t\nB\n\tnetbios name = X\n", "AB",
       "X"},
      {"only the last backslash counts", "\tserver string = A \\ \\\nB\n\tnetbios name = X\n",
       "A \\ B", "X"},
      {"over three lines", "\tserver string = A\\\nB\\\nC\n\tnetbios name = X\n", "ABC", "X"},
      // Each run of blanks where the lines meet reads as its first blank.
      {"blanks that begin the next line",
       "\tserver string = Files of the \\\n\t\tsecond floor\n\tnetbios name = X\n",
       "Files of the second floor", "X"},
      {"blanks on both sides", "\tserver string = A \\\n  \t B \\\n\t\tC\n\tnetbios name = X\n",
       "A B C", "X"},
      {"a tab first", "\tserver string = A\\\n\t B\n\tnetbios name = X\n", "A\tB", "X"},
      {"CR LF line ends", "\tserver string = A\\\r\nB\r\n\tnetbios name = X\r\n", "AB", "X"},
      {"a key split in two", "\tserver str\\\ning = A\n\tnetbios name = X\n", "A", "X"},
      {"a blank line ends it", "\tserver string = A\\\n\n\tnetbios name = X\n", "A", "X"},
      {"a comment is swallowed too", "\tserver string = A\\\n# B\n\tnetbios name = X\n", "A# B",
       "X"},
      {"so is a header", "\tnetbios name = X\n\tserver string = A\\\n[share]\n", "A[share]", "X"},
      {"a comment does not go on", "\t# A\\\n\tnetbios name = X\n", nullptr, "X"},
      {"the last line with its line feed", "\tnetbios name = X\n\tserver string = A\\\n", "A",
       "X"},
      {"the last line without one", "\tnetbios name = X\n\tserver string = A\\", "A\\", "X"},
  };
  // With testparm installed, the expected values are held against Samba's own reading too; without
  // it the two readers here are still checked.
  const bool samba = access("/usr/bin/testparm", X_OK) == 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::WriteFile(At("smb.conf"), std::string("[global]\n") + c.global);
    for (const auto &[key, want] : {std::pair{"server string", c.server},
                                    std::pair{"netbios name", c.netbios}}) {
      char buf[64] = "";
      int rc = VLIBCFileGetSectionValue(At("smb.conf").c_str(), "global", key, buf, sizeof buf);
      EXPECT_EQ(rc, want ? static_cast<int>(std::strlen(want)) : 0) << key;
      EXPECT_STREQ(buf, want ? want : "") << key;
      // [global] is the one header in effect in each of these files, so the reader that ignores
      // sections must find the same value and must join lines in the same way.
      EXPECT_EQ(GetKV(At("smb.conf"), key).value, want ? want : "") << key;
      if (samba) {
        auto tp = TestparmGlobal(At("smb.conf"));
        // The word stands in for a missing key, so that a key testparm doesn't list is not
        // mistaken for one with an empty value.
        EXPECT_EQ(tp.count(key) ? tp[key] : "(absent)", want ? want : "(absent)")
            << "testparm's view of " << key;
      }
    }
    int rc;
    Hash h = ReadSection(At("smb.conf"), "global", &rc);
    // Counts the keys that are expected, 1 or 2, so swallowed text can't turn up as an extra key
    // either.
    EXPECT_EQ(rc, (c.server != nullptr) + (c.netbios != nullptr));
  }
}

TEST_F(SectionFile, AWriterKeepsAContinuedLineAsItIsUnlessItsKeyChanges) {
  // The two lines of server string read as "NAS box". The hash holds this joined text, and as long
  // as it is unchanged the writer must leave both lines and their blanks as they stand; a new
  // value replaces both with one line.
  const std::string head = "[global]\n\tserver string = NAS \\\n\t\tbox\n\tworkgroup = CORP\n";
  const std::string tail = "[share]\n\tpath = /x\n";
  struct Case {
    const char *what;
    std::string before;
    const char *key, *value;
    std::string after;
  } cases[] = {
      {"another key changes", head + tail, "workgroup", "NEW",
       "[global]\n\tserver string = NAS \\\n\t\tbox\n\tworkgroup = NEW\n" + tail},
      {"a key is added", head + tail, "realm", "R",
       head + "\trealm = R\n" + tail},
      {"its own key changes: one line", head + tail, "server string", "NAS",
       "[global]\n\tserver string = NAS\n\tworkgroup = CORP\n" + tail},
      // the backslash stays the value's: a key added after it would be swallowed
      {"a last line ending in a backslash", "[global]\n\tworkgroup = CORP\n\tpath = C:\\",
       "realm", "R", "[global]\n\tworkgroup = CORP\n\trealm = R\n\tpath = C:\\"},
      {"a last line going on into nothing", "[global]\n\tworkgroup = CORP\n\tpath = C:\\\n",
       "realm", "R", "[global]\n\tworkgroup = CORP\n\trealm = R\n\tpath = C:\\\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::WriteFile(At("smb.conf"), c.before);
    int rc;
    Hash h = ReadSection(At("smb.conf"), "global", &rc);
    // Setting a value takes the pointer's address and may change it, so the smart pointer lets go
    // first and takes back what p holds afterwards. It would otherwise free a pointer that is no
    // longer the right one.
    VLIBCSzHash *p = h.release();
    ASSERT_EQ(VLIBCSzHashSetValue(&p, c.key, c.value), 0);
    h.reset(p);
    EXPECT_GT(VLIBCFileAddSection(At("smb.conf").c_str(), "global", p, nullptr), 0);
    EXPECT_EQ(sandbox::ReadFile(At("smb.conf")), c.after);
    char buf[64] = "";
    // Reads the new value back, which fails if a key was put behind a line ending in a backslash:
    // realm would then have become part of path.
    VLIBCFileGetSectionValue(At("smb.conf").c_str(), "global", c.key, buf, sizeof buf);
    EXPECT_STREQ(buf, c.value);
  }
}

// ---- small helpers and the appliance settings files ---------------------------------

TEST_F(FileHelper, TmpNameIsFreshAndBesideThePath) {
  char a[256], b[256];
  ASSERT_GE(VLIBCFileITmpName(At("kv").c_str(), a, sizeof a), 0);
  ASSERT_GE(VLIBCFileITmpName(At("kv").c_str(), b, sizeof b), 0);
  // The name is the path, a dot, the process id and a dot, then a part that differs between calls.
  // Because it starts with the full path it lies in the same directory, and a rename within one
  // file system can replace the file in one step.
  std::string prefix = At("kv") + "." + std::to_string(getpid()) + ".";
  EXPECT_EQ(std::string(a).rfind(prefix, 0), 0u) << a;
  EXPECT_STRNE(a, b);
  EXPECT_TRUE(std::string_view(a).ends_with(".velktmp")) << a;
  EXPECT_FALSE(sandbox::Exists(a));
  char small[8] = "x";
  // A cut name could be that of some other file, so too small a buffer is a failure and leaves an
  // empty text.
  EXPECT_LT(VLIBCFileITmpName(At("kv").c_str(), small, sizeof small), 0);  // never cut
  EXPECT_STREQ(small, "");
}

// What counts is whether the name is taken, not whether it leads anywhere: the dangling link gives
// 1 while the name it points to gives 0.
TEST_F(FileHelper, ExistCountsLinksEvenDanglingOnes) {
  sandbox::WriteFile(At("file"), "");
  ASSERT_EQ(symlink(At("nowhere").c_str(), At("dangling").c_str()), 0);
  EXPECT_EQ(VLIBCFileExist(At("file").c_str()), 1);
  EXPECT_EQ(VLIBCFileExist(At("dangling").c_str()), 1);
  EXPECT_EQ(VLIBCFileExist(kDir.c_str()), 1);
  EXPECT_EQ(VLIBCFileExist(At("nowhere").c_str()), 0);
}

TEST_F(FileHelper, TouchCreatesAnEmpty0644FileAndKeepsAnExistingOne) {
  mode_t old = umask(077);
  int rc = VLIBCFileTouch(At("new").c_str());
  umask(old);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(sandbox::ReadFile(At("new")), "");
  EXPECT_EQ(Stat(At("new")).st_mode & 07777, 0644u);

  sandbox::WriteFile(At("old"), "content", 0600);
  // Puts the time far into the past, so the touch shows as a later time without the test having to
  // wait for the clock to move on.
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, At("old").c_str(), times, 0), 0);
  ASSERT_EQ(VLIBCFileTouch(At("old").c_str()), 0);
  struct stat st = Stat(At("old"));
  EXPECT_GT(st.st_mtime, 1000);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(sandbox::ReadFile(At("old")), "content");
  EXPECT_LT(VLIBCFileTouch(At("no/such/file").c_str()), 0);
}

TEST_F(FileHelper, EnumDirListsNamesByKindAndPrefix) {
  for (const char *f : {".db.domain_user", ".db.domain_group", "b_file", ".db.z"})
    sandbox::WriteFile(At(f), "");
  sandbox::MakeDirs(At(".db.dir"));
  // A link is sorted by what it points to, so this one is listed with the directories.
  ASSERT_EQ(symlink(At(".db.dir").c_str(), At(".db.link").c_str()), 0);

  struct Case {
    const char *prefix;
    int flags;
    std::vector<std::string> names;
  } cases[] = {
      {".db.", VLIBC_ENUM_FILES | VLIBC_ENUM_SORT,
       {".db.domain_group", ".db.domain_user", ".db.z"}},
      {".db.", VLIBC_ENUM_DIRS | VLIBC_ENUM_SORT, {".db.dir", ".db.link"}},
      {nullptr, VLIBC_ENUM_SORT,
       {".db.dir", ".db.domain_group", ".db.domain_user", ".db.link", ".db.z", "b_file"}},
      {"", VLIBC_ENUM_FILES | VLIBC_ENUM_DIRS | VLIBC_ENUM_SORT,
       {".db.dir", ".db.domain_group", ".db.domain_user", ".db.link", ".db.z", "b_file"}},
      {"none", 0, {}},
  };
  for (const Case &c : cases) {
    VLIBCSzList *list = VLIBCSzListAlloc(4);
    // An entry from before the call shows that names are added behind it and that the result
    // counts just the new ones. It would sort after names with a leading dot, so its staying first
    // also shows that sorting leaves the older entries alone.
    ASSERT_EQ(VLIBCSzListPush(&list, "already there"), 0);
    EXPECT_EQ(VLIBCFileEnumDir(kDir.c_str(), c.prefix, &list, c.flags),
              static_cast<int>(c.names.size()));
    std::vector<std::string> got;
    for (int i = 1; i < list->nItem; i++) got.push_back(list->ppszItem[i]);
    EXPECT_EQ(got, c.names) << (c.prefix ? c.prefix : "(null)") << " " << c.flags;
    EXPECT_STREQ(list->ppszItem[0], "already there");
    VLIBCSzListFree(list);
  }
  VLIBCSzList *list = nullptr;
  EXPECT_EQ(VLIBCFileEnumDir(kDir.c_str(), "b_", &list, 0), 1);  // the list is made
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(VLIBCSzListGet(list, 0), "b_file");
  // A failed listing leaves the caller's list as it was, with the one name from the call before.
  EXPECT_LT(VLIBCFileEnumDir(At("missing").c_str(), nullptr, &list, 0), 0);
  EXPECT_EQ(list->nItem, 1);
  VLIBCSzListFree(list);
}

TEST_F(FileHelper, InfoSetWritesVelkinfoConfInItsQuotedForm) {
  // This file lies outside the directory that SetUp empties, so the test begins by writing it
  // whole.
  sandbox::WriteFile("/etc/velkinfo.conf", "ha_running=\"no\"\n# note\ndomainjoined=\"no\"\n");
  ASSERT_EQ(VLIBCINFOSetKeyValue("domainjoined", "yes"), 0);
  ASSERT_EQ(VLIBCINFOSetKeyValue("wins", "manual"), 0);
  EXPECT_EQ(sandbox::ReadFile("/etc/velkinfo.conf"),
            "ha_running=\"no\"\n# note\ndomainjoined=\"yes\"\nwins=\"manual\"\n");
  // Written as given, the line break would end the wins line and begin a second ha_running line.
  // The value is refused, and ha_running still reads as "no".
  EXPECT_EQ(VLIBCINFOSetKeyValue("wins", "manual\nha_running=\"yes\""), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG);
  EXPECT_EQ(VLIBCFileCheckKeyValue("/etc/velkinfo.conf", "ha_running", "no", 0), 1);
}

// A feature counts as supported unless the file says "no", with or without quotes. A missing file,
// a missing key and an empty value all give 1, so a caller can't tell them from a written "yes".
TEST_F(FileHelper, SupportGetIsZeroOnlyForNo) {
  sandbox::Remove("/usr/velk/etc/support.conf");
  EXPECT_EQ(VLIBCSupportGet("supporttrustdomain"), 1);  // no file: supported
  sandbox::WriteFile("/usr/velk/etc/support.conf",
                     "supporttrustdomain=no\nsupportads = \"no\"\nsupportha=yes\nempty=\n");
  EXPECT_EQ(VLIBCSupportGet("supporttrustdomain"), 0);
  EXPECT_EQ(VLIBCSupportGet("supportads"), 0);
  EXPECT_EQ(VLIBCSupportGet("supportha"), 1);
  EXPECT_EQ(VLIBCSupportGet("empty"), 1);
  EXPECT_EQ(VLIBCSupportGet("absent"), 1);
}

}  // namespace
