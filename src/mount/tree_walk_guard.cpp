/*
 * Lists folders for every walk and keeps a recursive walk finite. ListChildren reports at most one
 * problem per listing. TreeWalkGuard keeps a stack of entered directories (id, reparse flag) and a
 * per-id entry count; callers ask Check, then descend inside an Inside, whose lifetime pushes and
 * pops the stack.
 */
#include "mount/tree_walk_guard.h"

#include <algorithm>

namespace vandrel {

void ListChildren(const TFileEntry& directory, const std::string& path, std::vector<TFileEntry>& children,
                  std::string& problem) {
  problem.clear();
  FileSystem* reader = directory.Fs != nullptr ? directory.Fs : directory.Storage->Reader;
  TFolderListing listing = reader->ListFolder(directory);
  children = std::move(listing.Entries);
  // Only one problem is reported, with unreadable first, then damage, then truncation; whatever
  // entries did arrive are still handed back.
  if (!listing.Readable) {
    problem = "cannot list " + path;
    if (listing.Damage != TDamage::None) problem += std::string(" (") + DamageText(listing.Damage) + ")";
  } else if (listing.Damage != TDamage::None) {
    problem = path + ": some entries cannot be read (" + DamageText(listing.Damage) + ")";
  } else if (listing.Truncated) {
    problem = path + ": more than " + std::to_string(kMaxFolderEntries) + " entries, the rest left out";
  }
}

namespace {
// Recursion stops here whatever the volume claims.
constexpr std::size_t kMaxWalkDepth = 256;
// Times one directory may be entered in a walk: junctions that reach it
// from many places repeat it, damage that multiplies it is cut short.
constexpr int kMaxEntries = 16;

bool IsReparsePoint(const TFileEntry& e) { return (e.Attributes & kAttrReparsePoint) != 0; }
}  // namespace

TreeWalkGuard::TreeWalkGuard(const TFileEntry& top) { Enter(top); }

TreeWalkGuard::Verdict TreeWalkGuard::Check(const TFileEntry& directory) const {
  // This test comes before the id test, so directories with ObjectId 0 are still bounded by depth.
  if (path_.size() > kMaxWalkDepth) return Verdict::Refused;
  if (directory.ObjectId == 0) return Verdict::Enter;  // no identity to compare
  const auto it = std::find_if(path_.begin(), path_.end(), [&](const Step& s) { return s.id == directory.ObjectId; });
  if (it != path_.end()) {
    // It is a junction loop if the repeated directory is itself a reparse point or any step from
    // its earlier visit down to here is one; otherwise the cycle comes from damage.
    const bool throughJunction = IsReparsePoint(directory) || std::any_of(it, path_.end(), [](const Step& s) { return s.junction; });
    return throughJunction ? Verdict::JunctionLoop : Verdict::Refused;
  }
  const auto count = entered_.find(directory.ObjectId);
  // The top directory counts as an entry too, so at most 16 visits per id are allowed in one walk.
  return count != entered_.end() && count->second >= kMaxEntries ? Verdict::Refused : Verdict::Enter;
}

void TreeWalkGuard::Enter(const TFileEntry& directory) {
  path_.push_back({directory.ObjectId, IsReparsePoint(directory)});
  // Id 0 is never counted, so those directories are never refused for repetition.
  if (directory.ObjectId != 0) ++entered_[directory.ObjectId];
}

void TreeWalkGuard::Leave() {
  if (!path_.empty()) path_.pop_back();
}

std::string TreeWalkGuard::SkipText(Verdict verdict, const std::string& path) {
  if (verdict == Verdict::JunctionLoop) return "not descending into " + path + " (a junction leads back to a folder above it)";
  return "not descending into " + path + " (directory loop or too deep)";
}

}  // namespace vandrel
