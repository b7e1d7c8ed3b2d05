#pragma once

// --windows-media: the support folder's top-level entries written at the root
// of a Windows installation medium, where Windows Setup looks for
// $WinPEDriver$ and AutoUnattend.xml.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/source.h"
#include "catalog/catalog.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/system.h"

namespace dromlin {

// What a run leaves at the medium's root besides the entries it wrote: the
// product and those entries, so that the next run may replace them.
constexpr const char* MEDIA_RECORD_NAME = ".dromlin-media";
struct MediaRecord {
    std::string product_id;
    std::vector<std::string> entries;  // as written at the root
};
std::string mediaRecordText(const MediaRecord& record);
// Nothing unless `text` reads exactly as mediaRecordText writes it: entry
// names only, none twice (without regard to case), and none of the names
// that make the medium one (sources, setup.exe) or the record's own.
std::optional<MediaRecord> parseMediaRecord(const std::string& text);

// A medium's root as the run finds it before the download.
struct MediumRoot {
    std::string dir;
    std::vector<TreeEntry> entries;     // directly at the root
    std::optional<MediaRecord> record;  // an earlier run's, when it reads whole
};
// The root of `dir`, a DownloadError unless it is a directory holding a
// Windows installation medium (setup.exe and sources/install.wim, .esd or
// .swm, names matched without regard to case).
MediumRoot inspectMedium(const std::string& dir);

// A DownloadError naming the entries at the root that `names` land on
// (without regard to case: FAT and exFAT keep one of each) which the
// record does not claim.
void refuseForeignEntries(const MediumRoot& root, const std::vector<std::string>& names);

// The entries dromlin may write at the root, as far as they are known before
// the image is read: Boot Camp's own and the record.
std::vector<std::string> expectedMediaEntries();

// The top-level names of a volume's tree, in its order.
std::vector<std::string> topLevelNames(const VolumeTree& tree);

// A DownloadError naming the first file of `tree` that is larger than
// `largest`, the most that the medium's file system keeps in one file.
void refuseFilesTooLarge(const VolumeTree& tree, const std::string& dir, uint64_t largest);

// Downloads the product's package and writes its support folder's top-level
// entries and the record at the root of the medium, in place of those of an
// earlier run; they come in together once whole, and a failure or an
// interrupt leaves the medium as it was. Ends with the closing lines.
void downloadToMedium(HttpClient& http, const CandidateProduct& product, const MediumRoot& root,
                      const HostSystem& sys, const std::optional<std::string>& cache_dir,
                      const NetworkPolicy& network);

// The closing lines: what is now at the root, and what comes next.
std::vector<std::string> mediaClosingLines(const std::string& dir, const std::vector<std::string>& written);

}  // namespace dromlin
