// The tool's frame: help for every command, usage faults reported in one
// line, and a JSON encoder whose output any strict reader takes back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"
#include "json.h"
#include "velkwin/run.h"

namespace {

using vw::Argv;

// The list is written out by hand, so the help test covers a new command only once it is added
// here. "-updateDomain" is a command despite its dash, so the loop also shows that it is not taken
// for an option.
const char *const kCommands[] = {
    "discover", "join", "leave", "status", "test-join", "change-password", "users", "groups", "ous",
    "refresh", "-updateDomain", "lockout", "sid", "name-of", "id-of", "trusts", "wins",
    "admins", "set-global", "schedule"};

TEST(VelkwinHelp, EveryCommandHasHelpAndTheOverviewListsThemAll) {
  vw::Result overview = vw::Velkwin({"--help"});
  EXPECT_EQ(overview.status, 0);
  EXPECT_EQ(overview.err, "");
  for (const char *name : kCommands) {
    SCOPED_TRACE(name);
    // The line break, the indent and the space behind the name pin a whole entry: "join" is not
    // satisfied by the line of "test-join", nor "users" by a longer word.
    EXPECT_NE(overview.out.find(std::string("\n  ") + name + " "), std::string::npos);
    vw::Result r = vw::Velkwin({name, "--help"});
    EXPECT_EQ(r.status, 0);
    // With position 0, rfind can match only at the very start, so this is a prefix test and any
    // other text gives npos.
    EXPECT_EQ(r.out.rfind(std::string("usage: velkwin ") + name, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    // -h is --help, also where the command's arguments are wrong or missing.
    vw::Result h = vw::Velkwin({name, "-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, r.out);
    // Three operands are too many for "join", which expects two, yet the help must win over the
    // operand check.
    EXPECT_EQ(vw::Velkwin({name, "x", "y", "z", "-h"}).out, r.out);
  }
  EXPECT_EQ(vw::Velkwin({"-h"}).out, overview.out);
}

TEST(VelkwinHelp, VersionNamesTheToolAndTheLibrary) {
  vw::Result r = vw::Velkwin({"--version"});
  EXPECT_EQ(r.status, 0);
  // The version comes from the build, while the library's name is spelled out here and has to be
  // changed by hand when it changes.
  EXPECT_EQ(r.out, std::string("velkwin ") + VELK_VERSION + " (libvelkwins.so.7)\n");
  EXPECT_EQ(r.err, "");
}

TEST(VelkwinUsage, MalformedCommandLinesExitTwoWithOneLine) {
  // `says` is only a fragment of the error line, so the rest of the wording may change without
  // breaking the case.
  struct Case {
    Argv args;
    std::string says;
  };
  // The numeric cases sit on the edges: 4294967296 is 2^32, one more than 32 bits hold, and is
  // refused both as a RID and as a part of a SID. The "--" ends the options, so "-S-1" reaches the
  // SID check instead of failing as an unknown option.
  const Case cases[] = {
      {{}, "no command"},
      {{"frobnicate"}, "unknown command"},
      {{"join", "corp.example"}, "expects DOMAIN USER"},
      {{"join", "corp.example", "alice", "extra"}, "expects DOMAIN USER"},
      {{"status", "--bogus"}, "unknown option --bogus"},
      {{"status", "--json=yes"}, "--json takes no value"},
      {{"users", "--page-size"}, "--page-size needs a value"},
      {{"users", "--page", "2"}, "--page needs --page-size"},
      {{"users", "--page", "0", "--page-size", "5"}, "--page must be"},
      {{"users", "--page-size", "ten"}, "--page-size must be"},
      {{"users", "--search-type", "middle"}, "--search-type is one of"},
      {{"users", "--domain", "A", "--domain", "B"}, "--domain given twice"},
      {{"wins", "frob"}, "expects get, set SERVER or check"},
      {{"wins", "set"}, "set needs a SERVER"},
      {{"trusts", "fqdn"}, "fqdn needs a DOMAIN"},
      {{"admins", "default", "--user", "alice"}, "default takes no"},
      {{"schedule", "add"}, "expects remove-update"},
      {{"set-global", "key"}, "expects KEY VALUE"},
      {{"id-of", "S-1-5-21-1-2-3"}, "expects SID RID"},
      {{"id-of", "S-1-5-21-1-2-3", "12a"}, "\"12a\" is no RID"},
      {{"id-of", "S-1-5-21-1-2-3", "4294967296"}, "is no RID"},
      {{"id-of", "S-1-5-21-1-2-3", "-5"}, "is no RID"},
      {{"id-of", "1-5-21-1-2-3", "500"}, "is no domain SID"},
      {{"id-of", "S-1-5-21-1-2-3-", "500"}, "is no domain SID"},
      {{"name-of", "--", "-S-1"}, "\"-S-1\" is no SID"},
      {{"name-of", "S-1-5"}, "is no SID"},
      {{"name-of", "S-1-5-21-x-2"}, "is no SID"},
      {{"name-of", "S-1-5-21-4294967296"}, "is no SID"},
  };
  for (const Case &c : cases) {
    std::string all;
    for (const std::string &a : c.args) all += a + " ";
    SCOPED_TRACE(all);
    vw::Result r = vw::Velkwin(c.args);
    EXPECT_TRUE(vw::FailsWithOneLine(r, 2, {c.says}));
    // A usage fault leaves stdout empty, so a script that reads it never mistakes an error for
    // data.
    EXPECT_EQ(r.out, "");
  }
}

TEST(VelkwinUsage, APasswordIsNeverTakenFromTheCommandLine) {
  const std::string secret = "Arg-Secret-42";
  // The second form joins option and value in one argument. The message must then stop at the "=",
  // since quoting the whole argument would print the secret.
  for (const Argv &args : {Argv{"join", "corp.example", "alice", "--password", secret},
                           Argv{"join", "corp.example", "alice", "--password=" + secret},
                           Argv{"change-password", "CORP\\alice", "--password", secret}}) {
    vw::Result r = vw::Velkwin(args);
    EXPECT_TRUE(vw::FailsWithOneLine(r, 2, {"unknown option --password"}));
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  }
}

// A name from the directory must not steer the terminal it is shown on.
TEST(VelkwinTableText, EverythingATerminalActsOnIsEscapedAndOtherTextKept) {
  struct Case {
    std::string in, shown;
  };
  const Case cases[] = {
      {"plain Zoë Åström 日本語 😀", "plain Zoë Åström 日本語 😀"},
      {"tab\tline\nnul" + std::string(1, '\0') + "esc\x1b[2J del\x7f",
       "tab\\tline\\nnul\\u0000esc\\u001b[2J del\\u007f"},
      // C1 controls as UTF-8: U+0080, U+0085 (next line), U+009B (CSI), U+009F.
      {"a\xc2\x80" "b\xc2\x85" "c\xc2\x9b" "31m d\xc2\x9f" "e",
       "a\\u0080b\\u0085c\\u009b31m d\\u009fe"},
      // Just past the C1 range: a no-break space and a Latin-1 letter stay.
      {"\xc2\xa0\xc2\xa9 \xc3\xa9", "\xc2\xa0\xc2\xa9 \xc3\xa9"},
      // Embeddings and overrides U+202A..U+202E, isolates U+2066..U+2069.
      {"\xe2\x80\xaa" "1\xe2\x80\xab" "2\xe2\x80\xac" "3\xe2\x80\xad" "4\xe2\x80\xae" "txt.exe",
       "\\u202a1\\u202b2\\u202c3\\u202d4\\u202etxt.exe"},
      {"\xe2\x81\xa6" "a\xe2\x81\xa7" "b\xe2\x81\xa8" "c\xe2\x81\xa9",
       "\\u2066a\\u2067b\\u2068c\\u2069"},
      // Their neighbours are ordinary text: U+2029, U+202F, U+2065 (unassigned), U+206A.
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      // Bytes that are no UTF-8, a lone 0x9b (CSI to an 8-bit terminal) first.
      {"x\x9b" "1m y\xff z\xc2", "x\\x9b1m y\\xff z\\xc2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(velkwin::Printable(c.in), c.shown);
  }
}

TEST(VelkwinJson, AnyUtf8TextComesBackWholeThroughAStrictReader) {
  // The text with a NUL needs its length, 4 + 1 + 7 = 12 bytes, because a string built from the
  // bare literal would end at the NUL.
  const std::string cases[] = {
      "",
      "plain",
      "quote \" and backslash \\ and slash /",
      "line\nbreak\rreturn\ttab\bback\fform",
      std::string("nul \0 inside", 12),
      "\x01\x02\x1f\x7f controls",
      "Zoë Åström 日本語 😀",
      "CN=Silva\\, Ana,OU=Sales,DC=corp,DC=example",
  };
  for (const std::string &s : cases) {
    SCOPED_TRACE(s);
    velkwin::json::Writer w;
    // The text serves as a key and as a value, so both ways through the encoder are tested. No
    // case equals "n" or "list", which keeps the lookups below unambiguous.
    w.BeginObject().Key(s).String(s).Key("n").Int(-42).Key("list").BeginArray();
    w.String(s).Null().Bool(true).Bool(false).EndArray().EndObject();
    vw::Json j;
    std::string why;
    ASSERT_TRUE(vw::ParseJson(w.text(), &j, &why)) << why << ": " << w.text();
    // The members are indexed next, so a wrong count has to end the test here.
    ASSERT_EQ(j.o.size(), 3u);
    EXPECT_EQ(j.o[0].first, s);
    EXPECT_EQ(j.o[0].second.s, s);
    EXPECT_EQ(j["n"].n, -42);
    ASSERT_EQ(j["list"].a.size(), 4u);
    EXPECT_EQ(j["list"][0].s, s);
    EXPECT_TRUE(j["list"][1].IsNull());
    EXPECT_TRUE(j["list"][2].b);
    // One case holds a raw line break, which must leave the writer as an escape.
    EXPECT_EQ(w.text().find('\n'), std::string::npos) << "one line";
  }
}

TEST(VelkwinJson, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string kBad = "\xEF\xBF\xBD";
  struct Case {
    std::string in, back;
  };
  // Each offending byte gets its own replacement: the surrogate's three bytes give three, the cut
  // sequence's single byte gives one. The last two range cases straddle the limit, as f4 8f bf bf
  // is U+10FFFF and stays, while f4 90 80 80 would be U+110000.
  const Case cases[] = {
      {"a\xff" "b", "a" + kBad + "b"},
      {"cut \xc3", "cut " + kBad},
      {"overlong \xc0\xaf", "overlong " + kBad + kBad},
      {"surrogate \xed\xa0\x80", "surrogate " + kBad + kBad + kBad},
      {"past the range \xf4\x90\x80\x80", "past the range " + kBad + kBad + kBad + kBad},
      {"stray \x80 then ë", "stray " + kBad + " then ë"},
      {"largest \xf4\x8f\xbf\xbf", "largest \xf4\x8f\xbf\xbf"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.back);
    vw::Json j;
    std::string why;
    ASSERT_TRUE(vw::ParseJson(velkwin::json::Quote(c.in), &j, &why)) << why;
    EXPECT_EQ(j.s, c.back);
  }
}

TEST(VelkwinJson, NestedContainersAreSeparatedOnlyBetweenMembers) {
  velkwin::json::Writer w;
  // Whether a comma is due has to be known for each level: closing the empty array of "a" must
  // still leave the outer object aware that it has a member, so that "b" gets its comma.
  w.BeginObject().Key("a").BeginArray().EndArray().Key("b").BeginObject().EndObject();
  w.Key("c").BeginArray().BeginObject().Key("x").Int(1).EndObject().BeginObject().EndObject();
  w.EndArray().EndObject();
  EXPECT_EQ(w.text(), R"({"a":[],"b":{},"c":[{"x":1},{}]})");
}

}  // namespace
