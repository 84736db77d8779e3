#include "FileHelper.h"

#include <filesystem>
#include <system_error>

#include "StringConvert.h"
#include "os/DebugSink.h"

namespace fs = std::filesystem;

namespace {

fs::path ToPath(const std::wstring& path) { return fs::path(WStringToString(path)); }

bool CopyTree(const fs::path& from, const fs::path& to, bool overwrite) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(from, error);
    if (error) {
        return false;
    }
    if (fs::is_symlink(status)) {
        if (fs::exists(fs::symlink_status(to, error))) {
            if (!overwrite || !fs::remove(to, error)) {
                return false;
            }
        }
        fs::copy_symlink(from, to, error);
        return !error;
    }
    if (fs::is_directory(status)) {
        fs::create_directories(to, error);
        if (error || !fs::is_directory(to, error)) {
            return false;
        }
        bool ok = true;
        for (fs::directory_iterator it(from, error), end; !error && it != end; it.increment(error)) {
            ok = CopyTree(it->path(), to / it->path().filename(), overwrite) && ok;
        }
        return ok && !error;
    }
    const auto options = overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none;
    return fs::copy_file(from, to, options, error) && !error;
}

}  // namespace

bool FileHelper::IsItemExist(const std::wstring& path) {
    try {
        std::error_code error;
        return !path.empty() && fs::exists(fs::symlink_status(ToPath(path), error));
    } catch (...) {
        return false;
    }
}

bool FileHelper::CreateDirectoryRecursive(const std::wstring& path) {
    try {
        if (path.empty()) {
            return false;
        }
        std::error_code error;
        const fs::path target = ToPath(path);
        fs::create_directories(target, error);
        return fs::is_directory(target, error);
    } catch (...) {
        return false;
    }
}

bool FileHelper::DeleteDirectory(const std::wstring& path, bool recursive) {
    try {
        if (path.empty()) {
            return false;
        }
        std::error_code error;
        const fs::path target = ToPath(path);
        const fs::file_status status = fs::symlink_status(target, error);
        if (!fs::exists(status)) {
            return true;
        }
        if (!fs::is_directory(status)) {
            return false;
        }
        if (recursive) {
            fs::remove_all(target, error);
        } else {
            fs::remove(target, error);
        }
        if (error) {
            os::DebugOutput("[FileHelper] cannot delete " + target.string() + ": " + error.message());
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool FileHelper::Copy(const std::wstring& from, const std::wstring& to, bool overwrite) {
    try {
        if (from.empty() || to.empty()) {
            return false;
        }
        const fs::path source = ToPath(from);
        const fs::path target = ToPath(to);
        std::error_code error;
        if (target.has_parent_path()) {
            fs::create_directories(target.parent_path(), error);
        }
        if (!CopyTree(source, target, overwrite)) {
            os::DebugOutput("[FileHelper] copy failed: " + source.string() + " -> " + target.string());
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}
