// The one rule for names from disk: each name a single component the host
// can hold, unique in its folder, the same whatever order a reader lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "filesystems/folder_listing.h"
#include "filesystems/file_system.h"

namespace vandrel {
namespace {

std::vector<std::string> Shown(const std::vector<std::pair<std::string, std::int64_t>>& listed) {
  std::vector<TFileEntry> entries;
  for (const auto& [name, id] : listed) {
    TFileEntry e;
    e.Name = name;
    e.ObjectId = id;
    entries.push_back(e);
  }
  PresentNames(entries);
  std::vector<std::string> names;
  for (const TFileEntry& e : entries) names.push_back(e.Name);
  return names;
}

TEST(FolderNames, DuplicatesTakeNumbersNoOtherEntryHolds) {
  struct Case {
    std::vector<std::pair<std::string, std::int64_t>> listed;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {{{"a.txt", 1}, {"a.txt", 2}, {"a.txt", 3}}, {"a.txt", "a (2).txt", "a (3).txt"}},
      // A name that is already there is never given to a duplicate.
      {{{"a.txt", 1}, {"a.txt", 2}, {"a (2).txt", 3}}, {"a.txt", "a (3).txt", "a (2).txt"}},
      // A name stored with what reads as an escape is not another's escaped form.
      {{{"a/b", 1}, {"a%2Fb", 2}}, {"a%2Fb", "a%252Fb"}},
      {{{"README", 4}, {"README", 3}}, {"README (2)", "README"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Shown(c.listed), c.shown) << c.shown.front();
  // Which entry keeps the name does not depend on the listing's order.
  EXPECT_EQ(Shown({{"x", 9}, {"x", 5}}), (std::vector<std::string>{"x (2)", "x"}));
}

TEST(FolderNames, OnlyWhatTheHostCannotHoldOrIsNotTextIsEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"back\\slash.txt", "back\\slash.txt"},
      {"a/b", "a%2Fb"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"esc\x1B[31m", "esc%1B[31m"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"100%.txt", "100%.txt"},
      {"%", "%"},
      {"%4", "%4"},
      {"%41", "%2541"},
      {"%2e%2E", "%252e%252E"},
      {"%%41", "%%2541"},
      {"lat\xE9.txt", "lat%E9.txt"},                     // Latin-1
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},             // UTF-8 stays
      {"\xED\xA0\x80x", "%ED%A0%80x"},                    // unpaired surrogate
      {"\xC0\xAF", "%C0%AF"},                             // overlong "/"
      {"\xF4\x90\x80\x80", "%F4%90%80%80"},               // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},               // four bytes, valid
      {"cut\xE2\x98", "cut%E2%98"},                       // sequence cut short
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(PresentName(raw), shown) << shown;
}

// Every name of up to four bytes over an alphabet that mixes escapes,
// hex digits and stray bytes shows as its own form.
TEST(FolderNames, NoTwoNamesShareAForm) {
  const std::string alphabet = {'%', '2', 'F', 'a', '/', '\\', '\xED', '\xA0', '\xC3'};
  std::map<std::string, std::string> seen;
  std::vector<std::string> names = {""};
  for (std::size_t length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const std::string& name : names)
      for (char c : alphabet) longer.push_back(name + c);
    for (const std::string& name : longer) {
      const auto [it, fresh] = seen.emplace(PresentName(name), name);
      EXPECT_TRUE(fresh) << name << " and " << it->second << " both show as " << it->first;
    }
    names = std::move(longer);
  }
}

TEST(FolderNames, LongNamesStayWithinTheHostsLimit) {
  const std::string stem(300, 'n');
  const auto names = Shown({{stem + ".jpeg", 1}, {stem + ".jpeg", 2}, {std::string(300, 'e'), 3}});
  for (const std::string& name : names) EXPECT_LE(name.size(), kMaxNameBytes) << name;
  EXPECT_EQ(names[0].substr(names[0].size() - 6), "~.jpeg");
  EXPECT_EQ(names[1].substr(names[1].size() - 10), "~ (2).jpeg");
  // A cut never splits a UTF-8 sequence.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xE2\x98\x83";  // three bytes each
  const std::string cut = PresentName(wide);
  EXPECT_LE(cut.size(), kMaxNameBytes);
  EXPECT_EQ((cut.size() - 1) % 3, 0u);
  // Nor an escape.
  const std::string escaped = PresentName(std::string(300, '\xFF'));
  EXPECT_LE(escaped.size(), kMaxNameBytes);
  EXPECT_EQ(escaped.size() % 3, 1u) << escaped;
}

}  // namespace
}  // namespace vandrel
