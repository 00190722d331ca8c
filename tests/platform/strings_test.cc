// The platform's string list, string hash, splitting and UTF-8 case mapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vlibc.h"

namespace {

std::vector<std::string> Items(const VLIBCSzList *list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->nItem; i++) items.push_back(VLIBCSzListGet(list, i));
  return items;
}

using Strings = std::vector<std::string>;

// ---- string list ---------------------------------------------------------------

TEST(SzList, PushGetFindRemoveKeepTheCountAndOrder) {
  VLIBCSzList *list = VLIBCSzListAlloc(1);  // grows past its hint
  ASSERT_NE(list, nullptr);
  char text[16];
  for (int i = 0; i < 100; i++) {
    std::snprintf(text, sizeof text, "item%d", i);
    ASSERT_EQ(VLIBCSzListPush(&list, text), i);
  }
  std::strcpy(text, "changed");  // the list holds copies
  EXPECT_EQ(list->nItem, 100);
  EXPECT_STREQ(VLIBCSzListGet(list, 0), "item0");
  EXPECT_STREQ(VLIBCSzListGet(list, 99), "item99");
  EXPECT_EQ(VLIBCSzListGet(list, 100), nullptr);
  EXPECT_EQ(VLIBCSzListGet(list, -1), nullptr);
  EXPECT_EQ(list->ppszItem[100], nullptr);  // the item array is NULL-terminated
  EXPECT_EQ(VLIBCSzListFind(list, "item42"), 42);
  EXPECT_EQ(VLIBCSzListFind(list, "item"), -1);

  EXPECT_EQ(VLIBCSzListRemove(list, 0), 0);
  EXPECT_EQ(VLIBCSzListRemove(list, 98), 0);
  EXPECT_LT(VLIBCSzListRemove(list, 98), 0);
  EXPECT_EQ(list->nItem, 98);
  EXPECT_STREQ(VLIBCSzListGet(list, 0), "item1");
  EXPECT_STREQ(VLIBCSzListGet(list, 97), "item98");
  EXPECT_EQ(list->ppszItem[98], nullptr);
  VLIBCSzListFree(list);
  VLIBCSzListFree(nullptr);

  VLIBCSzList *made = nullptr;  // Push makes the list when there is none
  EXPECT_EQ(VLIBCSzListPush(&made, "first"), 0);
  EXPECT_EQ(Items(made), Strings{"first"});
  VLIBCSzListFree(made);
}

TEST(SzList, DumpJoinsItemsAndReportsTheWholeLengthWhenCut) {
  VLIBCSzList *list = VLIBCSzListAlloc(4);
  for (const char *s : {"a", "bb", "", "ccc"}) VLIBCSzListPush(&list, s);
  char buf[32];
  EXPECT_EQ(VLIBCSzListDump2Str(list, ", ", buf, sizeof buf), 12);
  EXPECT_STREQ(buf, "a, bb, , ccc");
  EXPECT_EQ(VLIBCSzListDump2Str(list, ", ", buf, 5), 12);
  EXPECT_STREQ(buf, "a, b");
  EXPECT_EQ(VLIBCSzListDump2Str(list, ", ", nullptr, 0), 12);
  EXPECT_LT(VLIBCSzListDump2Str(nullptr, ",", buf, sizeof buf), 0);
  EXPECT_LT(VLIBCSzListDump2Str(list, ",", nullptr, 4), 0);
  VLIBCSzListFree(list);
}

// ---- string hash ----------------------------------------------------------------

