/*
 * Replaces top-level entries of a directory as a unit through hidden staging, aside and journal
 * entries beside them, all named ".{key}.{kind}-{id}". beginReplacement takes the site's lock,
 * clears what a killed run left and makes a fresh staging directory. commitReplacement writes the
 * journal, moves the earlier entries aside, renames the staged ones in and removes the rest. The
 * Replacement destructor undoes an unfinished swap. Recovery reads the journal and the fullness of
 * staging and aside to tell whether a killed swap had finished.
 */
#include "retrieval/replacement.h"

#include <algorithm>
#include <map>

#include "console/console.h"

namespace dromlin {

namespace {

// More than any journal of ours holds: a bigger file is not one.
constexpr uint64_t MAX_JOURNAL_SIZE = 64 * 1024;
// The journal's closing line; the parser counts a journal as whole only when it ends with this,
// after a newline unless it is the whole text.
constexpr const char* JOURNAL_END = ".\n";

// With key "x" and what "swap-abcd1234" this gives ".x.swap-abcd1234" in root. The three helpers
// below share this shape, which findLeftovers parses back.
std::string hidden(const ReplaceSite& site, const std::string& what) {
    return joinPath(site.root, "." + site.key + "." + what);
}
std::string stagingOf(const ReplaceSite& site, const std::string& id) { return hidden(site, "new-" + id); }
std::string asideOf(const ReplaceSite& site, const std::string& id) { return hidden(site, "replaced-" + id); }
std::string journalOf(const ReplaceSite& site, const std::string& id) { return hidden(site, "swap-" + id); }

// An id is exactly eight characters from [a-z0-9_]; longer or shorter suffixes are not leftovers
// of ours.
bool isReplacementId(const std::string& id) {
    return id.size() == 8 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
           });
}

// Matches names like ".x.new-abcd1234": a leading dot, at least one key character, ".new-", then
// an eight-character id, so at least 15 characters.
bool isStagingName(const std::string& name) {
    const std::string kind = ".new-";
    size_t id_at = name.size() >= 8 ? name.size() - 8 : 0;
    // The length test comes first, so the compare at id_at - 5 is only reached when id_at is at
    // least 5.
    return name.size() >= 1 + 1 + kind.size() + 8 && name[0] == '.' && isReplacementId(name.substr(id_at)) &&
           name.compare(id_at - kind.size(), kind.size(), kind) == 0;
}

// False for a regular file or a missing path, so a recovered aside of either kind is treated as
// holding something.
bool isEmptyDirectory(const std::string& path) { return isDirectory(path) && directoryNames(path).empty(); }

// The leftovers of one replacement, by its id.
struct Leftover {
    bool staging = false, aside = false, journal = false;
};

// Collects, per id, which of the three hidden kinds exist for this key. Names with another key or
// an invalid id are skipped, and the map keeps ids in sorted order.
std::map<std::string, Leftover> findLeftovers(const ReplaceSite& site) {
    std::map<std::string, Leftover> found;
    std::string prefix = "." + site.key + ".";
    for (const std::string& name : directoryNames(site.root)) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string rest = name.substr(prefix.size());
        for (auto [kind, flag] : {std::pair{"new-", &Leftover::staging}, std::pair{"replaced-", &Leftover::aside},
                                  std::pair{"swap-", &Leftover::journal}}) {
            std::string k = kind;
            if (rest.compare(0, k.size(), k) == 0 && isReplacementId(rest.substr(k.size())))
                found[rest.substr(k.size())].*flag = true;
        }
    }
    return found;
}

std::optional<std::vector<std::string>> readJournal(const std::string& path) {
    // A non-file or an oversized file is treated like a journal that is not whole.
    if (!isRegularFile(path) || fileSize(path) > MAX_JOURNAL_SIZE) return std::nullopt;
    return parseSwapJournal(readFile(path));
}

// Puts the swap `id` back as it was before it began: what it moved in out
// again, what it moved aside back. `placed` are the journal's names.
void undoSwap(const ReplaceSite& site, const std::string& id, const std::vector<std::string>& placed) {
    std::string staging = stagingOf(site, id), aside = asideOf(site, id);
    for (const std::string& name : placed) {
        std::string at = joinPath(site.root, name);
        // A rename is whole: a name still staged was never moved in.
        if (!pathExists(joinPath(staging, name)) && pathExists(at)) removeTree(at);
    }
    // Runs after the removals above, so each earlier entry returns to its own name even where a
    // new entry had landed there.
    if (isDirectory(aside))
        for (const std::string& name : directoryNames(aside)) {
            std::string at = joinPath(site.root, name);
            if (pathExists(at)) removeTree(at);
            renameWithin(joinPath(aside, name), at);
        }
}

