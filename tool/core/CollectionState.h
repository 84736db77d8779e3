#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class CommandBase;

// What the tool remembers about one user's collection request across runs: the request's command,
// whether the user agreed (0 not asked, 1 agreed, 2 refused) and whether its current delivery was
// uploaded (0 not yet, 1 uploaded and reported, 2 failed or cancelled). Kept in the state file
// `directory`/`fileName` as indented JSON: the command's own members plus "userAgreement" and
// "logUploadResult". The file may carry the ticket, so it is written with mode 0600 and replaced
// atomically through os::AtomicFile (a reader never sees half a file, two saves never interleave, and
// what a save cut short by a kill leaves goes with the next save).
//
// Thread rules: every method may be called from any thread; the job worker handles commands while the
// UI thread may record a cancel at the same time. The held command is shared, never modified here.
class CollectionState {
public:
    static constexpr int kNotAsked = 0;
    static constexpr int kAgreed = 1;
    static constexpr int kRefused = 2;

    static constexpr int kNotUploaded = 0;
    static constexpr int kUploaded = 1;
    static constexpr int kUploadFailed = 2;

    // A copy of the state at one moment, for decisions that must not see later changes.
    struct Snapshot {
        std::wstring directory;
        std::wstring fileName;
        std::shared_ptr<CommandBase> command;
        int userAgreement = kNotAsked;
        int logUploadResult = kNotUploaded;
    };

    // The directory starts as the program's own folder, the file name empty.
    CollectionState();

    void SetDirectory(const std::wstring& directory);
    std::wstring GetDirectory() const;
    void SetFileName(const std::wstring& fileName);
    std::wstring GetFileName() const;
    std::wstring GetPath() const;

    // Reads the state file. -1 when it cannot be read whole; 0 otherwise. Text that is not a JSON
    // object leaves the state as it was; an object becomes a restored command (type 9999) and the two
    // integers when present.
    int Load();
    // Writes the state file. -1 when there is no command or its ticket id is empty (nothing written),
    // or when the file cannot be written; 0 when written.
    int Save();
    // Removes the state file. 0 when it was removed, -1 when there was none (or it could not go).
    int Delete();

    void SetCommand(std::shared_ptr<CommandBase> command);
    std::shared_ptr<CommandBase> GetCommand() const;
    int GetUserAgreement() const;
    void SetUserAgreement(int userAgreement);
    int GetLogUploadResult() const;
    void SetLogUploadResult(int logUploadResult);

    Snapshot TakeSnapshot() const;

private:
    std::wstring PathLocked() const;

    mutable std::mutex m_mutex;
    std::wstring m_directory;
    std::wstring m_fileName;
    std::shared_ptr<CommandBase> m_command;
    int m_userAgreement = kNotAsked;
    int m_logUploadResult = kNotUploaded;
};
