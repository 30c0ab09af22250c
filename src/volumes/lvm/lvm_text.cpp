/*
 * Holds the section accessors and a bounded recursive-descent parser for LVM metadata text. The
 * accessors return the first match in text order, and Number, Text and HasFlag also check the
 * value's kind. Parser moves one position and a line counter through a string_view. ParseItems
 * recurses once per section, and ParseValue reads a scalar or a flat list. All levels share a node
 * count and the first error. Run hands back the root only when the whole text parsed. Otherwise it
 * returns the error with the line it was found on.
 */
#include "volumes/lvm/lvm_text.h"

#include <algorithm>
#include <limits>

namespace vandrel {

// With duplicate keys only the first is ever found.
const TLvmValue* TLvmSection::Find(std::string_view key) const {
  for (const auto& [field, value] : values)
    if (field == key) return &value;
  return nullptr;
}

const TLvmSection* TLvmSection::Child(std::string_view key) const {
  for (const auto& section : sections)
    if (section->name == key) return section.get();
  return nullptr;
}

std::optional<std::int64_t> TLvmSection::Number(std::string_view key) const {
  const TLvmValue* value = Find(key);
  if (value == nullptr || value->kind != TLvmValue::Kind::Number) return std::nullopt;
  return value->number;
}

std::optional<std::string> TLvmSection::Text(std::string_view key) const {
  const TLvmValue* value = Find(key);
  if (value == nullptr || value->kind != TLvmValue::Kind::String) return std::nullopt;
  return value->text;
}

bool TLvmSection::HasFlag(std::string_view key, std::string_view flag) const {
  const TLvmValue* value = Find(key);
  if (value == nullptr || value->kind != TLvmValue::Kind::List) return false;
  return std::any_of(value->items.begin(), value->items.end(), [flag](const TLvmValue& item) {
    return item.kind == TLvmValue::Kind::String && item.text == flag;
  });
}

namespace {

// Counts the sign, the digits and any dropped fraction together.
constexpr std::size_t kMaxNumberChars = 24;

// Any other character ends an unquoted name.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '+' || c == '/';
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  TLvmTextResult Run() {
    TLvmTextResult result;
    auto root = std::make_unique<TLvmSection>();
    if (text_.size() > kLvmTextMaxBytes) {
      result.error = "metadata text of " + std::to_string(text_.size()) + " bytes is too large";
      return result;
    }
    // The root ends at the end of the text rather than at a '}'. On failure the partial tree is
    // dropped with `root`.
    if (ParseItems(*root, 0, false)) result.root = std::move(root);
    else result.error = error_ + " (line " + std::to_string(line_) + ")";
    return result;
  }

 private:
  // Only the first reason is kept, so the innermost failure is the one reported as the false
  // returns pass up.
  bool Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  // A NUL counts as the end, so anything after it is never read.
  bool AtEnd() const { return pos_ >= text_.size() || text_[pos_] == '\0'; }