TEST(SzHash, KeysComeInInsertionOrderAndAReplacedValueKeepsItsPlace) {
  VLIBCSzHash *h = VLIBCSzHashAlloc(1024);
  ASSERT_NE(h, nullptr);
  for (const char *k : {"workgroup", "realm", "security", "wins server"})
    ASSERT_EQ(VLIBCSzHashSetValue(&h, k, k), 0);
  ASSERT_EQ(VLIBCSzHashSetValue(&h, "realm", "CORP.EXAMPLE"), 0);
  ASSERT_EQ(VLIBCSzHashRemoveKey(h, "security"), 0);
  EXPECT_EQ(VLIBCSzHashRemoveKey(h, "security"), -1);
  ASSERT_EQ(VLIBCSzHashSetValue(&h, "security", "ads"), 0);  // back at the end

  Strings keys, values;
  for (int i = 0; i < VLIBCSzHashCount(h); i++) {
    keys.push_back(VLIBCSzHashKeyAt(h, i));
    values.push_back(VLIBCSzHashValueAt(h, i));
  }
  EXPECT_EQ(keys, (Strings{"workgroup", "realm", "wins server", "security"}));
  EXPECT_EQ(values, (Strings{"workgroup", "CORP.EXAMPLE", "wins server", "ads"}));
  EXPECT_STREQ(VLIBCSzHashGetValue(h, "realm"), "CORP.EXAMPLE");
  EXPECT_EQ(VLIBCSzHashGetValue(h, "Realm"), nullptr);  // keys are exact
  EXPECT_EQ(VLIBCSzHashKeyAt(h, 4), nullptr);
  EXPECT_EQ(VLIBCSzHashValueAt(h, -1), nullptr);
  VLIBCSzHashFree(h);
  VLIBCSzHashFree(nullptr);
}

TEST(SzHash, ManyKeysStayFoundAfterRemovals) {
  VLIBCSzHash *h = nullptr;  // SetValue makes the hash when there is none
  for (int i = 0; i < 5000; i++)
    ASSERT_EQ(VLIBCSzHashSetValue(&h, std::to_string(i).c_str(), std::to_string(i * 2).c_str()),
              0);
  for (int i = 0; i < 5000; i += 2) ASSERT_EQ(VLIBCSzHashRemoveKey(h, std::to_string(i).c_str()), 0);
  ASSERT_EQ(VLIBCSzHashCount(h), 2500);
  for (int i = 0; i < 2500; i++) {
    int key = 2 * i + 1;
    ASSERT_STREQ(VLIBCSzHashKeyAt(h, i), std::to_string(key).c_str());
    ASSERT_STREQ(VLIBCSzHashGetValue(h, std::to_string(key).c_str()),
                 std::to_string(key * 2).c_str());
  }
  EXPECT_EQ(VLIBCSzHashGetValue(h, "0"), nullptr);
  VLIBCSzHashFree(h);
}

// ---- splitting ------------------------------------------------------------------

TEST(Split, SepKeepsEmptyItemsAndTokDropsThem) {
  struct Case {
    const char *text, *sep;
    Strings sep_items, tok_items;
  } cases[] = {
      {"a,,b", ",", {"a", "", "b"}, {"a", "b"}},
      {",a,", ",", {"", "a", ""}, {"a"}},
      {"", ",", {""}, {}},
      {"abc", ",", {"abc"}, {"abc"}},
      {"CORP\tcorp.example\tS-1-5", "\t", {"CORP", "corp.example", "S-1-5"},
       {"CORP", "corp.example", "S-1-5"}},
      {"a b\t\tc", " \t", {"a", "b", "", "c"}, {"a", "b", "c"}},
  };
  for (const Case &c : cases) {
    VLIBCSzList *sep = VLIBCSzListAlloc(4), *tok = VLIBCSzListAlloc(4);
    EXPECT_EQ(VLIBCStrSep(c.text, c.sep, &sep), static_cast<int>(c.sep_items.size())) << c.text;
    EXPECT_EQ(VLIBCStrTok(c.text, c.sep, &tok), static_cast<int>(c.tok_items.size())) << c.text;
    EXPECT_EQ(Items(sep), c.sep_items) << c.text;
    EXPECT_EQ(Items(tok), c.tok_items) << c.text;
    VLIBCSzListFree(sep);
    VLIBCSzListFree(tok);
  }
  VLIBCSzList *list = VLIBCSzListAlloc(4);
  VLIBCSzListPush(&list, "x");
  EXPECT_EQ(VLIBCStrSep("1,2", ",", &list), 2);  // appends to what is there
  EXPECT_EQ(Items(list), (Strings{"x", "1", "2"}));
  EXPECT_LT(VLIBCStrSep(nullptr, ",", &list), 0);
  VLIBCSzListFree(list);
}

