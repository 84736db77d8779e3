/*
 * Unpacks a zip in two passes over the same stream. First, CheckDirectory reads the central
 * directory, collects the entry names, and refuses too many entries, a link or other special type,
 * or a declared total over the bound. Then the stream is rewound and the archive is parsed again
 * with BoundedExtraction. It writes a local entry only if the directory listed its name and the
 * name stays inside the folder, and it counts the inflated bytes against the same bounds. Any Poco
 * or standard exception becomes the returned reason.
 */
#include "PackUnpacker.h"

#include <Poco/Exception.h>
#include <Poco/Zip/ParseCallback.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipCommon.h>
#include <Poco/Zip/ZipException.h>
#include <Poco/Zip/ZipFileInfo.h>
#include <Poco/Zip/ZipLocalFileHeader.h>
#include <Poco/Zip/ZipStream.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

namespace {

// These are the Unix file-type bits of a mode, in octal: the type mask, a regular file and a
// directory.
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kRegularFile = 0100000;
constexpr uint32_t kFolder = 0040000;

// The library keeps the attributes to itself; they sit at a fixed place of the entry's central header.
uint32_t ExternalAttributes(const Poco::Zip::ZipFileInfo& info) {
    // Offset 38 is the external-attributes field of a zip central directory header, read
    // little-endian. A header too short to hold it yields 0, which passes as type 0.
    constexpr size_t kAttributesAt = 38;
    const std::string header = info.createHeader();
    if (header.size() < kAttributesAt + 4) return 0;
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(static_cast<unsigned char>(header[kAttributesAt + i])) << (8 * i);
    }
    return value;
}

// The central directory's promises, checked before anything is written: how many entries, what kind,
// how large. Lying sizes are caught again while inflating.
std::string CheckDirectory(std::istream& pack, std::set<std::string>& names) {
    const Poco::Zip::ZipArchive archive(pack);
    size_t entries = 0;
    uint64_t declared = 0;
    for (auto info = archive.fileInfoBegin(); info != archive.fileInfoEnd(); ++info) {
        if (++entries > PackUnpacker::kMaxEntries) {
            return "more than " + std::to_string(PackUnpacker::kMaxEntries) + " entries";
        }
        // Unix makers keep the file's mode in the upper half; a link, device or pipe has no place here.
        const uint32_t mode = ExternalAttributes(info->second) >> 16;
        const uint32_t type = mode & kTypeMask;
        if (type != 0 && type != kRegularFile && type != kFolder) {
            return "entry " + info->first + " is neither a regular file nor a folder (mode " +
                   std::to_string(mode) + ")";
        }
        // The 64-bit sum is tested after each entry, so at most one entry's declared size is added
        // past the bound before the pack is refused.
        declared += info->second.getUncompressedSize();
        if (declared > PackUnpacker::kMaxTotalBytes) {
            return "more than " + std::to_string(PackUnpacker::kMaxTotalBytes) + " bytes declared";
        }
        // The extraction pass writes only names found in this set, so a local header that the
        // central directory does not list is refused.
        names.insert(info->first);
    }
    return {};
}

// Writes each entry as the archive is read, counting what it writes against the bounds.
class BoundedExtraction : public Poco::Zip::ParseCallback {
public:
    BoundedExtraction(std::filesystem::path folder, const std::set<std::string>& names)
        : m_folder(std::move(folder)), m_names(names) {}

    bool handleZipEntry(std::istream& zipStream, const Poco::Zip::ZipLocalFileHeader& header) override {
        const std::string name = header.getFileName();
        // The entries are counted again here because the local headers are read in a separate
        // pass, and their number need not match the directory's.
        if (++m_entries > PackUnpacker::kMaxEntries) {
            throw Poco::Zip::ZipException("more than " + std::to_string(PackUnpacker::kMaxEntries) +
                                          " entries");
        }
        if (m_names.count(name) == 0) throw Poco::Zip::ZipException("entry outside the directory", name);
        // Normalising turns "a/../../x" into "../x", which the ".." test then catches. An absolute
        // or empty result is refused as well.
        const std::filesystem::path relative = std::filesystem::path(name).lexically_normal();
        if (!Poco::Zip::ZipCommon::isValidPath(name) || relative.is_absolute() || relative.empty() ||
            *relative.begin() == "..") {
            throw Poco::Zip::ZipException("illegal entry name", name);
        }
        const std::filesystem::path target = m_folder / relative;
        if (header.isDirectory()) {
            std::filesystem::create_directories(target);
            return true;
        }
        std::filesystem::create_directories(target.parent_path());
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!out) throw Poco::CreateFileException(target.string());
        Poco::Zip::ZipInputStream in(zipStream, header, false);
        std::vector<char> buffer(64 * 1024);
        uint64_t written = 0;
        // m_total runs across all entries, so many small entries cannot together pass
        // kMaxTotalBytes. Since it counts inflated bytes, a header that understates a size gains
        // nothing.
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const auto got = static_cast<uint64_t>(in.gcount());
            m_total += got;
            written += got;
            if (m_total > PackUnpacker::kMaxTotalBytes) {
                throw Poco::Zip::ZipException("more than " + std::to_string(PackUnpacker::kMaxTotalBytes) +
                                              " bytes unpacked");
            }
            if (got > 0 && !out.write(buffer.data(), static_cast<std::streamsize>(got))) {
                throw Poco::WriteFileException(target.string());
            }
        }
        // The file is closed before the test so that a failed flush of the last buffered bytes is
        // seen.
        out.close();
        if (!out) throw Poco::WriteFileException(target.string());
        if (!in.crcValid()) throw Poco::Zip::ZipException("CRC mismatch. Corrupt file", name);
        // When the CRC and sizes follow the data, the local header holds no size to compare, so
        // only the CRC test applies.
        if (!header.searchCRCAndSizesAfterData() && written != header.getUncompressedSize()) {
            throw Poco::Zip::ZipException("file sizes do not match. Corrupt file", name);
        }
        ++m_files;
        return true;
    }

    size_t Files() const { return m_files; }

private:
    const std::filesystem::path m_folder;
    const std::set<std::string>& m_names;  // not owned; outlives this object
    size_t m_entries = 0;
    size_t m_files = 0;
    uint64_t m_total = 0;
};

}  // namespace

std::string PackUnpacker::Unpack(const std::string& packPath, const std::string& unpackFolder) {
    try {
        std::ifstream pack(packPath, std::ios::binary);
        if (!pack) throw Poco::OpenFileException(packPath);
        std::set<std::string> names;
        if (std::string why = CheckDirectory(pack, names); !why.empty()) return why;
        // The first pass may leave end-of-file or fail flags set on the stream. Clearing them lets
        // the seek and the second parse work.
        pack.clear();
        pack.seekg(0);
        std::filesystem::create_directories(unpackFolder);
        BoundedExtraction extraction(std::filesystem::absolute(unpackFolder), names);
        const Poco::Zip::ZipArchive extracted(pack, extraction);
        // The library reads bytes that are no zip at all as an archive without entries.
        if (extraction.Files() == 0) return "no file found in " + packPath;
        return {};
    } catch (const Poco::Exception& e) {
        // displayText gives the exception's name together with its message. Whatever was written
        // before the failure stays on disk.
        return e.displayText();
    } catch (const std::exception& e) {
        return e.what();
    }
}
