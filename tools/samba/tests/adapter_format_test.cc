// The adapter's reformatters over what Debian's stock tools really print
// (captured from a Samba domain controller into testdata/adapter/), read
// back with the platform's own readers, and the domain_info file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "ads_info.h"
#include "domain_info.h"
#include "sandbox/sandbox.h"
#include "vlibc.h"
#include "wbinfo_trusts.h"

namespace {

using velkadapter::DomainInfo;

// Feeds captured stock output and hand-written edge cases to the adapter's text functions, without
// starting any program itself. Some tests compare the returned text or optional directly. Others
// write the formatted text to a file and read it back through the VLIBC readers, so the format is
// judged by a reader rather than by its spelling. The domain_info tests first work on a DomainInfo
// in memory, then go through UpdateDomainInfo to check the file on disk.
constexpr char kDomainSid[] = "S-1-5-21-3366117491-745533666-2577289115";

// An empty capture fails the test but still returns. The fatal ASSERT macros can't be used in a
// function that returns a value.
std::string Captured(const std::string &name) {
  std::string text = sandbox::ReadFile(std::string(VELK_ADAPTER_TESTDATA) + "/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// A negative result from the reader becomes a marker no test expects, so a failed read can't pass
// for a key with an empty value.
std::string KeyOf(const std::string &path, const char *key) {
  char value[1024] = "";
  if (VLIBCFileGetKeyValue(path.c_str(), key, value, sizeof value, 0) < 0) return "<unreadable>";
  return value;
}

// Keeps a failed read apart from "", which the trust file test expects for a domain without a SID.
std::string SectionKeyOf(const std::string &path, const char *section, const char *key) {
  char value[1024] = "";
  if (VLIBCFileGetSectionValue(path.c_str(), section, key, value, sizeof value) < 0)
    return "<unreadable>";
  return value;
}

TEST(AdapterAdsInfoKeyForm, ThePlatformReaderFindsTheKeysTheLibraryReads) {
  const std::string path = "/usr/velk/etc/private/adsinfo";
  // The workgroup line is added by hand because the captured info output doesn't name one. It
  // lands on a line of its own only because AdsInfoKeyForm ends its text with a newline.
  sandbox::WriteFile(path, velkadapter::AdsInfoKeyForm(Captured("net_ads_info.txt")) +
                               "workgroup=VELKTEST\n");
  // Spaces in a label become underscores in the key. Only the first colon separates key from
  // value, so the time 20:53:00 arrives whole.
  struct Case {
    const char *key, *value;
  } cases[] = {
      {"Realm", "VELKTEST.LAN"},
      {"KDC_server", "10.218.0.2"},
      {"LDAP_server", "10.218.0.2"},
      {"LDAP_server_name", "dc1.velktest.lan"},
      {"Server_time_offset", "0"},
      {"Bind_Path", "dc=VELKTEST,dc=LAN"},  // a value holding "=" stays whole
      {"Server_time", "Tue, 22 Dec 2026 20:53:00 UTC"},
      {"workgroup", "VELKTEST"},
  };
  for (const Case &c : cases) EXPECT_EQ(KeyOf(path, c.key), c.value) << c.key;
}

TEST(AdapterAdsInfoKeyForm, NegativeOffsetsAndLinesWithoutAValue) {
  // A line without a label and value passes through as it is, and the empty line at the end is
  // dropped: two newlines go in, one comes out.
  EXPECT_EQ(velkadapter::AdsInfoKeyForm("Server time offset: -7\nDidn't find it!\n\n"),
            "Server_time_offset=-7\nDidn't find it!\n");
}

TEST(AdapterAdsInfoAnswered, TellsAControllerThatAnsweredFromOneThatNeverDid) {
  EXPECT_TRUE(velkadapter::AdsInfoAnswered(Captured("net_ads_info.txt")));
  // Stock net exits 0 with this when the -S address is dead but smb.conf names a realm.
  EXPECT_FALSE(velkadapter::AdsInfoAnswered(Captured("net_ads_info_dead_server.txt")));
  // No output at all and an error line both count as no answer.
  EXPECT_FALSE(velkadapter::AdsInfoAnswered(""));
  EXPECT_FALSE(velkadapter::AdsInfoAnswered("Didn't find the ldap server!\n"));
}

TEST(AdapterStockOutput, TheWorkgroupAndTheDomainSid) {
  EXPECT_EQ(velkadapter::LookupWorkgroup(Captured("net_ads_lookup.txt")), "VELKTEST");
  // The info output carries no workgroup, which is why a separate lookup is needed to learn it.
  EXPECT_EQ(velkadapter::LookupWorkgroup(Captured("net_ads_info.txt")), std::nullopt);
  // A label with nothing after it gives nullopt, not an empty name.
  EXPECT_EQ(velkadapter::LookupWorkgroup("Pre-Win2k Domain:\n"), std::nullopt);
  // The domain's SID, not the machine's own that comes first.
  EXPECT_EQ(velkadapter::DomainSidOfGetDomainSid(Captured("net_getdomainsid.txt")), kDomainSid);
  // The label alone is not enough: what follows it must have the form of a SID.
  EXPECT_EQ(velkadapter::DomainSidOfGetDomainSid("SID for domain X is: junk\n"), std::nullopt);
}

TEST(AdapterStockOptions, InfoAsksByAddressAndFollowUpsKeepOnlyTheConfiguration) {
  using V = std::vector<std::string>;
  // For each option list, info is what InfoOptions must give and config what ConfigOptions must
  // give. The first turns -I into -S with the same address and leaves the rest alone. The second
  // keeps just -s and its value.
  struct Case {
    V opts, info, config;
  } cases[] = {
      {{"-I", "10.0.0.2"}, {"-S", "10.0.0.2"}, {}},
      {{"-w", "corp.example"}, {"-w", "corp.example"}, {}},
      {{"-S", "-I"}, {"-S", "-I"}, {}},  // a value is never read as an option
      {{"-s", "/usr/velk/etc/smb.ads", "-S", "dc1"},
       {"-s", "/usr/velk/etc/smb.ads", "-S", "dc1"},
       {"-s", "/usr/velk/etc/smb.ads"}},
      {{"-U", "admin", "-s", "/x.conf", "createcomputer=OU=A", "-k"},
       {"-U", "admin", "-s", "/x.conf", "createcomputer=OU=A", "-k"},
       {"-s", "/x.conf"}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(velkadapter::InfoOptions(c.opts), c.info);
    EXPECT_EQ(velkadapter::ConfigOptions(c.opts), c.config);
  }
  // The first -S here is the value of -U, so the search steps over it and finds the second one,
  // whose value is dc1. An option that isn't there gives "".
  EXPECT_EQ(velkadapter::OptionValue({"-U", "-S", "-S", "dc1"}, "-S"), "dc1");
  EXPECT_EQ(velkadapter::OptionValue({"-k"}, "-S"), "");
}

// Replaces the first `from` in text with `to`, of the same length.
std::string Swap(std::string text, const std::string &from, const std::string &to) {
  // When from is missing the test fails and the text comes back unchanged. Calling replace with
  // npos would throw instead.
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(from.size(), to.size());
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The captured table with a trusted domain's row added: the joined domain's
// row with the other domain's names and trust type in the same columns.
std::string TrustTableWithATrust() {
  std::string table = Captured("wbinfo_trusted_domains_verbose.txt");
  // The newline in front ties the match to the start of a row. row is then the position of that
  // newline, and the row itself starts one further on.
  size_t row = table.find("\nVELKTEST ");
  EXPECT_NE(row, std::string::npos);
  // The length counts from row, not row + 1, so the line keeps its own newline. With row at 10 and
  // the next newline at 50, it takes 40 characters, 11 to 50.
  std::string line = table.substr(row + 1, table.find('\n', row + 1) - row);
  // Both strings are 29 characters long, so the columns after them stay under their headings.
  line = Swap(line, "VELKTEST        VELKTEST.LAN ", "OTHER           OTHERDOM.LAN ");
  line = Swap(line, "Workstation", "Forest     ");
  return table + line;
}

TEST(AdapterTrustedDomains, ServedDomainsLeaveOutTheLocalOnes) {
  auto rows = velkadapter::ParseTrustTable(TrustTableWithATrust());
  ASSERT_TRUE(rows.has_value());
  // The heading is not a row, and the added domain comes last, at index 3.
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0].name, "BUILTIN");
  EXPECT_EQ((*rows)[0].trust_type, "Local");
  EXPECT_EQ((*rows)[2].dns_domain, "VELKTEST.LAN");
  EXPECT_EQ((*rows)[2].trust_type, "Workstation");
  auto served = velkadapter::ServedDomains(*rows);
  EXPECT_EQ(velkadapter::FormatDomainList(served), "VELKTEST\nOTHER\n");
  // Text that is not a trust table gives nullopt, which callers can tell from a table without
  // rows.
  EXPECT_EQ(velkadapter::ParseTrustTable("Ping to winbindd succeeded\n"), std::nullopt);
}

TEST(AdapterTrustedDomains, TheTrustFileReadsBackPerDomain) {
  auto rows = velkadapter::ParseTrustTable(TrustTableWithATrust());
  ASSERT_TRUE(rows.has_value());
  auto served = velkadapter::ServedDomains(*rows);
  std::string info = Captured("wbinfo_domain_info.txt");
  ASSERT_EQ(velkadapter::DomainInfoField(info, "SID"), kDomainSid);
  EXPECT_EQ(velkadapter::DomainInfoField(info, "Alt_Name"), "velktest.lan");
  EXPECT_EQ(velkadapter::DomainInfoField(Captured("wbinfo_domain_info_builtin.txt"), "Alt_Name"),
            "");

  const std::string path = "/usr/velk/etc/private/trust_domain_info";
  // The names and SIDs are matched to the served domains by position: index 0 is VELKTEST, index 1
  // is OTHER. The empty SID must still leave a readable key.
  sandbox::WriteFile(path, velkadapter::FormatTrustInfo(served, {"VELKTEST.LAN", "OTHERDOM.LAN"},
                                                        {kDomainSid, ""}));
  EXPECT_EQ(SectionKeyOf(path, "VELKTEST", "FQDN"), "VELKTEST.LAN");
  EXPECT_EQ(SectionKeyOf(path, "VELKTEST", "SID"), kDomainSid);
  EXPECT_EQ(SectionKeyOf(path, "OTHER", "FQDN"), "OTHERDOM.LAN");
  EXPECT_EQ(SectionKeyOf(path, "OTHER", "SID"), "");
}

TEST(AdapterTrustedDomains, NamesThatWouldBreakTheFilesAreLeftOut) {
  // Names are upper-cased on output. A line break would start a new line in either file, so that
  // name is left out of both. A "]" would end a section heading early, so BAD]NAME stays in the
  // plain list but gets no section.
  std::vector<velkadapter::TrustRow> rows = {
      {"lower", "lower.example", "Forest"}, {"BAD]NAME", "", "Forest"}, {"A\nB", "", "Forest"}};
  EXPECT_EQ(velkadapter::FormatDomainList(rows), "LOWER\nBAD]NAME\n");
  EXPECT_EQ(velkadapter::FormatTrustInfo(rows, {"lower.example", "", ""}, {"", "", ""}),
            "[LOWER]\n\tFQDN=lower.example\n\tSID=\n");
  // A value with a line break is dropped, its section kept.
  EXPECT_EQ(velkadapter::FormatTrustInfo({rows[0]}, {"x\n[EVIL]"}, {"S-1-5"}),
            "[LOWER]\n\tFQDN=\n\tSID=S-1-5\n");
}

TEST(AdapterDomainInfoFile, ParsesAsThePlatformReaderDoesAndKeepsOtherKeys) {
  // Spaces and quotes around a value are stripped, and the first of two equal keys wins. Comments,
  // headings and lines without "=" are not kept.
  DomainInfo info = DomainInfo::Parse(
      "# comment\n ads:dc_name = \"dc1.corp\" \nads:dc_name=second\nrpc:domain_sid=S-1-5-21-9\n"
      "no equals sign\n[section]\n");
  EXPECT_EQ(info.Get("ads:dc_name"), "dc1.corp");
  EXPECT_EQ(info.Get("rpc:domain_sid"), "S-1-5-21-9");
  info.Set("ads:mtime", "100");
  EXPECT_EQ(info.Format(), "ads:dc_name=dc1.corp\nrpc:domain_sid=S-1-5-21-9\nads:mtime=100\n");
  // Set takes the value, but Writable then turns false: written out, the line break would add a
  // second key, ads:domain_sid.
  info.Set("ads:dc_name", "bad\nads:domain_sid=S-1-5-21-666");
  EXPECT_FALSE(info.Writable());
}

TEST(AdapterDomainInfoFile, ARecordedControllerDropsWhatBelongsToAnotherDomain) {
  // Realms are compared without regard to case. A file with no recorded realm is treated like one
  // of another domain, so its SID and server type go.
  struct Case {
    const char *recorded_realm, *realm;
    bool keeps_sid;
  } cases[] = {
      {"VELKTEST.LAN", "VELKTEST.LAN", true},
      {"velktest.lan", "VELKTEST.LAN", true},
      {"OTHER.LAN", "VELKTEST.LAN", false},
      {nullptr, "VELKTEST.LAN", false},
  };
  for (const Case &c : cases) {
    DomainInfo info;
    if (c.recorded_realm != nullptr) info.Set("ads:realm", c.recorded_realm);
    info.Set("ads:domain_sid", kDomainSid);
    info.Set("rpc:server_type", "Windows 2000 LAN Manager");
    info.Set("other:key", "kept");
    velkadapter::RecordController(&info, c.realm, "dc1.velktest.lan", 1700000000);
    EXPECT_EQ(info.Get("ads:dc_name"), "dc1.velktest.lan");
    EXPECT_EQ(info.Get("ads:mtime"), "1700000000");
    // The realm is rewritten as given now, so velktest.lan becomes VELKTEST.LAN even when the SID
    // is kept.
    EXPECT_EQ(info.Get("ads:realm"), c.realm);
    EXPECT_EQ(info.Get("ads:domain_sid"), c.keeps_sid ? kDomainSid : "") << c.realm;
    EXPECT_EQ(info.Has("rpc:server_type"), c.keeps_sid);
    EXPECT_EQ(info.Get("other:key"), "kept");
  }
}

TEST(AdapterDomainInfoFile, UpdatesReplaceTheFileWholeAndRefuseLineBreaks) {
  const std::string path = velkadapter::kDomainInfoPath;
  sandbox::WriteFile(path, "rpc:domain_sid=S-1-5-21-1\n", 0640);
  std::string err;
  ASSERT_TRUE(velkadapter::UpdateDomainInfo(
      path, [](DomainInfo *i) { i->Set("ads:dc_name", "dc1"); }, &err))
      << err;
  EXPECT_EQ(sandbox::ReadFile(path), "rpc:domain_sid=S-1-5-21-1\nads:dc_name=dc1\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the old file's mode

  // A refused update returns false and leaves the file as the previous update wrote it.
  EXPECT_FALSE(velkadapter::UpdateDomainInfo(
      path, [](DomainInfo *i) { i->Set("ads:dc_name", "x\ny=z"); }, &err));
  EXPECT_EQ(sandbox::ReadFile(path), "rpc:domain_sid=S-1-5-21-1\nads:dc_name=dc1\n");

  // A new file is created.
  sandbox::Remove(path);
  // With no file to read, the change starts from an empty set of keys.
  ASSERT_TRUE(velkadapter::UpdateDomainInfo(
      path, [](DomainInfo *i) { i->Set("ads:mtime", "5"); }, &err));
  EXPECT_EQ(sandbox::ReadFile(path), "ads:mtime=5\n");
}

TEST(AdapterControllerKind, InTheWordsOfTheControllersOwnSmbAnswer) {
  // The version is cut before the build in brackets, so "10.0 (17763)" gives "10.0". Windows 2000
  // gets a fixed type without a version. Samba's version stays whole in the type but is left out
  // of server_os, and an empty one leaves no space behind.
  struct Case {
    const char *os, *version, *type, *server_os;
  } cases[] = {
      {"Windows 2000 Server", "5.0 (2195)", "Windows 2000 LAN Manager", "Windows 5.0"},
      {"Windows Server 2003", "5.2 (3790)", "Windows Server 2003 5.2", "Windows 5.2"},
      {"Windows Server 2019 Standard", "10.0 (17763)", "Windows Server 2019 Standard 10.0",
       "Windows 10.0"},
      {"Samba", "4.17.12-Debian", "Samba 4.17.12-Debian", "Samba"},
      {"Samba", "", "Samba", "Samba"},
  };
  for (const Case &c : cases) {
    auto [type, os] = velkadapter::ControllerKind(c.os, c.version);
    EXPECT_EQ(type, c.type) << c.os;
    EXPECT_EQ(os, c.server_os) << c.os;
  }
}

}  // namespace
