/*
 * Keeps one collection's state, the command plus the consent and upload results, behind a mutex,
 * and moves it to and from a JSON file at directory/fileName. Load fills the fields from the file,
 * Save writes them back and Delete removes the file. Every accessor takes the same lock, and
 * PathLocked expects it to be held already. TakeSnapshot copies all fields under a single lock, so
 * callers see them consistently.
 */
#include "CollectionState.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "CommandBase.h"
#include "FileHelper.h"
#include "StringConvert.h"
#include "os/AtomicFile.h"
#include "os/DebugSink.h"
#include "os/Paths.h"

namespace {

namespace fs = std::filesystem;

// The default directory: the folder holding the running executable.
std::wstring ProgramFolder() { return StringToWString(os::Paths::FolderOf(os::Paths::ExecutablePath())); }

// Reads the whole file; false when it cannot be opened, sized or read completely.
bool ReadWholeFile(const fs::path& path, std::string& text) {
    std::error_code error;
    // Sizing first gives the exact buffer length and the check that the whole file was read.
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
    // A short read, such as a file that shrank after sizing, returns false.
    return static_cast<uintmax_t>(in.gcount()) == size;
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

// Caller must hold m_mutex; there is no separator check, so a directory ending in '/' gives a
// double slash.
std::wstring CollectionState::PathLocked() const { return m_directory + L"/" + m_fileName; }

int CollectionState::Load() {
    std::lock_guard lock(m_mutex);
    std::string text;
    // -1 only when the file cannot be read; a file that is not a JSON object returns 0 and leaves
    // every field unchanged.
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
    // The command is replaced only after a successful parse; the two numbers keep their old values
    // when absent or not integers.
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
    // Without a command, or with an empty ticket id, nothing is written and -1 is returned.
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
    // Returns 0 only when os::AtomicFile::Replace reports success.
    return os::AtomicFile::Replace(WStringToString(PathLocked()), Json::writeString(builder, root) + "\n")
               ? 0
               : -1;
}

int CollectionState::Delete() {
    std::lock_guard lock(m_mutex);
    const std::wstring path = PathLocked();
    // A missing file gives -1, the same as a failed removal.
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
    // The shared_ptr is copied, so the snapshot shares the command object with the state.
    return Snapshot{m_directory, m_fileName, m_command, m_userAgreement, m_logUploadResult};
}