TEST(Split, TokIndexWalksTokensAndCutsTheText) {
  char text[] = "  10.0.0.1 10.0.0.2\n\n";
  char *p = text;
  char *t = VLIBCStrTokIndex(&p, " \n");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "10.0.0.1");
  t = VLIBCStrTokIndex(&p, " \n");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "10.0.0.2");
  EXPECT_EQ(VLIBCStrTokIndex(&p, " \n"), nullptr);
  EXPECT_EQ(VLIBCStrTokIndex(&p, " \n"), nullptr);

  char blanks[] = " \n ";
  p = blanks;
  EXPECT_EQ(VLIBCStrTokIndex(&p, " \n"), nullptr);
  char last[] = "only";
  p = last;
  EXPECT_STREQ(VLIBCStrTokIndex(&p, " "), "only");
  EXPECT_EQ(*p, '\0');
  EXPECT_EQ(VLIBCStrTokIndex(&p, " "), nullptr);
}

// ---- UTF-8 case mapping ---------------------------------------------------------

TEST(Utf8, UpperUsesTheSimpleMappingAndRejectsInvalidText) {
  struct Case {
    const char *src;
    int rc;
    const char *dst;
  } cases[] = {
      {"jürgen", 7, "JÜRGEN"},
      {"corp.example", 12, "CORP.EXAMPLE"},
      {"straße", 7, "STRAßE"},            // no single upper-case ß
      {"ÿ", 2, "Ÿ"},                      // U+00FF to U+0178
      {"σς", 4, "ΣΣ"},
      {"привет", 12, "ПРИВЕТ"},
      {"ı", 1, "I"},                      // dotless i: shorter in upper case
      {"ɐ", 3, "Ɐ"},                      // U+0250 to U+2C6F: longer
      {"日本", 6, "日本"},
      {"😀x", 5, "😀X"},
      {"", 0, ""},
      {"\xC3", -1, ""},                   // cut short
      {"ab\xC3", -1, ""},
      {"\xE6\x97", -1, ""},
      {"\x80", -1, ""},                   // a lone continuation byte
      {"\xC0\xAF", -1, ""},               // overlong "/"
      {"\xE0\x80\xAF", -1, ""},
      {"\xF0\x80\x80\xAF", -1, ""},
      {"\xED\xA0\x80", -1, ""},           // a surrogate
      {"\xF4\x90\x80\x80", -1, ""},       // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", -1, ""},
      {"\xFF", -1, ""},
  };
  for (const Case &c : cases) {
    char dst[32];
    std::memset(dst, 'X', sizeof dst);
    EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(c.src, dst, sizeof dst), c.rc) << c.src;
    EXPECT_STREQ(dst, c.dst) << c.src;
  }
}

TEST(Utf8, UpperIntoATooSmallTargetKeepsWholeCharactersThatFit) {
  char dst[16];
  EXPECT_EQ(VLIBCUnicodeUTF8StrUpper("jürgen", dst, 8), 7);  // exactly enough
  EXPECT_STREQ(dst, "JÜRGEN");
  EXPECT_EQ(VLIBCUnicodeUTF8StrUpper("jürgen", dst, 7), -1);
  EXPECT_STREQ(dst, "JÜRGE");
  EXPECT_EQ(VLIBCUnicodeUTF8StrUpper("jürgen", dst, 3), -1);  // "Ü" would be cut
  EXPECT_STREQ(dst, "J");
  std::strcpy(dst, "same");
  EXPECT_EQ(VLIBCUnicodeUTF8StrUpper("jürgen", dst, 0), -1);  // size 0: no write
  EXPECT_STREQ(dst, "same");
}

TEST(Utf8, UpperWorksInPlace) {
  char text[32] = "ɐı corp";
  EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(text, text, sizeof text), 9);
  EXPECT_STREQ(text, "ⱯI CORP");
}