// Missing paths are skipped, so this can run on any mix of leftovers.
void removeSwapFiles(const ReplaceSite& site, const std::string& id) {
    for (const std::string& path : {stagingOf(site, id), asideOf(site, id)})
        if (pathExists(path)) removeTree(path);
    // The journal last: while it is there, a later run knows what the others were.
    std::string journal = journalOf(site, id);
    if (pathExists(journal)) removeTree(journal);
}

// With a whole journal, a non-empty staging directory means the swap had not finished, so it is
// undone. An empty staging directory with a non-empty aside means every entry had moved in, so
// only the cleanup remains.
void recoverSwap(const ReplaceSite& site, const std::string& id, const Leftover& left) {
    std::optional<std::vector<std::string>> placed = left.journal ? readJournal(journalOf(site, id)) : std::nullopt;
    std::string staging = stagingOf(site, id);
    if (placed) {
        std::string aside = asideOf(site, id);
        // Needs actual content; an aside directory created just before the kill counts as not
        // moved.
        bool moved_aside = isDirectory(aside) && !directoryNames(aside).empty();
        if (isDirectory(staging) && !directoryNames(staging).empty()) {
            undoSwap(site, id, *placed);
            status(moved_aside ? "Put back the earlier " + site.shown + ", which an interrupted run had moved aside."
                               : "Removed " + staging + ", left by an interrupted run.");
        } else if (moved_aside) {
            // Every staged entry had moved in: the swap was done but for removing the earlier ones.
            status("Removed the earlier " + site.shown + ", which an interrupted run had replaced.");
        }
        removeSwapFiles(site, id);
        return;
    }
    // No swap began (a journal that is not whole was being written): the staged entries go.
    if (left.staging || left.journal) {
        status("Removed " + (left.staging ? staging : journalOf(site, id)) + ", left by an interrupted run.");
        if (left.staging) removeTree(staging);
        if (left.journal) removeTree(journalOf(site, id));
    }
}

// Hidden copies of the entry named as the key, each moved aside whole by an
// older version before it wrote the new one in place.
void recoverOlderAsides(const ReplaceSite& site, std::vector<std::string> ids) {
    // Restores only when the key is one of the site's entries and its landing is missing or empty.
    // Otherwise every journal-less aside is removed.
    std::string landing = joinPath(site.root, site.key);
    bool takes_one = std::find(site.entries.begin(), site.entries.end(), site.key) != site.entries.end() &&
                     (!pathExists(landing) || isEmptyDirectory(landing));
    if (takes_one) {
        std::vector<std::pair<int64_t, std::string>> full;
        for (const std::string& id : ids)
            if (!isEmptyDirectory(asideOf(site, id))) full.emplace_back(modificationTime(asideOf(site, id)), id);
        if (!full.empty()) {
            // Pairs compare by modification time first, then by id, so equal times pick the
            // greater id.
            std::string newest = std::max_element(full.begin(), full.end())->second;
            if (pathExists(landing)) removeTree(landing);
            renameWithin(asideOf(site, newest), landing);
            status("Put back the earlier " + site.shown + ", which an interrupted run had moved aside.");
            ids.erase(std::find(ids.begin(), ids.end(), newest));
        }
    }
    for (const std::string& id : ids) {
        status("Removed " + asideOf(site, id) + ", left by an interrupted run.");
        removeTree(asideOf(site, id));
    }
}

// A false return from renameWithin becomes an FsError, so a failed move stops commitReplacement
// part way.
bool swapRename(const std::string& from, const std::string& to) {
    if (renameWithin(from, to)) return true;
    throw FsError{"Could not move " + from + " to " + to + ": they are on different file systems"};
}

}  // namespace

// For {"a","b"} this gives "a\nb\n.\n"; no names gives just ".\n".
std::string formatSwapJournal(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += name + "\n";
    return text + JOURNAL_END;
}

std::optional<std::vector<std::string>> parseSwapJournal(const std::string& text) {
    std::string end = JOURNAL_END;
    // The size test rules out the text "\n.\n", which has no name before its first newline.
    bool whole = text == end || (text.size() > end.size() && text.ends_with("\n" + end));
    if (!whole) return std::nullopt;
    std::vector<std::string> names;
    // For "a\nb\n.\n", stop is 4: lines at 0 and 2 give "a" and "b". Every find lands before stop
    // because the text ends with "\n.\n". An empty line fails isSwapEntryName.
    for (size_t at = 0, stop = text.size() - end.size(); at < stop;) {
        size_t eol = text.find('\n', at);
        std::string name = text.substr(at, eol - at);
        if (!isSwapEntryName(name)) return std::nullopt;
        names.push_back(std::move(name));
        at = eol + 1;
    }
    return names;
}

bool isSwapEntryName(const std::string& name) {
    // Built with an explicit length of 5 so the NUL is in the set; the literal alone would end at
    // it.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\n\r\0", 5)) == std::string::npos;
}

