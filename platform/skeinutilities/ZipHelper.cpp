/*
 * Packs a folder into a zip inside a target folder and keeps facts about the result for later
 * queries. Run opens the folder tree and writes the archive through ZipWriter into a ".part" file.
 * It renames that file into place only when at least one file was packed, then records the zip's
 * size and creation time in Impl. Any failure leaves the helper invalid and removes the partial
 * file. The getters read that stored state, GetMapView maps the finished zip read-only on first
 * use, and Delete drops the state and the file.
 */
#include "ZipHelper.h"

#include <Poco/File.h>
#include <Poco/SharedMemory.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "StringConvert.h"
#include "ZipWriter.h"
#include "os/DebugSink.h"
#include "os/FolderTree.h"
#include "os/OutputFile.h"

namespace fs = std::filesystem;

namespace {

// Wall-clock milliseconds since the Unix epoch, stored as the archive's creation time.
int64_t NowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// State shared by every method. valid is true only between a successful Run and the next Run or
// Delete; createdAt and size hold -1 whenever it is false.
struct ZipHelper::Impl {
    bool valid = false;
    std::wstring fileName;
    std::wstring zipPath;
    int64_t createdAt = -1;
    int64_t size = -1;
    // Created lazily by GetMapView and dropped by Reset, so a mapping never outlives the archive
    // state that produced it.
    std::optional<Poco::SharedMemory> map;
    std::vector<std::string> leftOut;

    // Leaves fileName, zipPath and leftOut untouched, so Delete can still find the file and
    // GetLeftOut still reports the last run.
    void Reset() {
        map.reset();
        valid = false;
        createdAt = -1;
        size = -1;
    }
};

ZipHelper::ZipHelper() : m_impl(std::make_unique<Impl>()) {}

ZipHelper::~ZipHelper() = default;

bool ZipHelper::Run(const std::wstring& sourceDir, const std::wstring& name, const std::wstring& targetDir,
                    const CancelCheck& isCancelled) {
    m_impl->Reset();
    // Cleared here rather than in Reset, so that Delete keeps the names skipped by the last run.
    m_impl->leftOut.clear();
    // Declared outside the try so the catch path below can remove a partial file that was already
    // started.
    fs::path partial;
    try {
        if (name.empty() || targetDir.empty()) {
            return false;
        }
        const std::string source = WStringToString(sourceDir);
        const fs::path target(WStringToString(targetDir));
        const fs::path zipPath = target / (WStringToString(name) + ".zip");
        m_impl->fileName = name + L".zip";
        m_impl->zipPath = StringToWString(zipPath.string());

        const std::optional<os::FolderTree> tree = os::FolderTree::Open(source);
        if (!tree) {
            return false;
        }
        // A failure to create the folder is not checked; it shows up when the output file cannot
        // be created.
        std::error_code error;
        fs::create_directories(target, error);
        // Writing to "name.zip.part" keeps a half-written archive from ever appearing under the
        // final name.
        partial = zipPath.string() + ".part";
        std::optional<os::OutputFile> out = os::OutputFile::Create(partial.string());
        if (!out) {
            return false;
        }
        std::vector<os::FolderEntry> entries = tree->List(&m_impl->leftOut);
        // The zip being written, when it lies inside the folder, does not pack itself.
        std::erase_if(entries, [&out](const os::FolderEntry& entry) {
            // Matching device and inode catches the .part file even when it is reached through a
            // different path.
            return entry.device == out->Device() && entry.inode == out->Inode();
        });
        const std::optional<size_t> packed =
            ZipWriter(*tree, *out).Write(entries, isCancelled, &m_impl->leftOut);
        // Closes the output before the file is renamed or removed.
        out.reset();
        // Cancellation is looked at only when packing returned nothing, so a run that already
        // completed keeps its archive.
        if (!packed && isCancelled && isCancelled()) {
            os::DebugOutput("[ZipHelper] packing cancelled: " + source);
            fs::remove(partial, error);
            return false;
        }
        // Zero packed files counts as failure, for example a folder holding only subfolders or
        // unreadable files.
        if (!packed || *packed == 0) {
            os::DebugOutput(packed ? "[ZipHelper] nothing to pack in " + source
                                   : "[ZipHelper] packing failed: " + source);
            fs::remove(partial, error);
            return false;
        }
        fs::rename(partial, zipPath, error);
        if (error) {
            fs::remove(partial, error);
            return false;
        }
        // The size is read back from disk after the rename, so it covers the end records as well.
        const auto fileSize = fs::file_size(zipPath, error);
        if (error) {
            return false;
        }
        m_impl->size = static_cast<int64_t>(fileSize);
        m_impl->createdAt = NowMilliseconds();
        m_impl->valid = true;
        return true;
    } catch (const std::exception& e) {
        os::DebugOutput(std::string("[ZipHelper] packing failed: ") + e.what());
    } catch (...) {
    }
    if (!partial.empty()) {
        std::error_code ignored;
        fs::remove(partial, ignored);
    }
    m_impl->Reset();
    return false;
}

bool ZipHelper::IsValid() const { return m_impl->valid; }

std::wstring ZipHelper::GetFileName() const { return m_impl->fileName; }

std::wstring ZipHelper::GetZipPath() const { return m_impl->zipPath; }

int64_t ZipHelper::GetCreatedAt() const { return m_impl->createdAt; }

int64_t ZipHelper::GetSize() const { return m_impl->size; }

// Maps the zip read-only on the first call and keeps the mapping, so later calls return the same
// pointer until the next Run or Delete. Returns nullptr when there is no valid archive or the
// mapping throws.
const char* ZipHelper::GetMapView() {
    if (!m_impl->valid) {
        return nullptr;
    }
    try {
        if (!m_impl->map) {
            m_impl->map.emplace(Poco::File(WStringToString(m_impl->zipPath)), Poco::SharedMemory::AM_READ);
        }
        return m_impl->map->begin();
    } catch (const std::exception& e) {
        os::DebugOutput(std::string("[ZipHelper] cannot map the zip: ") + e.what());
        m_impl->map.reset();
        return nullptr;
    }
}

// If a name fails conversion, the list ends there and the names converted so far are returned.
std::vector<std::wstring> ZipHelper::GetLeftOut() const {
    std::vector<std::wstring> names;
    try {
        for (const std::string& name : m_impl->leftOut) {
            names.push_back(StringToWString(name));
        }
    } catch (...) {
    }
    return names;
}

// Succeeds without doing anything when no run ever set a path. fileName and zipPath stay set after
// the removal.
bool ZipHelper::Delete() {
    try {
        m_impl->Reset();
        if (m_impl->zipPath.empty()) {
            return true;
        }
        std::error_code error;
        fs::remove(fs::path(WStringToString(m_impl->zipPath)), error);
        return !error;
    } catch (...) {
        return false;
    }
}
