/*
 * Writes the Windows support files to the root of a Windows installation medium and keeps a record
 * file there naming the root entries it wrote. inspectMedium checks that the directory is writable
 * and holds setup.exe and sources with an install image, then reads the record. downloadToMedium
 * stages the new entries through a replacement keyed by MEDIA_KEY, checking them against the
 * medium. It then writes a fresh record beside them and commits. The record lets a later run
 * replace these entries and refuse same-named ones it did not write. Names compare
 * ASCII-case-insensitively throughout.
 */
#include "retrieval/media.h"

#include <algorithm>
#include <set>

#include "console/console.h"
#include "platform/text.h"
#include "retrieval/bootcamp.h"
#include "retrieval/download.h"
#include "retrieval/drivers.h"
#include "retrieval/errors.h"
#include "retrieval/extract.h"
#include "retrieval/replacement.h"

namespace dromlin {

namespace {

// For product P with entries A and B, the record text is "dromlin windows medium 1\nproduct
// P\nentry A\nentry B\n", with every line ending in "\n".
constexpr const char* RECORD_HEADER = "dromlin windows medium 1";
constexpr const char* PRODUCT_FIELD = "product ";
constexpr const char* ENTRY_FIELD = "entry ";
// What makes a medium a Windows installation medium.
constexpr const char* SOURCES_DIR = "sources";
constexpr const char* SETUP_PROGRAM = "setup.exe";
// Any one of these inside sources is enough.
constexpr const char* INSTALL_IMAGES[] = {"install.wim", "install.esd", "install.swm"};
// Names the lock and the hidden entries of a replacement at the root.
constexpr const char* MEDIA_KEY = "dromlin-media";
// A record names a handful of entries; anything much larger is not one.
constexpr uint64_t RECORD_LIMIT = 64 * 1024;

// One spelling for every case of a name, as FAT and exFAT compare them.
std::string foldedName(const std::string& name) { return lowerAscii(name); }

bool sameName(const std::string& a, const std::string& b) { return foldedName(a) == foldedName(b); }

// A name a record may hold: one entry, printable, on one line.
bool isRecordName(const std::string& name) {
    // Rejects "", "." and "..", any slash or backslash, and control characters including DEL, so
    // "a/b" or a name holding a tab never enters a record.
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
}

// What makes the medium one: never an entry of dromlin's.
bool isMediumName(const std::string& name) {
    // parseMediaRecord refuses a record listing any of these, so a record can never claim sources
    // or setup.exe as dromlin's.
    return sameName(name, SOURCES_DIR) || sameName(name, SETUP_PROGRAM) || sameName(name, MEDIA_RECORD_NAME);
}

// Returns the first entry of that kind whose top name matches, so a file called sources does not
// count as the folder. The pointer points into `entries`.
const TreeEntry* findEntry(const std::vector<TreeEntry>& entries, const std::string& name, TreeEntry::Kind kind) {
    for (const TreeEntry& e : entries)
        if (e.kind == kind && sameName(e.path.front(), name)) return &e;
    return nullptr;
}

// "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string>& names) {
    // With {"A","B","C"}, head is {"A","B"}, joined as "A, B" and ended with " and C".
    if (names.size() <= 1) return joinWords(names);
    std::vector<std::string> head(names.begin(), names.end() - 1);
    return joinWords(head, ", ") + " and " + names.back();
}

std::optional<MediaRecord> readRecord(const std::string& dir, const std::vector<TreeEntry>& entries) {
    const TreeEntry* file = findEntry(entries, MEDIA_RECORD_NAME, TreeEntry::File);
    if (!file) return std::nullopt;
    std::string path = joinPath(dir, file->path.front());
    // A missing, oversized or malformed record all come back as no record, so the medium then
    // counts as holding nothing of dromlin's.
    if (fileSize(path) > RECORD_LIMIT) return std::nullopt;
    return parseMediaRecord(readFile(path));
}

// The root's own spelling of the entries an earlier run wrote, and of its record.
std::vector<std::string> earlierEntries(const MediumRoot& root) {
    // Empty without a record. Otherwise it lists the record file and each root entry the record
    // names, in the root's spelling, so a recorded name that is no longer there is left out.
    std::vector<std::string> names;
    if (!root.record) return names;
    for (const TreeEntry& e : root.entries) {
        const std::string& name = e.path.front();
        bool ours = sameName(name, MEDIA_RECORD_NAME) ||
                    std::any_of(root.record->entries.begin(), root.record->entries.end(),
                                [&](const std::string& r) { return sameName(name, r); });
        if (ours) names.push_back(name);
    }
    return names;
}

// What the image's files ask of the medium, seen as it is now, under the lock.
void checkAgainstMedium(const VolumeTree& tree, const std::string& dir, const HostSystem& sys) {
    std::vector<std::string> names;
    for (const std::string& name : topLevelNames(tree))
        if (std::optional<std::string> safe = safeEntryName(name, sys)) names.push_back(*safe);
    names.push_back(MEDIA_RECORD_NAME);
    // The medium is listed afresh here, so entries added since the first inspection are seen.
    refuseForeignEntries(inspectMedium(dir), names);
    // The size limit applies only when largestFileSize returns one for this directory.
    if (std::optional<uint64_t> largest = largestFileSize(dir)) refuseFilesTooLarge(tree, dir, *largest);
}

// The system's tools wrote the folder elsewhere: its entries, checked as
// dromlin's own reading checks them, move into the staging directory.
void takeToolsFolder(const std::string& support_dir, const std::string& staging, const std::string& dir,
                     const std::string& pkg_url, const HostSystem& sys) {
    VolumeTree tree;
    for (const TreeEntry& e : listTree(support_dir)) {
        // Only files and folders go into the tree, without dates; the tree serves only the room
        // and medium checks.
        if (e.kind != TreeEntry::File && e.kind != TreeEntry::Directory) continue;
        tree.entries.push_back(ImageEntry{e.kind == TreeEntry::File ? ImageEntry::File : ImageEntry::Directory,
                                          e.path, e.size, std::nullopt, {}});
    }
    checkRoomForFiles(dir, pkg_url, treeFileBytes(tree));
    checkAgainstMedium(tree, dir, sys);
    // Each top-level entry of the support folder moves whole, and only after both checks have
    // passed.
    for (const TreeEntry& e : listDirectory(support_dir))
        movePath(joinPath(support_dir, e.path.front()), joinPath(staging, e.path.front()));
}

}  // namespace

