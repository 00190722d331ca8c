// Readers in other processes while the library rewrites what they read:
// every smb.conf they open is a whole one (byte for byte what some rewrite
// wrote, to our reader, the platform's and Samba's testparm), and every
// plain database they open passes SQLite's quick_check with one build's rows.
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "procs.h"
#include "sandbox/sandbox.h"
#include "velksvc.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kTestparm[] = "/usr/bin/testparm";
constexpr char kStop[] = "/tmp/stop-readers";

// ---- readers in processes of their own ---------------------------------------

// What a reader process found: snapshots checked, and the first bad one.
struct Tally {
  long snapshots = 0;
  long bad = 0;
  std::string first_bad;
};

std::string TallyFile(const std::string &name) { return "/tmp/tally." + name; }

// Runs `check` on snapshot after snapshot until told to stop (at least
// once), then leaves its tally for the test. check: "" when the snapshot
// was good, else what was wrong with it.
pid_t StartReader(const std::string &name, conc::Gate &gate,
                  std::function<std::string()> check) {
  // A stop file left by an earlier test would end the reader after its first check. Both files go
  // before the fork, so readers must be started before the test writes the stop file.
  sandbox::Remove(kStop);
  sandbox::Remove(TallyFile(name));
  return conc::Spawn([name, &gate, check] {
    gate.Wait();
    Tally t;
    do {
      std::string why = check();
      t.snapshots++;
      if (!why.empty()) {
        if (t.bad++ == 0) t.first_bad = why;
      }
    } while (!sandbox::Exists(kStop));
    // Counts on the first line, then the message, which may itself span several lines because it
    // can quote a whole bad file.
    sandbox::WriteFile(TallyFile(name), std::to_string(t.snapshots) + " " +
                                            std::to_string(t.bad) + "\n" + t.first_bad);
    return 0;
  });
}

Tally ReadTally(const std::string &name) {
  Tally t;
  std::istringstream in(sandbox::ReadFile(TallyFile(name)));
  in >> t.snapshots >> t.bad;
  // Skips the newline after the counts. Reading up to a NUL then takes the rest of the text, line
  // breaks included.
  in.get();
  std::getline(in, t.first_bad, '\0');
  return t;
}

// ---- smb.conf -----------------------------------------------------------------

// The settings the writer changes and the values each may take.
const std::vector<std::string> kServers = {"10.0.0.1", "10.0.0.2"};
// Entry v of this list and of kUsers are set together and give entry v of kAdminValues, so the
// three must stay in step.
const std::vector<std::vector<const char *>> kGroups = {{"CORP\\Domain Admins"},
                                                       {"CORP\\Domain Admins",
                                                        "CORP\\Enterprise Admins"}};
const std::vector<std::vector<const char *>> kUsers = {{"alice"}, {}};
// Groups come first, each with an @, then users, joined by commas. Entry 1 has two groups and no
// user, so it ends in a group.
const std::vector<std::string> kAdminValues = {"@CORP\\Domain Admins,alice",
                                               "@CORP\\Domain Admins,@CORP\\Enterprise Admins"};

// The test compares the final file with this text byte for byte, so the order and spacing of the
// settings must match what the library's setters leave behind.
std::string SmbConfWith(long rewrite, const std::string &server, const std::string &admins) {
  return "# The appliance's SMB settings; [global] is the library's.\n"
         "[global]\n"
         "\tworkgroup = CORP\n"
         "\trealm = CORP.EXAMPLE\n"
         "\tsecurity = ads\n"
         "\tserver string = rewrite " + std::to_string(rewrite) + "\n"
         "\twins server = " + server + "\n"
         "\tadmin users = " + admins + "\n"
         "\n"
         "[data]\n"
         "\tpath = /srv/data\n"
         "\tcomment = Shared data\n"
         "\tread only = no\n"
         "\n"
         "[backup]\n"
         "\tpath = /srv/backup\n"
         "\tcomment = Last share\n";
}

