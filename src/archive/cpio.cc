/*
 * Walks a cpio archive in a ByteStream from its first header to its trailer in one forward pass,
 * never seeking back. Walk counts every byte read in `at`, which both the error messages and the
 * four-byte padding of the hexadecimal forms depend on, so every read goes through it.
 * findCpioEntry reads a header, the name and its padding, then streams or discards the data and
 * its padding, checking byte sums of regular files in the checksummed form.
 */
#include "archive/cpio.h"

#include <algorithm>
#include <string_view>

namespace dromlin {

// The switch names each enum value; the last return covers any value outside the enum.
const char* cpioFormatName(CpioFormat format) {
    switch (format) {
        case CpioFormat::Odc: return "odc";
        case CpioFormat::Newc: return "newc";
        case CpioFormat::NewcCrc: return "newc with checksums";
    }
    return "unknown";
}

namespace {

// Header sizes in bytes: 76 for the octal form, 110 for the hexadecimal forms. The mode constants
// are octal: 0170000 masks the file-type bits and 0100000 is the regular-file type.
constexpr size_t ODC_HEADER = 76;
constexpr size_t NEWC_HEADER = 110;
constexpr uint32_t REGULAR_FILE = 0100000;
constexpr uint32_t FILE_TYPE = 0170000;

// A header's fields as numbers; `check` is set only by the hexadecimal forms.
struct Header {
    CpioFormat format;
    uint64_t mode = 0, name_size = 0, size = 0, check = 0;
};

// A hexadecimal digit's value; 16 for anything else.
int digitOf(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 16;
}

// `in` is held by reference, so the stream must outlive the walk; `piece` is one buffer reused for
// every data pass.
struct Walk {
    const ByteStream& in;
    uint64_t at = 0;     // bytes of the archive read
    uint64_t entry = 0;  // entries read, from 1
    uint64_t start = 0;  // where the entry's header is
    std::unique_ptr<char[]> piece = pieceBuffer();

    [[noreturn]] void fail(const std::string& message) const {
        throw ArchiveError{"payload cpio archive, entry " + std::to_string(entry) + " at byte " +
                           std::to_string(start) + ": " + message};
    }

    // Exactly `n` bytes into `out`, or the archive ends too early.
    void take(char* out, size_t n, const std::string& what) {
        size_t got = readFully(in, out, n);
        at += got;
        if (got < n) fail(what + " ends after " + std::to_string(got) + " of " + std::to_string(n) + " bytes");
    }

    // digitOf gives 16 for a non-digit, at or above both bases, so a space, a sign or an '8' in an
    // octal field all fail. Eleven octal or eight hexadecimal digits fit well within 64 bits.
    uint64_t field(const char* text, size_t width, int base, const char* name) {
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i) {
            int digit = digitOf(text[i]);
            if (digit >= base)
                fail(std::string("header field ") + name + " is not " + (base == 8 ? "octal" : "hexadecimal") +
                     ": \"" + std::string(text, width) + "\"");
            value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        }
        return value;
    }

    // The rest of a header whose first `have` bytes are in `h`.
    void headerRest(char* h, size_t have, size_t size) {
        size_t got = readFully(in, h + have, size - have);
        at += got;
        if (have + got < size)
            fail("the header ends after " + std::to_string(have + got) + " of " + std::to_string(size) + " bytes");
    }

    // `h` is sized for the larger header; six magic bytes are read first to pick the form and how
    // many more bytes to read.
    Header header() {
        char h[NEWC_HEADER];
        start = at;
        size_t got = readFully(in, h, 6);
        at += got;
        // Zero bytes at a header boundary means the archive stopped before its TRAILER!!! entry.
        if (got == 0) fail("the archive ends without its trailer");
        if (got < 6) fail("the header ends after " + std::to_string(got) + " bytes");
        std::string magic(h, 6);
        // Non-printable bytes become '?' so the error message quotes printable text; a real magic
        // is all digits and is left unchanged.
        for (char& c : magic)
            if (c < ' ' || c > '~') c = '?';
        Header out;
        if (magic == "070707") {
            out.format = CpioFormat::Odc;
            headerRest(h, 6, ODC_HEADER);
            out.mode = field(h + 18, 6, 8, "mode");
            out.name_size = field(h + 59, 6, 8, "namesize");
            out.size = field(h + 65, 11, 8, "filesize");
        } else if (magic == "070701" || magic == "070702") {
            out.format = magic == "070701" ? CpioFormat::Newc : CpioFormat::NewcCrc;
            headerRest(h, 6, NEWC_HEADER);
            out.mode = field(h + 14, 8, 16, "mode");
            out.size = field(h + 54, 8, 16, "filesize");
            out.name_size = field(h + 94, 8, 16, "namesize");
            out.check = field(h + 102, 8, 16, "check");
        } else {
            fail("no cpio header (it starts with \"" + magic + "\")");
        }
        return out;
    }