std::string mediaRecordText(const MediaRecord& record) {
    std::string text = std::string(RECORD_HEADER) + "\n" + PRODUCT_FIELD + record.product_id + "\n";
    for (const std::string& name : record.entries) text += ENTRY_FIELD + name + "\n";
    return text;
}

std::optional<MediaRecord> parseMediaRecord(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        // Text that does not end in a newline is rejected; empty text yields no lines and fails
        // the check below.
        if (end == std::string::npos) return std::nullopt;  // every line ends
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    auto field = [](const std::string& line, const std::string& name) -> std::optional<std::string> {
        // The line must start with the field name and the rest must be a record name, so "entry "
        // alone is refused.
        if (line.rfind(name, 0) != 0) return std::nullopt;
        std::string value = line.substr(name.size());
        if (!isRecordName(value)) return std::nullopt;
        return value;
    };
    if (lines.size() < 2 || lines[0] != RECORD_HEADER) return std::nullopt;
    MediaRecord record;
    std::optional<std::string> product = field(lines[1], PRODUCT_FIELD);
    if (!product) return std::nullopt;
    record.product_id = *product;
    std::set<std::string> seen;
    for (size_t i = 2; i < lines.size(); ++i) {
        std::optional<std::string> name = field(lines[i], ENTRY_FIELD);
        // Any bad line rejects the whole record, and so does a name repeated in any case: "entry
        // A" followed by "entry a" fails.
        if (!name || isMediumName(*name) || !seen.insert(foldedName(*name)).second) return std::nullopt;
        record.entries.push_back(*name);
    }
    return record;
}

MediumRoot inspectMedium(const std::string& dir) {
    // Existence and writability are checked first, then the medium check; each failure is a
    // DownloadError.
    if (!isDirectory(dir)) throw DownloadError{"Windows installation medium " + dir + " does not exist!"};
    if (!isWritable(dir)) throw DownloadError{"Windows installation medium " + dir + " is not writable!"};
    MediumRoot root{dir, listDirectory(dir), std::nullopt};
    const TreeEntry* sources = findEntry(root.entries, SOURCES_DIR, TreeEntry::Directory);
    bool image = false;
    // Both sources, as a folder, and setup.exe, as a file, must be there before sources is opened.
    if (sources && findEntry(root.entries, SETUP_PROGRAM, TreeEntry::File)) {
        std::vector<TreeEntry> inside = listDirectory(joinPath(dir, sources->path.front()));
        for (const char* name : INSTALL_IMAGES)
            image = image || findEntry(inside, name, TreeEntry::File);
    }
    if (!image)
        throw DownloadError{dir +
                            " does not look like a Windows installation medium (no sources/install.wim, install.esd "
                            "or install.swm); write the folder alone with -x -o " +
                            dir + "."};
    root.record = readRecord(dir, root.entries);
    return root;
}

// Refuses root entries that a wanted name matches and the record does not claim. Without a record
// nothing is claimed, not even a record file that could not be read as one. With wanted
// {"BootCamp"} and an unrecorded bootcamp folder at the root, the message names that folder. Files
// are listed first, then folders, each group sorted.
void refuseForeignEntries(const MediumRoot& root, const std::vector<std::string>& names) {
    std::set<std::string> ours;
    if (root.record) {
        ours.insert(foldedName(MEDIA_RECORD_NAME));
        for (const std::string& name : root.record->entries) ours.insert(foldedName(name));
    }
    std::set<std::string> wanted;
    for (const std::string& name : names) wanted.insert(foldedName(name));
    std::vector<std::string> files, folders;
    for (const TreeEntry& e : root.entries) {
        std::string key = foldedName(e.path.front());
        if (!wanted.count(key) || ours.count(key)) continue;
        (e.kind == TreeEntry::Directory ? folders : files).push_back(e.path.front());
    }
    if (files.empty() && folders.empty()) return;
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    files.insert(files.end(), folders.begin(), folders.end());
    throw DownloadError{root.dir + " already holds " + listed(files) +
                        ", which dromlin did not write; remove them or use another medium."};
}