// The text with the changing values masked, after checking each against
// what it may be: "" (and *why) when one is not. *rewrite: the number in
// "server string".
std::string Masked(const std::string &text, const std::vector<std::string> &servers,
                   const std::vector<std::string> &admins, long *rewrite, std::string *why) {
  struct Setting {
    std::string prefix;
    const std::vector<std::string> *allowed;  // nullptr: "rewrite <n>"
  } settings[] = {{"\tserver string = ", nullptr},
                  {"\twins server = ", &servers},
                  {"\tadmin users = ", &admins}};
  std::string out;
  std::istringstream in(text);
  *rewrite = -1;
  for (std::string line; std::getline(in, line);) {
    for (const Setting &s : settings) {
      // Searching backwards from position 0 can match only at the start of the line, so this is a
      // prefix test.
      if (line.rfind(s.prefix, 0) != 0) continue;
      std::string value = line.substr(s.prefix.size());
      bool ok;
      if (s.allowed == nullptr) {
        const std::string word = "rewrite ";
        // Digits must follow the word right to the end: "rewrite 12" passes, while "rewrite " and
        // "rewrite 1x" do not.
        ok = value.rfind(word, 0) == 0 && value.size() > word.size() &&
             value.find_first_not_of("0123456789", word.size()) == std::string::npos;
        if (ok) *rewrite = std::atol(value.c_str() + word.size());
      } else {
        ok = false;
        for (const std::string &a : *s.allowed) ok = ok || value == a;
      }
      if (!ok) {
        *why = "unexpected line: " + line;
        return "";
      }
      line = s.prefix + "*";
    }
    out += line + "\n";
  }
  // getline hides whether the last line ended in a newline, and the loop adds one regardless.
  // Taking it back keeps a file that lost just its final newline different from the reference.
  if (!text.empty() && text.back() != '\n') out.pop_back();
  return out;
}

// A reader's check of one snapshot: whole (the masked text is the
// reference) and no older than the last one it saw.
std::string CheckMasked(const std::string &text, const std::string &reference,
                        const std::vector<std::string> &servers,
                        const std::vector<std::string> &admins, long *last) {
  long rewrite = -1;
  std::string why;
  std::string masked = Masked(text, servers, admins, &rewrite, &why);
  if (!why.empty()) return why;
  if (masked != reference) return "not a whole file:\n" + text;
  // An equal number is fine, since many snapshots may see the same rewrite and two of three
  // rewrites leave the number alone. After 6, another 6 passes and a 3 means an older file came
  // back.
  if (rewrite < *last) return "rewrite " + std::to_string(rewrite) + " after a later one";
  *last = rewrite;
  return "";
}

// The admin value as testparm prints it.
std::string TestparmValue(const std::string &out, const std::string &prefix) {
  // The newline in front ties the match to the start of a line; the + 1 below steps over it. If no
  // newline follows the value, the length is huge and substr stops at the end of the text.
  size_t at = out.find("\n" + prefix);
  if (at == std::string::npos) return "";
  size_t start = at + 1 + prefix.size();
  return out.substr(start, out.find('\n', start) - start);
}