TEST(Utf8, CaseCmpIsZeroWhenEqualUnderTheMapping) {
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"JÜRGEN", "jürgen", true},
      {"corp", "CORP", true},
      {"Σίσυφος", "ΣΊΣΥΦΟΣ", true},
      {"", "", true},
      {"straße", "STRASSE", false},  // simple mapping only
      {"corp", "corp2", false},
      {"abc", "abd", false},
      {"\xFF", "\xFF", true},        // the same bytes, even invalid ones
      {"\xFF", "\xFE", false},
      {"\xC3", "\xC3\x9C", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp(c.a, c.b) == 0, c.equal) << c.a << " / " << c.b;
  EXPECT_LT(VLIBCUnicodeUTF8StrCaseCmp("a", "B"), 0);
  EXPECT_GT(VLIBCUnicodeUTF8StrCaseCmp("b", "A"), 0);
}

}  // namespace

// Removing a key must leave every other key findable and writable where it
// stands, wherever in the order the removed one was (a container that
// closes the gap from the front would leave the index pointing at the
// wrong entries).
TEST(SzHash, EveryKeyStaysFoundAfterRemovingAnyPosition) {
  for (int removed : {0, 1, 50, 98, 99}) {
    SCOPED_TRACE(removed);
    VLIBCSzHash *hash = VLIBCSzHashAlloc(8);
    ASSERT_NE(hash, nullptr);
    for (int i = 0; i < 100; i++) {
      std::string k = "key" + std::to_string(i);
      ASSERT_EQ(VLIBCSzHashSetValue(&hash, k.c_str(), ("v" + std::to_string(i)).c_str()), 0);
    }
    ASSERT_EQ(VLIBCSzHashRemoveKey(hash, ("key" + std::to_string(removed)).c_str()), 0);
    ASSERT_EQ(VLIBCSzHashCount(hash), 99);
    int at = 0;
    for (int i = 0; i < 100; i++) {
      if (i == removed) continue;
      std::string k = "key" + std::to_string(i);
      ASSERT_STREQ(VLIBCSzHashGetValue(hash, k.c_str()), ("v" + std::to_string(i)).c_str());
      ASSERT_STREQ(VLIBCSzHashKeyAt(hash, at), k.c_str());
      ASSERT_EQ(VLIBCSzHashSetValue(&hash, k.c_str(), "new"), 0);
      ASSERT_STREQ(VLIBCSzHashValueAt(hash, at), "new") << "replaced in its place";
      at++;
    }
    VLIBCSzHashFree(hash);
  }
}

// The hash against a plain model over many random changes: a small key space
// makes keys collide, come back after removal and change values that grow
// and shrink, so probe runs form and break up. After every change the count
// agrees, and now and then the whole order and every lookup.
TEST(SzHash, AgreesWithAPlainModelOverRandomChanges) {
  std::vector<std::pair<std::string, std::string>> model;  // in insertion order
  auto find = [&](const std::string &k) {
    return std::find_if(model.begin(), model.end(), [&](const auto &e) { return e.first == k; });
  };
  VLIBCSzHash *hash = VLIBCSzHashAlloc(4);
  ASSERT_NE(hash, nullptr);
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
  for (int step = 0; step < 60000; step++) {
    // Short keys and long ones (past the hash's 8-byte words).
    const uint32_t n = next() % 700;
    const std::string key =
        n % 3 ? "k" + std::to_string(n) : "a longer key number " + std::to_string(n);
    if (next() % 10 < 3) {
      auto it = find(key);
      ASSERT_EQ(VLIBCSzHashRemoveKey(hash, key.c_str()), it == model.end() ? -1 : 0) << key;
      if (it != model.end()) model.erase(it);
    } else {
      const std::string value(next() % 40, static_cast<char>('a' + step % 26));
      ASSERT_EQ(VLIBCSzHashSetValue(&hash, key.c_str(), value.c_str()), 0);
      auto it = find(key);
      if (it == model.end()) {
        model.emplace_back(key, value);
      } else {
        it->second = value;
      }
    }
    ASSERT_EQ(VLIBCSzHashCount(hash), static_cast<int>(model.size()));
    if (step % 997 != 0) continue;
    for (size_t i = 0; i < model.size(); i++) {
      ASSERT_STREQ(VLIBCSzHashKeyAt(hash, static_cast<int>(i)), model[i].first.c_str());
      ASSERT_STREQ(VLIBCSzHashValueAt(hash, static_cast<int>(i)), model[i].second.c_str());
      ASSERT_STREQ(VLIBCSzHashGetValue(hash, model[i].first.c_str()), model[i].second.c_str());
    }
  }
  VLIBCSzHashFree(hash);
}

