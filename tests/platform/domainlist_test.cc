// The SMB service's winbind domain list: which of winbind's domains it
// names, and that the file changes only when the list does.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domainlist.h"
#include "sandbox/sandbox.h"

namespace {

using velksmb::WinbindDomain;

constexpr uint32_t kForest = 1, kLocal = 4, kRwdc = 6;
const std::string kPath = "/run/samba/winbind_domain_list";

TEST(WinbindDomainList, NamesTheDomainsWinbindServesInItsOrder) {
  struct Case {
    const char *what;
    std::vector<WinbindDomain> domains;
    std::string want;
  } cases[] = {
      {"a member of one domain",
       {{"BUILTIN", kLocal}, {"NAS1", kLocal}, {"VelkTest", kRwdc}},
       "VELKTEST\n"},
      {"a trusted forest follows the joined domain",
       {{"BUILTIN", kLocal}, {"NAS1", kLocal}, {"VELKTEST", kRwdc}, {"Other", kForest}},
       "VELKTEST\nOTHER\n"},
      {"BUILTIN in any case, even with another type", {{"builtin", kRwdc}, {"A", kForest}}, "A\n"},
      {"names that would break the line form are left out",
       {{"", kForest}, {"EVIL\nLINE", kForest}, {"CR\r", kForest}, {"GOOD", kForest}},
       "GOOD\n"},
      {"a workgroup machine serves no domain", {{"BUILTIN", kLocal}, {"NAS1", kLocal}}, ""},
  };
  for (const Case &c : cases) EXPECT_EQ(velksmb::DomainListText(c.domains), c.want) << c.what;
}

TEST(WinbindDomainList, IsReplacedOnlyWhenTheListChangesAndRemovedWhenEmpty) {
  sandbox::MakeDirs("/run/samba");
  ASSERT_EQ(velksmb::SyncDomainList(kPath, "A\n"), 1);
  EXPECT_EQ(sandbox::ReadFile(kPath), "A\n");
  struct stat first {}, again {};
  ASSERT_EQ(stat(kPath.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 07777, 0644u);

  // The same list: not touched (a reader never sees a rewrite for nothing).
  EXPECT_EQ(velksmb::SyncDomainList(kPath, "A\n"), 0);
  ASSERT_EQ(stat(kPath.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, first.st_ino);

  // A new trust: a new file in its place, whole.
  EXPECT_EQ(velksmb::SyncDomainList(kPath, "A\nB\n"), 1);
  EXPECT_EQ(sandbox::ReadFile(kPath), "A\nB\n");
  EXPECT_EQ(sandbox::DirNames("/run/samba", "winbind_domain_list"),
            std::vector<std::string>{"winbind_domain_list"});

  EXPECT_EQ(velksmb::SyncDomainList(kPath, ""), 1);
  EXPECT_FALSE(sandbox::Exists(kPath));
  EXPECT_EQ(velksmb::SyncDomainList(kPath, ""), 0);

  // A directory that can't hold it.
  sandbox::WriteFile("/run/plainfile", "not a directory");
  EXPECT_EQ(velksmb::SyncDomainList("/run/plainfile/winbind_domain_list", "A\n"), -1);
}

}  // namespace