void recoverLeftovers(const ReplaceSite& site) {
    std::vector<std::string> older;
    for (const auto& [id, left] : findLeftovers(site)) {
        // An aside with no journal is left to recoverOlderAsides; recoverSwap still clears that
        // id's staging or journal.
        if (left.aside && !left.journal) older.push_back(id);
        recoverSwap(site, id, left);
    }
    recoverOlderAsides(site, older);
}

void beginReplacement(const ReplaceSite& site, Replacement& out) {
    out.site = site;
    // Recovery runs only under the lock, so a live process's hidden entries are never taken for
    // leftovers.
    out.lock = takeLock(hidden(site, "lock"), true, [&] {
        status("Waiting for another dromlin process to finish with " + site.shown + " in " + site.root + "...");
    });
    recoverLeftovers(site);
    std::string id;
    do {
        id = randomName();
    } while (pathExists(stagingOf(site, id)) || pathExists(asideOf(site, id)) || pathExists(journalOf(site, id)));
    createDirectories(stagingOf(site, id));
    out.id = id;
    out.staging = stagingOf(site, id);
}

void commitReplacement(Replacement& r) {
    const ReplaceSite& site = r.site;
    std::vector<std::string> placed = directoryNames(r.staging);
    std::sort(placed.begin(), placed.end());
    for (const std::string& name : placed)
        if (!isSwapEntryName(name)) throw FsError{"Cannot put " + joinPath(r.staging, name) + " in place by its name."};
    // Staged names that already exist at the root move aside too, so a rename never lands on an
    // existing entry.
    std::vector<std::string> earlier = site.entries;
    earlier.insert(earlier.end(), placed.begin(), placed.end());
    std::sort(earlier.begin(), earlier.end());
    earlier.erase(std::unique(earlier.begin(), earlier.end()), earlier.end());

    {
        // Written and closed before any move and before swapping is set. A kill up to here leaves
        // either no journal or one recovery rejects as not whole.
        OutputFile journal(journalOf(site, r.id));
        std::string text = formatSwapJournal(placed);
        journal.write(text.data(), text.size());
        journal.close();
    }
    r.swapping = true;
    std::string aside = asideOf(site, r.id);
    createDirectory(aside);
    // Earlier entries all move aside before any staged one moves in, so undoSwap can tell moved-in
    // names by their absence from staging.
    for (const std::string& name : earlier)
        if (pathExists(joinPath(site.root, name))) swapRename(joinPath(site.root, name), joinPath(aside, name));
    for (const std::string& name : placed) swapRename(joinPath(r.staging, name), joinPath(site.root, name));
    // After this the destructor does nothing; if removeSwapFiles then throws, the next run
    // finishes the cleanup through recoverSwap.
    r.committed = true;
    r.swapping = false;
    removeSwapFiles(site, r.id);
}

Replacement::~Replacement() {
    // An empty staging path means beginReplacement never reached making the staging directory.
    if (committed || staging.empty()) return;
    try {
        if (swapping) {
            std::optional<std::vector<std::string>> placed = readJournal(journalOf(site, id));
            // With an unreadable journal no name is removed from the root, but the aside entries
            // are still moved back.
            undoSwap(site, id, placed ? *placed : std::vector<std::string>{});
        }
        removeSwapFiles(site, id);
        for (const std::string& name : site.entries)
            if (pathExists(joinPath(site.root, name))) {
                status("Put back the earlier " + site.shown + ".");
                break;
            }
    } catch (const FsError& e) {
        writeError("Could not put back the earlier " + site.shown + ": " + e.message + "\n");
    }
}

// "/out/.x.new-abcd1234/WindowsSupport/a.inf" becomes "/out/WindowsSupport/a.inf". The recursion
// drops later staging segments too; a staging name in last position is kept.
std::string finalPath(const std::string& text) {
    auto separator = [](char c) { return c == '/' || c == '\\'; };
    for (size_t start = 0; start < text.size();) {
        size_t end = start;
        while (end < text.size() && !separator(text[end])) ++end;
        if (end + 1 < text.size() && isStagingName(text.substr(start, end - start)))
            return text.substr(0, start) + finalPath(text.substr(end + 1));
        start = end + 1;
    }
    return text;
}

// A path that is neither a directory nor a regular file, a missing one included, counts as zero
// bytes.
uint64_t bytesUnder(const std::string& path) {
    uint64_t bytes = 0;
    if (isDirectory(path)) {
        for (const TreeEntry& e : listTree(path)) bytes += e.size;
    } else if (isRegularFile(path)) {
        bytes += fileSize(path);
    }
    return bytes;
}

uint64_t earlierSize(const ReplaceSite& site) {
    uint64_t bytes = 0;
    for (const std::string& name : site.entries) bytes += bytesUnder(joinPath(site.root, name));
    return bytes;
}

}  // namespace dromlin