TEST(Readers, EverySmbConfThatReadersOpenDuringRewritesIsAWholeOne) {
  constexpr long kRewrites = 2000;
  sandbox::WriteFile("/etc/velkinfo.conf", "wins=\"manual\"\n");
  // Starts with the second server, so that the first rewrite, which sets kServers[0], changes the
  // file.
  sandbox::WriteFile(kSmbConf, SmbConfWith(0, kServers[1], kAdminValues[0]));

  long ignored = 0;
  std::string why;
  // With the changing values replaced by *, this one text stands for every rewrite of the file.
  const std::string reference =
      Masked(sandbox::ReadFile(kSmbConf), kServers, kAdminValues, &ignored, &why);
  ASSERT_TRUE(why.empty()) << why;

  // What testparm makes of each form, learnt from testparm itself.
  std::vector<std::string> tp_admins;
  std::string tp_reference;
  for (const std::string &admins : kAdminValues) {
    sandbox::WriteFile("/tmp/variant.conf", SmbConfWith(0, kServers[0], admins));
    conc::Output o = conc::Capture({kTestparm, "-s", "-l", "/tmp/variant.conf"});
    ASSERT_EQ(o.code, 0) << o.out;
    // The value is stored before the output is masked, because Masked accepts only values already
    // in tp_admins. The masked text of the last form then serves as the reference for both.
    tp_admins.push_back(TestparmValue(o.out, "\tadmin users = "));
    ASSERT_FALSE(tp_admins.back().empty()) << o.out;
    ASSERT_NE(o.out.find("\n[backup]\n"), std::string::npos) << o.out;
    tp_reference = Masked(o.out, kServers, tp_admins, &ignored, &why);
    ASSERT_TRUE(why.empty()) << why;
  }

  // The search includes both newlines because the comment at the top of the file also mentions
  // [global]. The section ends before the blank line's newline, so it keeps exactly one newline
  // after "admin users", as the text built by the platform check does.
  const size_t global_at = reference.find("\n[global]\n") + 1;
  const std::string global_ref =
      reference.substr(global_at, reference.find("\n[data]") - global_at);

  // The three readers' checks of one snapshot of smb.conf; `last` is the
  // latest rewrite the reader saw.
  struct Reader {
    const char *name;
    std::function<std::string(long *last)> check;
  } checks[] = {
      // Ours: the bytes of one open, byte for byte a whole file.
      {"bytes",
       [&](long *last) {
         std::string text;
         if (!conc::Snapshot(kSmbConf, &text)) return std::string("can't open smb.conf");
         return CheckMasked(text, reference, kServers, kAdminValues, last);
       }},
      // The platform's reader of [global]: exactly the six settings.
      {"platform",
       [&](long *last) {
         VLIBCSzHash *hash = VLIBCSzHashAlloc(1024);
         int n = VELKSMBConfGlobalGet(&hash);
         std::string text = "[global]\n";
         // A failed read skips the loop but still reaches the free below. The settings are joined
         // in the hash's own order, so a change of order fails the comparison too.
         for (int i = 0; n >= 0 && i < VLIBCSzHashCount(hash); i++)
           text += std::string("\t") + VLIBCSzHashKeyAt(hash, i) + " = " +
                   VLIBCSzHashValueAt(hash, i) + "\n";
         VLIBCSzHashFree(hash);
         if (n < 0) return std::string("[global] can't be read");
         return CheckMasked(text, global_ref, kServers, kAdminValues, last);
       }},
      // Samba's own.
      {"testparm",
       [&](long *last) {
         conc::Output o = conc::Capture({kTestparm, "-s", "-l", kSmbConf});
         if (o.code != 0) return "testparm exited with " + std::to_string(o.code) + ":\n" + o.out;
         return CheckMasked(o.out, tp_reference, kServers, tp_admins, last);
       }},
  };

  // Each check tells a cut file from a whole one (the platform's reader
  // sees only [global]).
  const std::string whole = sandbox::ReadFile(kSmbConf);
  // The cuts fall before a whole line, inside a key (8 characters in, leaving "\tadmin u"), before
  // the last section, and inside the last line, where losing 4 characters leaves "Last sh". The
  // first two damage [global]; the others leave it complete.
  struct Cut {
    size_t at;
    bool in_global;
  } cuts[] = {{whole.find("\tsecurity"), true},
              {whole.find("\tadmin users") + 8, true},
              {whole.find("[backup]"), false},
              {whole.size() - 4, false}};
  for (const Cut &cut : cuts) {
    sandbox::WriteFile(kSmbConf, whole.substr(0, cut.at));
    for (const Reader &r : checks) {
      SCOPED_TRACE(std::string(r.name) + " of a file cut at " + std::to_string(cut.at));
      long last = 0;
      // A check must complain of a cut file, with one exception: the platform's reader, when the
      // cut lies after [global].
      EXPECT_EQ(r.check(&last).empty(), !cut.in_global && std::string(r.name) == "platform");
    }
  }
  // The other half of the proof: with the whole file back, all three checks must accept it.
  // Rewrite 0 is not below a last of 0.
  sandbox::WriteFile(kSmbConf, whole);
  for (const Reader &r : checks) {
    long last = 0;
    EXPECT_EQ(r.check(&last), "") << r.name;
  }

  conc::Gate gate;
  std::vector<pid_t> readers;
  // testparm is slow beside the others: two of it.
  const std::pair<std::string, const Reader *> started[] = {{"bytes", &checks[0]},
                                                            {"platform", &checks[1]},
                                                            {"testparm-1", &checks[2]},
                                                            {"testparm-2", &checks[2]}};
  // The lambda owns its `last`, and the fork gives the reader process its own copy, so the two
  // testparm readers track their latest rewrite separately.
  for (const auto &[name, r] : started)
    readers.push_back(StartReader(name, gate, [r, last = 0L]() mutable {
      return r->check(&last);
    }));

  // The writer: the library's setters of [global] in turn, each rewrite
  // telling itself apart from the one before.
  pid_t writer = conc::Spawn([&] {
    gate.Wait();
    for (long i = 1; i <= kRewrites; i++) {
      int rc = 0;
      // i = 1, 2, 3 set the server, the admin list and the server string, then the cycle repeats.
      // Only multiples of 3 end up in "server string".
      switch (i % 3) {
        case 0:
          rc = VELKWinsSetGlobalSectionKey("server string",
                                           ("rewrite " + std::to_string(i)).c_str());
          break;
        case 1:
          // i / 3 grows by one per cycle, so the server alternates: i = 1 gives entry 0, i = 4
          // entry 1, i = 7 entry 0 again.
          rc = VELKWinsSet(kServers[(i / 3) % 2].c_str());
          break;
        case 2: {
          const size_t v = (i / 3) % 2;
          VLIBCSzList *groups = VLIBCSzListAlloc(4), *users = VLIBCSzListAlloc(4);
          for (const char *g : kGroups[v]) VLIBCSzListPush(&groups, g);
          for (const char *u : kUsers[v]) VLIBCSzListPush(&users, u);
          rc = VELKWinsDomainSetAdminList(groups, users);
          VLIBCSzListFree(groups);
          VLIBCSzListFree(users);
          break;
        }
      }
      // A failed setter ends the writer with code 1, which the parent sees when it reaps it.
      if (rc != 0) return 1;
    }
    return 0;
  });

  auto start = std::chrono::steady_clock::now();
  gate.Open();
  EXPECT_EQ(conc::Reap(writer), 0);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Written only after the writer has ended, so the readers keep checking through all the
  // rewrites.
  sandbox::WriteFile(kStop, "");
  // A reader writes its tally just before it exits, so the tallies can be read only after this.
  for (pid_t r : readers) EXPECT_EQ(conc::Reap(r), 0);

  std::map<std::string, long> snapshots;
  long bad = 0;
  for (const auto &[name, r] : started) {
    SCOPED_TRACE(name);
    Tally t = ReadTally(name);
    EXPECT_GT(t.snapshots, 0);
    EXPECT_EQ(t.bad, 0) << t.first_bad;
    snapshots[r->name] += t.snapshots;
    bad += t.bad;
  }
  // Each setter's last value must have survived the other setters' rewrites. For 2000, the number
  // is 2000 - 2 = 1998, the server entry (1999 / 3) % 2 = 0 and the admin entry (1998 / 3) % 2 =
  // 0.
  EXPECT_EQ(sandbox::ReadFile(kSmbConf),
            SmbConfWith(kRewrites - kRewrites % 3, kServers[((kRewrites - 1) / 3) % 2],
                        kAdminValues[((kRewrites - 2) / 3) % 2]));
  conc::Figures("smb.conf: %ld rewrites in %.2f s; whole snapshots: %ld by our reader, %ld by "
                "the platform's, %ld by testparm; bad: %ld",
                kRewrites, took, snapshots["bytes"], snapshots["platform"],
                snapshots["testparm"], bad);
}