// What the header promises of the texts handed out: a key and its value
// stay where they are until that key is changed or removed, however the
// hash grows or loses other keys; a value may be set from the hash's own
// texts.
TEST(SzHash, TextsStayPutUntilTheirKeyChangesAndMaySeedNewValues) {
  VLIBCSzHash *hash = nullptr;
  ASSERT_EQ(VLIBCSzHashSetValue(&hash, "workgroup", "CORP"), 0);
  const char *key = VLIBCSzHashKeyAt(hash, 0);
  const char *value = VLIBCSzHashGetValue(hash, "workgroup");
  for (int i = 0; i < 5000; i++)
    ASSERT_EQ(VLIBCSzHashSetValue(&hash, std::to_string(i).c_str(), "x"), 0);
  for (int i = 0; i < 5000; i += 3)
    ASSERT_EQ(VLIBCSzHashRemoveKey(hash, std::to_string(i).c_str()), 0);
  EXPECT_EQ(VLIBCSzHashKeyAt(hash, 0), key);
  EXPECT_EQ(VLIBCSzHashGetValue(hash, "workgroup"), value);
  EXPECT_STREQ(value, "CORP");

  // From its own value (shorter, then longer than the room it had) and
  // from another key's.
  ASSERT_EQ(VLIBCSzHashSetValue(&hash, "workgroup", VLIBCSzHashGetValue(hash, "workgroup") + 1),
            0);
  EXPECT_STREQ(VLIBCSzHashGetValue(hash, "workgroup"), "ORP");
  const std::string long_value(300, 'v');
  ASSERT_EQ(VLIBCSzHashSetValue(&hash, "1", long_value.c_str()), 0);
  ASSERT_EQ(VLIBCSzHashSetValue(&hash, "workgroup", VLIBCSzHashGetValue(hash, "1")), 0);
  EXPECT_EQ(VLIBCSzHashGetValue(hash, "workgroup"), long_value);
  ASSERT_EQ(
      VLIBCSzHashSetValue(&hash, "workgroup", VLIBCSzHashGetValue(hash, "workgroup") + 290), 0);
  EXPECT_STREQ(VLIBCSzHashGetValue(hash, "workgroup"), "vvvvvvvvvv");
  EXPECT_STREQ(VLIBCSzHashKeyAt(hash, 0), "workgroup");
  VLIBCSzHashFree(hash);
}

// Plain ASCII follows the same rules as any other text: whole characters
// (here single bytes) that fit, -1 when cut, in place as well.
TEST(Utf8, UpperOfAsciiTextCutsAndWorksInPlaceLikeAnyOther) {
  struct Case {
    const char *src;
    int cb;
    int rc;
    const char *dst;
  } cases[] = {
      {"corp.example", 13, 12, "CORP.EXAMPLE"},  // exactly enough
      {"corp.example", 12, -1, "CORP.EXAMPL"},
      {"corp.example", 1, -1, ""},
      {"Ana O'Brien-2 {x}", 32, 17, "ANA O'BRIEN-2 {X}"},
      {"`az{@AZ[", 32, 8, "`AZ{@AZ["},  // only a-z change
      {"", 1, 0, ""},
  };
  for (const Case &c : cases) {
    char dst[32];
    std::memset(dst, 'X', sizeof dst);
    EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(c.src, dst, c.cb), c.rc) << c.src << " " << c.cb;
    EXPECT_STREQ(dst, c.dst) << c.src << " " << c.cb;

    char text[32];
    std::snprintf(text, sizeof text, "%s", c.src);
    EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(text, text, c.cb), c.rc) << c.src << " in place";
    EXPECT_STREQ(text, c.dst) << c.src << " in place";
  }
  // Overlapping buffers that are not the same one still get the right text.
  char text[32] = "abcdef";
  EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(text, text + 2, 30), 6);
  EXPECT_STREQ(text + 2, "ABCDEF");
  std::strcpy(text, "abcdef");
  EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(text + 2, text, 30), 4);
  EXPECT_STREQ(text, "CDEF");
}
