#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "RequestStatus.h"

// The file end of a download or an upload. A download is written to a temporary name (the file name, or
// the hash in the file's folder, plus ".tmp", ".tmp1" or ".tmp2") and renamed onto the file name by
// Finalize on success; with resume the temporary file is appended to and kept after a failure. Copies
// share the open stream. No lock: one worker thread uses it at a time.
class RequestFile {
public:
    RequestFile(bool download, std::string hash, bool resume);

    // Opens the stream (or flushes one already open); false when the file cannot be opened.
    bool Prepare();
    // Closes the stream and moves the finished download into place; may turn success into
    // REQUEST_RENAME_FAILED. Does nothing while the file is shared by range fragments.
    void Finalize(RequestStatus& status);
    // Closes an open download and answers its whole temporary content.
    std::string GetFileContent();
    int64_t GetTempFileSize() const;

    const std::string& GetFileName() const { return m_fileName; }
    void SetFileName(const std::string& name) { m_fileName = name; }
    // The temporary name (UTF-8).
    const std::string& GetTempFileNameW() const { return m_tempFileName; }
    FILE* GetFileSteam() const { return m_stream.get(); }
    bool IsDownload() const { return m_bDownload; }
    bool IsPrepared() const { return m_bPrepared; }
    bool IsResume() const { return m_bResume; }
    void SetResume(bool resume) { m_bResume = resume; }
    void SetInRange(bool inRange) { m_bInRange = inRange; }
    bool IsInRange() const { return m_bInRange; }
    void SetRange(int64_t start, int64_t end) {
        m_rangeStart = start;
        m_rangeEnd = end;
    }
    std::pair<int64_t, int64_t> GetRange() const { return {m_rangeStart, m_rangeEnd}; }

private:
    bool PrepareDownload();
    void CloseStream();

    std::string m_fileName;
    std::string m_tempFileName;
    bool m_bDownload;
    std::shared_ptr<FILE> m_stream;
    bool m_bPrepared = false;
    bool m_bResume;
    bool m_bInRange = false;
    std::string m_hash;
    int64_t m_rangeStart = 0;
    int64_t m_rangeEnd = 0;
};