// ---- the plain databases ------------------------------------------------------------

constexpr char kUserDb[] = "/usr/velk/etc/private/.db.domain_user";
constexpr char kUserRaw[] = "/usr/velk/etc/private/domain_user.CORP";
constexpr char kSmbLib[] = "/var/packages/SMBService/target/usr/lib/libvelksmb.so";

// Row i has RID 1000 + i, so the row count fixes the sum of the RIDs that CheckDatabase compares.
std::string RawList(int rows) {
  std::string text;
  for (int i = 0; i < rows; i++) {
    const std::string name = "user" + std::to_string(i);
    text += name + "\t" + std::to_string(1000 + i) + "\tCN=" + name +
            ",CN=Users,DC=corp,DC=example\n";
  }
  return text;
}

// One open of the database, read-only: "" when it is whole and holds one
// of the builds, else what is wrong.
std::string CheckDatabase(const std::set<std::pair<long, long>> &builds) {
  sqlite3 *db = nullptr;
  int rc = sqlite3_open_v2(kUserDb, &db, SQLITE_OPEN_READONLY, nullptr);
  std::string why;
  // True only when the statement gives exactly one row; otherwise `why` holds the reason. A
  // quick_check that reports several problems therefore fails here, as "not one row".
  auto query = [&](const char *sql, std::vector<std::string> *row) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
      why = std::string(sql) + ": " + sqlite3_errmsg(db);
      return false;
    }
    row->clear();
    int step = sqlite3_step(st);
    if (step == SQLITE_ROW)
      for (int i = 0; i < sqlite3_column_count(st); i++) {
        const unsigned char *v = sqlite3_column_text(st, i);
        row->push_back(v ? reinterpret_cast<const char *>(v) : "NULL");
      }
    if (step != SQLITE_ROW || sqlite3_step(st) != SQLITE_DONE) {
      why = std::string(sql) + ": not one row: " + sqlite3_errmsg(db);
      row->clear();
    }
    // Finalized on both outcomes, after sqlite3_errmsg has been read; an open statement would make
    // sqlite3_close refuse.
    sqlite3_finalize(st);
    return why.empty();
  };
  std::vector<std::string> row;
  if (rc != SQLITE_OK) {
    why = std::string("open: ") + sqlite3_errstr(rc);
  } else if (query("PRAGMA quick_check", &row) && row != std::vector<std::string>{"ok"}) {
    // row[0] exists here, because the query returned true and so left one row.
    why = "quick_check: " + row[0];
  } else if (why.empty() &&
             query("SELECT count(*), sum(rid), "
                   "(SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                   "tbl_name = 'CORP') FROM \"CORP\"",
                   &row)) {
    std::pair<long, long> seen{std::atol(row[0].c_str()), std::atol(row[1].c_str())};
    // The table must also have exactly one index, so a database seen with its rows in but its
    // index not yet made counts as bad.
    if (builds.count(seen) == 0 || row[2] != "1")
      why = "rows " + row[0] + ", rid sum " + row[1] + ", indexes " + row[2];
  }
  // Needed after a failed open as well, since SQLite may hand back a handle even then.
  sqlite3_close(db);
  return why;
}