std::vector<std::string> expectedMediaEntries() {
    std::vector<std::string> names(std::begin(MEDIA_SUPPORT_ENTRIES), std::end(MEDIA_SUPPORT_ENTRIES));
    names.push_back(MEDIA_RECORD_NAME);
    return names;
}

// Only entries whose path has a single component count; a deeper file adds nothing unless its top
// folder is listed itself.
std::vector<std::string> topLevelNames(const VolumeTree& tree) {
    std::vector<std::string> names;
    for (const ImageEntry& e : tree.entries)
        if (e.path.size() == 1) names.push_back(e.path.front());
    return names;
}

void refuseFilesTooLarge(const VolumeTree& tree, const std::string& dir, uint64_t largest) {
    // Throws at the first file above `largest`, in tree order.
    for (const ImageEntry& e : tree.entries)
        if (e.kind == ImageEntry::File && e.size > largest)
            throw DownloadError{dir + " is a FAT volume, which cannot hold " + joinWords(e.path, "/") + " (" +
                                std::to_string(e.size) +
                                " bytes, 4 GiB or more); write the folder alone with -x -o onto another disk."};
}

void downloadToMedium(HttpClient& http, const CandidateProduct& product, const MediumRoot& root,
                      const HostSystem& sys, const std::optional<std::string>& cache_dir,
                      const NetworkPolicy& network) {
    // Checked before the replacement begins or anything is fetched.
    std::string file_name = checkedPackageFile(product, sys, cache_dir.has_value());
    std::vector<std::string> earlier = earlierEntries(root);
    if (root.record && !earlier.empty())
        status("The root of " + root.dir + " holds the Windows support files of " + root.record->product_id +
               " from an earlier run; they stay until the new ones are whole.");
    Replacement replacement;
    // The earlier entries are handed over so they stay at the root until the commit and go only
    // then.
    beginReplacement(ReplaceSite{root.dir, MEDIA_KEY, earlier, "Windows support files"}, replacement);
    ScratchDirectory arc_workdir("bootcamp-unpack_");
    PackageInHand package = fetchPackage(http, product, file_name, arc_workdir.path, root.dir, cache_dir, network);
    const std::string& pkg_url = product.package.download.url;
    const std::string& staging = replacement.staging;
    SupportTarget target{staging, "the root of " + root.dir,
                         [&](const VolumeTree& tree) { checkAgainstMedium(tree, root.dir, sys); }};
    std::string tools_landing = joinPath(arc_workdir.path, "medium");
    createDirectory(tools_landing);
    // A true result means the system's tools wrote the folder under tools_landing instead of
    // staging, so it is checked and moved in here.
    if (extractSupportFolder(sys, pkg_url, package.path, arc_workdir.path, target, tools_landing))
        takeToolsFolder(joinPath(tools_landing, WINDOWS_SUPPORT_DIR), staging, root.dir, pkg_url, sys);
    MediaRecord record{product.prod_id, {}};
    // The staged entries are listed before the record is written, so the record never names
    // itself; they are sorted by byte order.
    for (const TreeEntry& e : listDirectory(staging)) record.entries.push_back(e.path.front());
    std::sort(record.entries.begin(), record.entries.end());
    // Written into staging, the record is committed together with the entries it names.
    OutputFile out(joinPath(staging, MEDIA_RECORD_NAME));
    std::string text = mediaRecordText(record);
    out.write(text.data(), text.size());
    out.close();
    commitReplacement(replacement);
    for (const std::string& line : mediaClosingLines(root.dir, record.entries)) status(line);
}

// The first line is always present. The Setup line appears when the drivers folder or the answer
// file was written, and each written entry matching BOOT_CAMP_DIR adds the after-install line.
std::vector<std::string> mediaClosingLines(const std::string& dir, const std::vector<std::string>& written) {
    std::vector<std::string> lines;
    lines.push_back("Wrote " + listed(written) + " to the root of " + dir + ".");
    std::vector<std::string> read_by_setup;
    for (const char* name : {SETUP_DRIVERS_DIR, SETUP_ANSWER_FILE})
        for (const std::string& w : written)
            if (sameName(w, name)) read_by_setup.push_back(w);
    if (!read_by_setup.empty())
        lines.push_back("Windows Setup reads " + listed(read_by_setup) +
                        " from there: start the Mac from this medium (hold Option at start-up) and install Windows.");
    for (const std::string& w : written)
        if (sameName(w, BOOT_CAMP_DIR))
            lines.push_back("Once Windows runs, " + w +
                            "\\setup.exe on this medium installs the rest; run it as administrator if it has not "
                            "started by itself.");
    return lines;
}

}  // namespace dromlin
