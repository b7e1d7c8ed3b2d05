#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace dromlin {

// Top-level entries of a directory replaced together, whole or not at all: a
// landing folder (one entry) or what a Windows medium holds of ours at its
// root (several entries and their record). The new entries are written aside
// and swapped in by renames once whole; the earlier ones stay where they are
// until then. One process at a time works on a site; what a killed one left
// is recovered by the next.
//
// Everything of the mechanism lives in `root`, on the entries' file system,
// under names that start with "." and the key:
//   .{key}.lock          the lock, held for the whole replacement (gone with the last holder)
//   .{key}.new-R/        the new entries under their own names, while they are written
//   .{key}.replaced-R/   the earlier entries, during the swap
//   .{key}.swap-R        the swap's journal: the names it puts in place
// (R: eight characters of [a-z0-9_], one per replacement). A replacement that
// ends without its swap, however it ends, leaves the entries as they were.
struct ReplaceSite {
    std::string root;                  // the directory that holds the entries
    std::string key;                   // names the lock and the hidden entries
    std::vector<std::string> entries;  // the earlier entries this replaces (those missing are fine)
    std::string shown;                 // how the status lines name what is replaced
};

// One replacement under way. Filled by beginReplacement; unless
// commitReplacement finished, its end removes the new entries, undoes a swap
// that began, and, where an earlier entry is there, says
// "Put back the earlier {shown}.".
struct Replacement {
    Replacement() = default;
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    ReplaceSite site;
    std::unique_ptr<FileLock> lock;
    std::string staging;  // .{key}.new-R: each new entry is written at joinPath(staging, its name)
    std::string id;       // R
    bool swapping = false;
    bool committed = false;
};

// Takes the site's lock (when another process holds it, the status line
// "Waiting for another dromlin process to finish with {shown} in {root}..."
// and a wait that an interrupt ends), recovers what a killed replacement of
// the same key left (see recoverLeftovers), and makes the empty staging directory.
void beginReplacement(const ReplaceSite& site, Replacement& out);  // throws FsError, Interrupted

// The swap: each name of `site.entries` and of the staging directory that is
// at the root moves aside, each staged entry moves in, then the earlier ones
// are removed. A failure part way puts everything back and throws.
void commitReplacement(Replacement& r);  // throws FsError

// Under the site's lock: the leftovers of a replacement of `site.key` killed
// part way. A swap that had placed all its entries is finished; one that had
// not is undone (the earlier entries back); staging directories are removed.
// A hidden ".{key}.replaced-R" with no journal (as older versions left them)
// is an earlier copy of the entry named `key`: where that entry is missing or
// an empty directory, the newest one that holds anything takes its place, and
// the rest are removed. Each thing done is said in a status line.
void recoverLeftovers(const ReplaceSite& site);  // throws FsError

// `text` with every path under a staging directory (".{key}.new-R/{entry}/...")
// named where it will be once its replacement is swapped in. The lines and
// messages that say where files go name them so: the hidden names are the
// mechanism's, not the user's.
std::string finalPath(const std::string& text);

// Bytes in the files at or under `path`; links are not followed.
uint64_t bytesUnder(const std::string& path);  // throws FsError
// Bytes held by the entries of `site.entries` that are at the root: what the
// site frees once a replacement is whole.
uint64_t earlierSize(const ReplaceSite& site);  // throws FsError

// The journal: the names a swap puts in place, one a line, and a last line
// "." that says it is whole. Nothing unless the text is whole and every name
// is one that isSwapEntryName takes.
std::string formatSwapJournal(const std::vector<std::string>& names);
std::optional<std::vector<std::string>> parseSwapJournal(const std::string& text);
// A name that stands for one entry of the root: no separator, line end or NUL, not "." or "..".
bool isSwapEntryName(const std::string& name);

}  // namespace dromlin