  // A '#' comment stops at its newline and leaves it for the next pass, so the line count stays
  // right.
  void SkipBlanks() {
    while (!AtEnd()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '#') {
        while (!AtEnd() && text_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // Each assignment, section and list item counts once toward kLvmTextMaxNodes for the whole text.
  bool CountNode() {
    if (++nodes_ > kLvmTextMaxNodes) return Fail("too many entries");
    return true;
  }

  bool ParseName(std::string& name) {
    if (!AtEnd() && text_[pos_] == '"') return ParseString(name);
    const std::size_t start = pos_;
    while (!AtEnd() && IsNameChar(text_[pos_])) ++pos_;
    if (pos_ == start) return Fail("name expected");
    // The scan itself is bounded by the text, and the length is checked afterwards.
    if (pos_ - start > kLvmTextMaxString) return Fail("name too long");
    name.assign(text_.substr(start, pos_ - start));
    return true;
  }

  bool ParseString(std::string& out) {
    ++pos_;  // the opening quote
    out.clear();
    while (true) {
      if (AtEnd()) return Fail("unterminated string");
      char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (AtEnd()) return Fail("unterminated string");
        c = text_[pos_++];
      }
      if (c == '\n') ++line_;
      // Checked before the push, so the string never grows past kLvmTextMaxString.
      if (out.size() >= kLvmTextMaxString) return Fail("string too long");
      out.push_back(c);
    }
  }

  bool ParseNumber(std::int64_t& out) {
    const std::size_t start = pos_;
    bool negative = false;
    // Callers have checked that pos_ is not at the end. A sign with no digits after it fails as
    // "value expected".
    if (text_[pos_] == '-' || text_[pos_] == '+') {
      negative = text_[pos_] == '-';
      ++pos_;
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (!AtEnd() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // This ensures value * 10 + d stays within INT64_MAX. With value 922337203685477580, d = 7
      // passes and gives the maximum, but d = 8 fails. So -INT64_MAX is the lowest value accepted.
      if (value > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - d) / 10)
        return Fail("number out of range");
      value = value * 10 + d;
      ++digits;
      ++pos_;
    }
    if (digits == 0) return Fail("value expected");
    // A fraction (LVM writes none in metadata) is dropped.
    if (!AtEnd() && text_[pos_] == '.') {
      ++pos_;
      while (!AtEnd() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    }
    // "-1.5" is read as -1, and the fraction digits count toward the limit.
    if (pos_ - start > kMaxNumberChars) return Fail("number too long");
    out = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
    return true;
  }

  // Anything unquoted is tried as a number, so a bare word as a value fails as "value expected".
  bool ParseScalar(TLvmValue& value) {
    if (AtEnd()) return Fail("value expected");
    if (text_[pos_] == '"') {
      value.kind = TLvmValue::Kind::String;
      return ParseString(value.text);
    }
    value.kind = TLvmValue::Kind::Number;
    return ParseNumber(value.number);
  }

  bool ParseValue(TLvmValue& value) {
    SkipBlanks();
    if (AtEnd()) return Fail("value expected");
    // Only scalars are read inside a list, so a nested '[' fails as a number.
    if (text_[pos_] != '[') return ParseScalar(value);
    ++pos_;
    value.kind = TLvmValue::Kind::List;
    while (true) {
      SkipBlanks();
      if (AtEnd()) return Fail("unterminated list");
      if (text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (!CountNode()) return false;
      TLvmValue item;
      if (!ParseScalar(item)) return false;
      value.items.push_back(std::move(item));
      SkipBlanks();
      // A comma is required between items, but a trailing one is accepted: [1, 2,] gives two
      // items, while [1 2] fails.
      if (!AtEnd() && text_[pos_] == ',') ++pos_;
      else if (!AtEnd() && text_[pos_] != ']') return Fail("',' or ']' expected");
    }
  }

  // Items up to the end of the text, or up to the closing brace of a
  // section when `inSection`.
  bool ParseItems(TLvmSection& section, int depth, bool inSection) {
    while (true) {
      SkipBlanks();
      // Reaching the end of the text is fine at the root but fails inside a section.
      if (AtEnd()) return inSection ? Fail("unbalanced braces: section not closed") : true;
      if (text_[pos_] == '}') {
        if (!inSection) return Fail("unbalanced braces: '}' without a section");
        ++pos_;
        return true;
      }
      if (!CountNode()) return false;
      std::string name;
      if (!ParseName(name)) return false;
      SkipBlanks();
      if (AtEnd()) return Fail("'=' or '{' expected");
      if (text_[pos_] == '=') {
        ++pos_;
        TLvmValue value;
        if (!ParseValue(value)) return false;
        section.values.emplace_back(std::move(name), std::move(value));
      } else if (text_[pos_] == '{') {
        ++pos_;
        // The root is depth 0, so sections nest at most kLvmTextMaxDepth levels deep.
        if (depth + 1 > kLvmTextMaxDepth) return Fail("sections nested too deep");
        auto child = std::make_unique<TLvmSection>();
        child->name = std::move(name);
        if (!ParseItems(*child, depth + 1, true)) return false;
        // A child is attached only after it has parsed in full.
        section.sections.push_back(std::move(child));
      } else {
        return Fail("'=' or '{' expected");
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t nodes_ = 0;
  std::string error_;
};

}  // namespace

// Each call gets a fresh parser, so no position, count or error carries over.
TLvmTextResult ParseLvmText(std::string_view text) { return Parser(text).Run(); }

}  // namespace vandrel
