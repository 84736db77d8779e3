#include "ZipHelper.h"

#include <Poco/DateTime.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/SharedMemory.h>
#include <Poco/Timestamp.h>
#include <Poco/Zip/Compress.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "StringConvert.h"
#include "os/DebugSink.h"

namespace fs = std::filesystem;

namespace {

Poco::DateTime ModifiedAt(const fs::path& path) {
    try {
        return Poco::DateTime(Poco::File(path.string()).getLastModified());
    } catch (...) {
        return Poco::DateTime();
    }
}

// Adds everything below `source` to `zip`, skipping `exclude` (the zip being written, when it lies
// inside the folder).
bool AddFolder(Poco::Zip::Compress& zip, const fs::path& source, const fs::path& exclude) {
    std::error_code error;
    fs::recursive_directory_iterator it(source, fs::directory_options::none, error);
    if (error) {
        return false;
    }
    for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            return false;
        }
        const fs::path& path = it->path();
        const std::string entry = path.lexically_relative(source).generic_string();
        if (it->is_directory(error)) {
            if (fs::is_empty(path, error)) {
                zip.addDirectory(Poco::Path(entry + "/", Poco::Path::PATH_UNIX), ModifiedAt(path));
            }
            continue;
        }
        if (!it->is_regular_file(error) || fs::equivalent(path, exclude, error)) {
            continue;
        }
        zip.addFile(Poco::Path(path.string()), Poco::Path(entry, Poco::Path::PATH_UNIX),
                    Poco::Zip::ZipCommon::CM_DEFLATE, Poco::Zip::ZipCommon::CL_NORMAL);
    }
    return !error;
}

int64_t NowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

struct ZipHelper::Impl {
    bool valid = false;
    std::wstring fileName;
    std::wstring zipPath;
    int64_t createdAt = -1;
    int64_t size = -1;
    std::optional<Poco::SharedMemory> map;

    void Reset() {
        map.reset();
        valid = false;
        createdAt = -1;
        size = -1;
    }
};

ZipHelper::ZipHelper() : m_impl(std::make_unique<Impl>()) {}

ZipHelper::~ZipHelper() = default;

bool ZipHelper::Run(const std::wstring& sourceDir, const std::wstring& name, const std::wstring& targetDir) {
    m_impl->Reset();
    fs::path partial;
    try {
        if (name.empty() || targetDir.empty()) {
            return false;
        }
        const fs::path source(WStringToString(sourceDir));
        const fs::path target(WStringToString(targetDir));
        const fs::path zipPath = target / (WStringToString(name) + ".zip");
        partial = zipPath.string() + ".part";
        m_impl->fileName = name + L".zip";
        m_impl->zipPath = StringToWString(zipPath.string());

        std::error_code error;
        if (!fs::is_directory(source, error)) {
            os::DebugOutput("[ZipHelper] no folder " + source.string());
            return false;
        }
        fs::create_directories(target, error);
        bool written = false;
        {
            std::ofstream out(partial, std::ios::binary | std::ios::trunc);
            if (!out) {
                os::DebugOutput("[ZipHelper] cannot create " + partial.string());
                return false;
            }
            Poco::Zip::Compress zip(out, true);
            const bool added = AddFolder(zip, source, partial);
            zip.close();
            out.flush();
            written = added && out.good();
        }
        if (!written) {
            fs::remove(partial, error);
            os::DebugOutput("[ZipHelper] packing failed: " + source.string());
            return false;
        }
        fs::rename(partial, zipPath, error);
        if (error) {
            fs::remove(partial, error);
            return false;
        }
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
