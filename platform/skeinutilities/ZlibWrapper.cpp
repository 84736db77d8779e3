/*
 * Extracts a zip archive into a folder with Poco, refusing the whole archive when any entry name
 * could reach outside that folder. UnZip first reads the archive and checks every local header
 * name and every central directory name. It then reopens the file, extracts all entries with
 * Poco's Decompress and counts the entries reported through the error event. It returns true only
 * when the checks pass and no entry failed.
 */
#include "ZlibWrapper.h"

#include <Poco/Delegate.h>
#include <Poco/Path.h>
#include <Poco/Zip/Decompress.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipLocalFileHeader.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "os/DebugSink.h"

namespace {

// An entry name stays inside the target folder when it is relative, has no ".." component and no
// backslash (which another system would read as a separator).
bool IsSafeEntryName(const std::string& name) {
    // Absolute names and names containing a backslash are refused outright, for example "/x" or
    // "a\b".
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos) {
        return false;
    }
    size_t start = 0;
    // Walks the slash-separated components. The <= lets a trailing slash yield one empty
    // component, and the loop stops once start passes the end. Example: "a/../b" is refused at its
    // second component, while "a/..b" passes.
    while (start <= name.size()) {
        const size_t end = std::min(name.find('/', start), name.size());
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Poco's Decompress reports a refused or broken entry only through its error event.
class ErrorCounter {
public:
    // Counts and logs each failed entry; Decompress carries on with the rest.
    void OnError(const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>& info) {
        ++m_errors;
        os::DebugOutput("[ZlibWrapper] entry refused: " + info.first.getFileName() + ": " + info.second);
    }
    int Errors() const { return m_errors; }

private:
    int m_errors = 0;
};

}  // namespace

bool ZlibWrapper::UnZip(const std::string& zipPath, const std::string& targetDir) {
    try {
        if (zipPath.empty() || targetDir.empty()) {
            return false;
        }
        {
            // Opened in its own scope so this stream is closed before extraction opens the file
            // again.
            std::ifstream in(zipPath, std::ios::binary);
            if (!in) {
                os::DebugOutput("[ZlibWrapper] cannot open " + zipPath);
                return false;
            }
            const Poco::Zip::ZipArchive archive(in);
            // Both the local headers and the central directory are checked, since the names stored
            // in the two can differ.
            for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it) {
                if (!IsSafeEntryName(it->second.getFileName())) {
                    os::DebugOutput("[ZlibWrapper] archive refused, unsafe entry: " +
                                    it->second.getFileName());
                    return false;
                }
            }
            for (auto it = archive.fileInfoBegin(); it != archive.fileInfoEnd(); ++it) {
                if (!IsSafeEntryName(it->second.getFileName())) {
                    os::DebugOutput("[ZlibWrapper] archive refused, unsafe entry: " +
                                    it->second.getFileName());
                    return false;
                }
            }
        }
        std::error_code error;
        // A failure to create the folder is not checked here.
        std::filesystem::create_directories(targetDir, error);
        std::ifstream in(zipPath, std::ios::binary);
        if (!in) {
            return false;
        }
        ErrorCounter counter;
        Poco::Zip::Decompress decompress(in, Poco::Path::forDirectory(targetDir));
        decompress.EError += Poco::delegate(&counter, &ErrorCounter::OnError);
        decompress.decompressAllFiles();
        // Detaches the counter before it leaves scope.
        decompress.EError -= Poco::delegate(&counter, &ErrorCounter::OnError);
        return counter.Errors() == 0;
    } catch (const std::exception& e) {
        os::DebugOutput(std::string("[ZlibWrapper] unzip failed: ") + e.what());
    } catch (...) {
    }
    return false;
}