TEST(Readers, EveryPlainDatabaseThatReadersOpenDuringRebuildsIsAWholeOne) {
  constexpr long kBuilds = 1000;
  constexpr int kRowsA = 40, kRowsB = 65;
  sandbox::WriteFile(kSmbConf, "[global]\n\tworkgroup = CORP\n");
  sandbox::WriteFile("/etc/samba/smbinfo.conf", "[global]\n");
  const std::string tmp_lib = std::string(kSmbLib) + ".new";
  sandbox::WriteFile(tmp_lib, sandbox::ReadFile(VELK_SMB_LIBRARY), 0755);
  // The rename puts the library in place in one step. Writing over the old file would change the
  // code of any process that has it mapped.
  ASSERT_EQ(rename(tmp_lib.c_str(), kSmbLib), 0);
  sandbox::WriteFile(kUserRaw, RawList(kRowsA));
  ASSERT_EQ(VELKWinsBuildDomainDB(0), 0);

  // count and sum of the RIDs of either build
  auto sum = [](int rows) { return static_cast<long>(rows) * 1000 + rows * (rows - 1L) / 2; };
  // 40 rows sum to 40000 + 780 = 40780 and 65 rows to 65000 + 2080 = 67080. A half-filled table or
  // a mix of the two builds matches neither pair.
  const std::set<std::pair<long, long>> builds = {{kRowsA, sum(kRowsA)}, {kRowsB, sum(kRowsB)}};
  // Checks the first build before any rebuild starts, so that the readers begin with a good
  // database.
  ASSERT_EQ(CheckDatabase(builds), "");

  conc::Gate gate;
  std::vector<pid_t> readers;
  for (const char *name : {"db1", "db2"})
    readers.push_back(StartReader(name, gate, [&] { return CheckDatabase(builds); }));
  pid_t builder = conc::Spawn([&] {
    gate.Wait();
    for (long i = 1; i <= kBuilds; i++) {
      // Odd builds have 65 rows and even ones 40. The first rebuild thus differs from the database
      // already there, and each later one from its predecessor.
      sandbox::WriteFile(kUserRaw, RawList(i % 2 ? kRowsB : kRowsA));
      if (VELKWinsBuildDomainDB(0) != 0) return 1;
    }
    return 0;
  });
  auto start = std::chrono::steady_clock::now();
  gate.Open();
  EXPECT_EQ(conc::Reap(builder), 0);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sandbox::WriteFile(kStop, "");
  long snapshots = 0, bad = 0;
  for (pid_t r : readers) EXPECT_EQ(conc::Reap(r), 0);
  for (const char *name : {"db1", "db2"}) {
    Tally t = ReadTally(name);
    SCOPED_TRACE(name);
    EXPECT_GT(t.snapshots, 0);
    EXPECT_EQ(t.bad, 0) << t.first_bad;
    snapshots += t.snapshots;
    bad += t.bad;
  }
  // Build 1000 is even, so only the 40-row build is accepted here: the last rebuild must have
  // taken effect, not merely left some whole database.
  EXPECT_EQ(CheckDatabase({{kRowsA, sum(kRowsA)}}), "");
  conc::Figures("plain database: %ld rebuilds in %.2f s; %ld read-only opens passed quick_check "
                "with one build's rows; bad: %ld",
                kBuilds, took, snapshots, bad);
}

}  // namespace
