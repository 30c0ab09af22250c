// LVM's text metadata: `name = value` assignments and `name { ... }`
// sections, values being quoted strings, integers or [lists] of them, with
// `#` comments. The parser is bounded in every direction (text size,
// nesting, string and number length, node count) so that a damaged
// metadata area is an error, never a hang or an unbounded allocation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

struct TLvmValue {
  enum class Kind : std::uint8_t { Number, String, List };
  Kind kind = Kind::Number;
  std::int64_t number = 0;
  std::string text;
  std::vector<TLvmValue> items;  // a list's elements (never lists themselves)
};

struct TLvmSection {
  std::string name;
  std::vector<std::pair<std::string, TLvmValue>> values;
  std::vector<std::unique_ptr<TLvmSection>> sections;

  const TLvmValue* Find(std::string_view key) const;
  const TLvmSection* Child(std::string_view key) const;
  // A number field, or none when missing or not a number.
  std::optional<std::int64_t> Number(std::string_view key) const;
  // A string field, or none when missing or not a string.
  std::optional<std::string> Text(std::string_view key) const;
  // Whether a list field holds the string `flag` (status = ["READ", ...]).
  bool HasFlag(std::string_view key, std::string_view flag) const;
};

// Limits of what the parser accepts.
inline constexpr std::size_t kLvmTextMaxBytes = 4u << 20;
inline constexpr int kLvmTextMaxDepth = 16;
inline constexpr std::size_t kLvmTextMaxString = 64u << 10;
inline constexpr std::size_t kLvmTextMaxNodes = 200000;

struct TLvmTextResult {
  std::unique_ptr<TLvmSection> root;  // set on success
  std::string error;                  // what was wrong, with its line
};

// Parses a whole metadata text (a NUL ends it early, as LVM writes one
// after the text).
TLvmTextResult ParseLvmText(std::string_view text);

}  // namespace vandrel
