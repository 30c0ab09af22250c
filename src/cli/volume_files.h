// What the file commands (ls, cat, cp, info) share: attaching a reader to
// the addressed volume, resolving paths and walking directories.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/progress.h"
#include "filesystems/file_system.h"
#include "mount/tree_walk_guard.h"

namespace vandrel::cli {

// The volume at the address with its reader attached; throws CliError when
// the volume has no readable file system.
TStorage* OpenVolume(Session& session, const Address& address);

// "" for a volume its disk holds whole; else what the user is told: a
// partition that runs beyond the end of its disk.
std::string BeyondDiskEndText(TStorage* volume);

// The entry at `path`; throws CliError (not found).
TFileEntry LookupEntry(TStorage* volume, const std::string& path);

// A symbolic link's target text as the volume stores it; "" when unreadable.
std::string LinkTarget(const TFileEntry& entry);

// Kind and device numbers of a special file; Unknown for anything else.
TSpecialInfo SpecialInfo(const TFileEntry& entry);
// "fifo", "char", "block", "socket" or "unknown".
const char* SpecialKindName(TSpecialKind kind);

// "file", "dir", "symlink" or "other".
const char* EntryTypeName(const TFileEntry& entry);

// The entries of `directory` (found at `path`) as the reader presents them
// to every front end. False, with a line on stderr, when the listing is
// incomplete: unreadable, or cut at the bound of entries per folder.
bool ListChildren(const TFileEntry& directory, const std::string& path, std::vector<TFileEntry>& children);

// `text` for a terminal line (DisplayText): no on-disk text can move the
// cursor, recolour, reorder or start a line of its own.
std::string TerminalText(std::string_view text);

// Says on stderr why the walk skips the directory at `path`; true when
// that leaves the walk incomplete.
bool ReportSkip(TreeWalkGuard::Verdict verdict, const std::string& path);

// Streams the entry's data (or the named stream) to `sink`; answers the
// bytes delivered. Unreadable ranges are delivered as zeros and counted;
// what was damaged is thrown as a CliError once all bytes are out.
// A sink that can also take `length` bytes at `offset` of the host file
// `fd` without them passing through us; it answers how many it took (0:
// none, the bytes are then read and handed over as usual).
using HostTransfer = std::function<std::uint64_t(int fd, std::int64_t offset, std::uint64_t length)>;
std::uint64_t CopyEntryData(TDeviceManager& devices, const TFileEntry& entry, const std::string& streamName,
                            const std::function<void(const std::uint8_t*, std::size_t)>& sink,
                            const std::function<void(std::uint64_t)>& progress, const HostTransfer& transfer = {});

// Writes all bytes to a C stream; throws CliError on failure.
void WriteAll(std::FILE* out, const std::uint8_t* data, std::size_t size);

// Every sector of `storage` in order to `sink`, zeros standing for those
// that cannot be read (retried one by one); answers how many could not.
// `name` names the storage in errors (empty, cannot be opened). With
// `transfer`, ranges that lie as they are in a file that cannot fail a
// read (an image) go to the sink through it.
std::int64_t ReadRawStorage(TStorage* storage, const std::string& name,
                            const std::function<void(const std::uint8_t*, std::size_t)>& sink, ProgressBar& bar,
                            const HostTransfer& transfer = {});

}  // namespace vandrel::cli
