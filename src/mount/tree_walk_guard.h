// What every walk down a volume's folders shares (ls -R, cp -r, the
// window's copy): listing a folder with its problems put in words, and a
// guard that keeps the walk finite.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "filesystems/file_system.h"

namespace vandrel {

// The entries of `directory` (found at `path`) as the reader presents them
// to every front end. `problem` (empty when none) says why the listing is
// incomplete: unreadable, damaged, or cut at the bound of entries per folder.
void ListChildren(const TFileEntry& directory, const std::string& path, std::vector<TFileEntry>& children,
                  std::string& problem);

// Keeps a recursive walk finite. Junctions (and damage) can make a
// directory its own descendant or reach one directory from many places: a
// directory already on the current path is not entered again, none is
// entered more than a few times in one walk, and the depth is bounded.
class TreeWalkGuard {
 public:
  enum class Verdict { Enter, JunctionLoop, Refused };
  // Starts the walk at `top`.
  explicit TreeWalkGuard(const TFileEntry& top);
  // Whether to descend into `directory`, a child of the directory entered
  // last.
  Verdict Check(const TFileEntry& directory) const;
  // The walk is inside `directory` while this lives.
  class Inside {
   public:
    Inside(TreeWalkGuard& guard, const TFileEntry& directory) : guard_(guard) { guard_.Enter(directory); }
    ~Inside() { guard_.Leave(); }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

   private:
    TreeWalkGuard& guard_;
  };
  // Why the directory at `path` is skipped, in words.
  static std::string SkipText(Verdict verdict, const std::string& path);
  // Whether skipping leaves the walk incomplete (a loop through a junction
  // is part of the volume, not a failure to read it).
  static bool LeavesIncomplete(Verdict verdict) { return verdict == Verdict::Refused; }

 private:
  void Enter(const TFileEntry& directory);
  void Leave();

  struct Step {
    std::int64_t id;
    bool junction;
  };
  std::vector<Step> path_;
  std::map<std::int64_t, int> entered_;
};

}  // namespace vandrel