    // Reads `n` bytes in pieces and hands them to `sink` when there is one; their sum when asked for.
    uint32_t pass(uint64_t n, const std::function<void(const char*, size_t)>* sink, bool sum_up) {
        uint32_t sum = 0;
        for (uint64_t done = 0; done < n;) {
            size_t step = static_cast<size_t>(std::min<uint64_t>(STREAM_PIECE, n - done));
            size_t got = readFully(in, piece.get(), step);
            at += got;
            if (sum_up)
                for (size_t i = 0; i < got; ++i) sum += static_cast<unsigned char>(piece[i]);
            if (sink && got) (*sink)(piece.get(), got);
            done += got;
            // A short piece means the stream ended; pieces already handed to the sink stay handed.
            if (got < step)
                fail("its data ends after " + std::to_string(done) + " of the " + std::to_string(n) +
                     " bytes declared");
        }
        return sum;
    }

    void pad(const Header& h) {
        // The octal form has no padding; the hexadecimal forms align to four bytes from the
        // archive's start, so at = 113 reads 3 bytes of padding.
        if (h.format == CpioFormat::Odc || at % 4 == 0) return;
        char skip[4];
        take(skip, 4 - at % 4, "the padding");
    }
};

}  // namespace

CpioSearch findCpioEntry(const ByteStream& in, const std::string& path,
                         const std::function<void(const char* data, size_t size)>& sink,
                         const std::function<void(uint64_t size)>& on_found) {
    Walk walk{in};
    CpioSearch result;
    for (;;) {
        ++walk.entry;
        Header h = walk.header();
        // The reported format is the first header's only; later entries are read in whatever form
        // each has.
        if (walk.entry == 1) result.format = h.format;
        // name_size counts the terminating NUL, so 0 cannot hold a name; the limit caps the
        // allocation.
        if (h.name_size == 0 || h.name_size > CPIO_NAME_LIMIT)
            walk.fail("name of " + std::to_string(h.name_size) + " bytes (at most " +
                      std::to_string(CPIO_NAME_LIMIT) + " are read)");
        std::string name(static_cast<size_t>(h.name_size), '\0');
        walk.take(name.data(), name.size(), "the name");
        // The last byte must be NUL; an earlier NUL cuts the name short at that point.
        if (name.back() != '\0') walk.fail("name is not terminated");
        name.resize(name.find('\0'));
        walk.pad(h);
        // The trailer ends the walk; nothing after its name is read.
        if (name == "TRAILER!!!") return result;
        std::string_view bare = name;
        // Only one leading "./" is stripped, so "./a" and "a" both match path "a".
        if (bare.substr(0, 2) == "./") bare.remove_prefix(2);
        bool wanted = bare == path;
        if (wanted) {
            // A second match fails even though the first one's data already went to the sink.
            if (result.found) walk.fail(name + " appears a second time");
            if ((h.mode & FILE_TYPE) != REGULAR_FILE) walk.fail(name + " is not a regular file");
            result.found = true;
            result.size = h.size;
            if (on_found) on_found(h.size);
        }
        // The sum covers regular files only: a link's target is not summed.
        bool summed = h.format == CpioFormat::NewcCrc && (h.mode & FILE_TYPE) == REGULAR_FILE;
        // Entries not wanted are still read in full, with no sink, to reach the next header.
        uint32_t sum = walk.pass(h.size, wanted ? &sink : nullptr, summed);
        // The sum is compared only after all of the data has passed, so the sink may already hold
        // a damaged entry's bytes when this throws.
        if (summed && sum != h.check)
            walk.fail(name + ": its data does not match its checksum");
        walk.pad(h);
    }
}

}  // namespace dromlin
