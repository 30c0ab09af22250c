#include "filesystems/folder_listing.h"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <tuple>
#include <unordered_set>

#include "common/text.h"
#include "filesystems/file_system.h"

namespace vandrel {
namespace {

// An extension longer than this is part of the name, not a type.
constexpr std::size_t kMaxKeptExtension = 32;

bool NeedsEscape(unsigned char c) { return c < 0x20 || c == 0x7F || c == '/'; }

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// A "%" that would read as an escape is escaped itself, so no name shows
// as another's escaped form ("%2F" on disk is "%252F", "/" is "%2F").
bool StartsEscape(std::string_view text, std::size_t at) {
  return text[at] == '%' && at + 2 < text.size() && IsHexDigit(text[at + 1]) && IsHexDigit(text[at + 2]);
}

// Bytes of `text` that end on a whole UTF-8 sequence, at most `limit`.
// Never inside a %XX escape either.
std::size_t Utf8Cut(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  for (std::size_t back = 1; back <= 2 && back <= limit; ++back)
    if (text[limit - back] == '%') return limit - back;
  return limit;
}

// stem + suffix + extension, the stem shortened (and marked) when the
// whole would not fit in one name.
std::string Fit(std::string_view stem, std::string_view suffix, std::string_view extension) {
  if (stem.size() + suffix.size() + extension.size() <= kMaxNameBytes)
    return std::string(stem) + std::string(suffix) + std::string(extension);
  const std::size_t room = kMaxNameBytes - 1 - suffix.size() - extension.size();
  return std::string(stem.substr(0, Utf8Cut(stem, room))) + "~" + std::string(suffix) + std::string(extension);
}

// Where the extension of an escaped name begins (size() for none).
std::size_t ExtensionAt(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxKeptExtension) return name.size();
  return dot;
}

}  // namespace

std::string PresentName(std::string_view raw) {
  if (raw.empty()) return "(no name)";
  if (raw == ".") return "%2E";
  if (raw == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  name.reserve(raw.size());
  for (std::size_t at = 0; at < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[at]);
    // Bytes that are not UTF-8 (Ext names in another code page, NTFS
    // unpaired surrogates) are escaped one by one: the name stays text and
    // finds its entry again.
    const std::size_t length = Utf8SequenceAt(raw, at);
    if (length == 0 || NeedsEscape(c) || StartsEscape(raw, at)) {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 0x0F];
      ++at;
    } else {
      name.append(raw.substr(at, length));
      at += length;
    }
  }
  if (name.size() <= kMaxNameBytes) return name;
  const std::size_t at = ExtensionAt(name);
  return Fit(std::string_view(name).substr(0, at), "", std::string_view(name).substr(at));
}

void PresentNames(std::vector<TFileEntry>& entries) {
  const std::size_t count = entries.size();
  // The name on disk where it differs from the one shown.
  std::vector<std::string> raw(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string shown = PresentName(entries[i].Name);
    if (shown == entries[i].Name) continue;
    raw[i] = std::move(entries[i].Name);
    entries[i].Name = std::move(shown);
  }
  // Entries in the order of their shown names: equal names side by side,
  // and a name looked up by halving.
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&entries](std::size_t a, std::size_t b) { return entries[a].Name < entries[b].Name; });
  const auto shownByAnother = [&](const std::string& name) {
    return std::binary_search(order.begin(), order.end(), name, [&entries](const auto& a, const auto& b) {
      if constexpr (std::is_same_v<std::decay_t<decltype(a)>, std::string>)
        return a < entries[b].Name;
      else
        return entries[a].Name < b;
    });
  };
  // Of entries sharing a name, one stored under it keeps it, else the one
  // first by record number and name on disk: whatever order the reader
  // lists them in (a cached listing comes back in another), a later lookup
  // finds the same one. The others take the first free number no other
  // entry holds. Renames wait until every group is done: the order above
  // is by the names as they were.
  std::unordered_set<std::string> used;
  std::vector<std::pair<std::size_t, std::string>> renames;
  for (std::size_t a = 0; a < count;) {
    const std::string& name = entries[order[a]].Name;
    std::size_t b = a + 1;
    while (b < count && entries[order[b]].Name == name) ++b;
    if (b - a >= 2) {
      std::vector<std::tuple<bool, std::int64_t, std::string_view, std::size_t>> group;
      for (std::size_t k = a; k < b; ++k) {
        const std::size_t i = order[k];
        const bool changed = !raw[i].empty();
        group.emplace_back(changed, entries[i].ObjectId, changed ? std::string_view(raw[i]) : std::string_view(name), i);
      }
      std::sort(group.begin(), group.end());
      const std::size_t at = ExtensionAt(name);
      const std::string stem = name.substr(0, at);
      const std::string extension = name.substr(at);
      std::size_t n = 2;
      for (std::size_t k = 1; k < group.size(); ++k) {
        for (;; ++n) {
          std::string candidate = Fit(stem, " (" + std::to_string(n) + ")", extension);
          if (!shownByAnother(candidate) && used.count(candidate) == 0) {
            used.insert(candidate);
            renames.emplace_back(std::get<3>(group[k]), std::move(candidate));
            break;
          }
        }
      }
    }
    a = b;
  }
  for (auto& [index, name] : renames) entries[index].Name = std::move(name);
}

}  // namespace vandrel
