#include "CollectionState.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include "CommandBase.h"
#include "FileHelper.h"
#include "StringConvert.h"
#include "os/DebugSink.h"
#include "os/Paths.h"
#include "os/Process.h"

namespace {

namespace fs = std::filesystem;

std::wstring ProgramFolder() { return StringToWString(os::Paths::FolderOf(os::Paths::ExecutablePath())); }

// Reads the whole file; false when it cannot be opened, sized or read completely.
bool ReadWholeFile(const fs::path& path, std::string& text) {
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    if (error) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    text.assign(static_cast<size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    return static_cast<uintmax_t>(in.gcount()) == size;
}

// Replaces `path` with `text`: written to a fresh file beside it (made owner-only before any byte
// goes in) and renamed over it, so readers see the old or the new content, never a mix.
bool ReplaceFile(const fs::path& path, const std::string& text) {
    static std::atomic<unsigned> s_counter{0};
    fs::path temp = path;
    temp += ".tmp" + std::to_string(os::Process::CurrentId()) + "-" + std::to_string(s_counter++);
    std::error_code error;
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) {
            os::DebugOutput("[CollectionState] - cannot create " + temp.string());
            return false;
        }
        fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                        error);
        if (!error) {
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            out.flush();
        }
        if (error || !out) {
            out.close();
            fs::remove(temp, error);
            os::DebugOutput("[CollectionState] - cannot write " + temp.string());
            return false;
        }
    }
    fs::rename(temp, path, error);
    if (error) {
        os::DebugOutput("[CollectionState] - cannot replace " + path.string() + ": " + error.message());
        fs::remove(temp, error);
        return false;
    }
    return true;
}

// Whether `name` is "<stateName>.tmp<pid>-<n>", the temporary file of a save by process `pid`.
std::optional<int> WriterOfTemporary(const std::string& name, const std::string& stateName) {
    const std::string prefix = stateName + ".tmp";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    const std::string rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    const auto digits = [](std::string_view text) {
        return !text.empty() && text.size() <= 10 &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dash == std::string::npos || !digits(std::string_view(rest).substr(0, dash)) ||
        !digits(std::string_view(rest).substr(dash + 1))) {
        return std::nullopt;
    }
    return std::stoi(rest.substr(0, dash));
}

// Removes the temporary files that saves of other processes left beside `path` when they died between
// creating the file and renaming it: no one else will ever take them up. Only one tool runs per user
// (its single-instance lock), so no other process is saving this state now.
void RemoveAbandonedTemporaries(const fs::path& path) {
    const std::string stateName = path.filename().string();
    const int self = os::Process::CurrentId();
    std::error_code error;
    for (fs::directory_iterator it(path.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        const auto writer = WriterOfTemporary(name, stateName);
        if (!writer || *writer == self) {
            continue;
        }
        std::error_code ignored;
        if (fs::remove(it->path(), ignored)) {
            os::DebugOutput("[CollectionState] - removed " + name + ", left by a save that did not finish");
        }
    }
}

}  // namespace

CollectionState::CollectionState() : m_directory(ProgramFolder()) {}

void CollectionState::SetDirectory(const std::wstring& directory) {
    std::lock_guard lock(m_mutex);
    m_directory = directory;
}

std::wstring CollectionState::GetDirectory() const {
    std::lock_guard lock(m_mutex);
    return m_directory;
}

void CollectionState::SetFileName(const std::wstring& fileName) {
    std::lock_guard lock(m_mutex);
    m_fileName = fileName;
}

std::wstring CollectionState::GetFileName() const {
    std::lock_guard lock(m_mutex);
    return m_fileName;
}

std::wstring CollectionState::GetPath() const {
    std::lock_guard lock(m_mutex);
    return PathLocked();
}

std::wstring CollectionState::PathLocked() const { return m_directory + L"/" + m_fileName; }

int CollectionState::Load() {
    std::lock_guard lock(m_mutex);
    RemoveAbandonedTemporaries(fs::path(WStringToString(PathLocked())));
    std::string text;
    if (!ReadWholeFile(fs::path(WStringToString(PathLocked())), text)) {
        return -1;
    }
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
            return 0;
        }
    } catch (const std::exception&) {
        // jsoncpp throws on nesting deeper than its limit: text that is not a state.
        return 0;
    }
    auto command = std::make_shared<CommandBase>(kRestoredCommand);
    command->FillFromJson(root);
    m_command = std::move(command);
    if (root["userAgreement"].isInt()) {
        m_userAgreement = root["userAgreement"].asInt();
    }
    if (root["logUploadResult"].isInt()) {
        m_logUploadResult = root["logUploadResult"].asInt();
    }
    return 0;
}

int CollectionState::Save() {
    std::lock_guard lock(m_mutex);
    if (!m_command || m_command->GetTicketId().empty()) {
        return -1;
    }
    Json::Value root(Json::objectValue);
    m_command->WriteToJson(root);
    root["userAgreement"] = m_userAgreement;
    root["logUploadResult"] = m_logUploadResult;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    builder["emitUTF8"] = true;
    return ReplaceFile(fs::path(WStringToString(PathLocked())), Json::writeString(builder, root) + "\n") ? 0
                                                                                                         : -1;
}

int CollectionState::Delete() {
    std::lock_guard lock(m_mutex);
    const std::wstring path = PathLocked();
    if (!FileHelper::IsItemExist(path)) {
        return -1;
    }
    std::error_code error;
    return fs::remove(fs::path(WStringToString(path)), error) ? 0 : -1;
}

void CollectionState::SetCommand(std::shared_ptr<CommandBase> command) {
    std::lock_guard lock(m_mutex);
    m_command = std::move(command);
}

std::shared_ptr<CommandBase> CollectionState::GetCommand() const {
    std::lock_guard lock(m_mutex);
    return m_command;
}

int CollectionState::GetUserAgreement() const {
    std::lock_guard lock(m_mutex);
    return m_userAgreement;
}

void CollectionState::SetUserAgreement(int userAgreement) {
    std::lock_guard lock(m_mutex);
    m_userAgreement = userAgreement;
}

int CollectionState::GetLogUploadResult() const {
    std::lock_guard lock(m_mutex);
    return m_logUploadResult;
}

void CollectionState::SetLogUploadResult(int logUploadResult) {
    std::lock_guard lock(m_mutex);
    m_logUploadResult = logUploadResult;
}

CollectionState::Snapshot CollectionState::TakeSnapshot() const {
    std::lock_guard lock(m_mutex);
    return Snapshot{m_directory, m_fileName, m_command, m_userAgreement, m_logUploadResult};
}
