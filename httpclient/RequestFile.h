#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "RequestStatus.h"

// The file end of a download or an upload. A download is written to a temporary name (the file name, or
// the hash in the file's folder, plus ".tmp", ".tmp1" or ".tmp2") and renamed onto the file name by
// Finalize on success; with resume the temporary file is continued and kept after a failure.
//
// Every byte of a download goes through WriteAt, which names the offset it belongs at: the offset must be
// the current end of the temporary file, so bytes never land after a hole or over accepted bytes, and a
// write that fails part-way is cut back off, so the file always ends where the last whole write ended. The
// fragments of one ranged download share one RequestFile (and so one open stream); the file that the
// first fragment opens is handed on, never opened a second time under the same name. Copies share the
// open stream. No lock: one worker thread uses it at a time.
class RequestFile {
public:
    RequestFile(bool download, std::string hash, bool resume);

    // The temporary name a download of `fileName` is written under (its first choice of the three).
    static std::string TemporaryName(const std::string& fileName, const std::string& hash, int attempt = 0);

    // Opens the stream (or flushes one already open); false when the file cannot be opened.
    bool Prepare();
    // Closes the stream and moves the finished download into place; may turn success into
    // REQUEST_RENAME_FAILED. Does nothing while the file is shared by range fragments.
    void Finalize(RequestStatus& status);
    // Closes an open download and answers its whole temporary content.
    std::string GetFileContent();
    int64_t GetTempFileSize() const;

    // Writes `size` bytes at `offset` of the open temporary file. Refuses (false, with the reason in
    // GetWriteError) an offset other than the file's current end, and a short write, which is cut back so
    // the file ends at `offset` again.
    bool WriteAt(int64_t offset, const char* bytes, size_t size);
    // The offset the next byte belongs at: the end of the temporary file as this object left it.
    int64_t GetWriteOffset() const { return m_writeOffset; }
    // Empties the open temporary file (a download that starts again from its first byte).
    bool Truncate();
    const std::string& GetWriteError() const { return m_writeError; }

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
    // A file of range sections keeps the bytes of the sections before the one that failed: a range error
    // (416) of one section then never deletes it, as it does a whole download's stale partial file.
    void SetSectioned(bool sectioned) { m_bSectioned = sectioned; }
    void SetRange(int64_t start, int64_t end) {
        m_rangeStart = start;
        m_rangeEnd = end;
    }
    std::pair<int64_t, int64_t> GetRange() const { return {m_rangeStart, m_rangeEnd}; }

private:
    bool PrepareDownload();
    bool OpenTemporary();
    bool CutBackTo(int64_t size);
    void CloseStream();

    std::string m_fileName;
    std::string m_tempFileName;
    bool m_bDownload;
    std::shared_ptr<FILE> m_stream;
    int64_t m_writeOffset = 0;
    std::string m_writeError;
    bool m_bPrepared = false;
    bool m_bResume;
    bool m_bInRange = false;
    bool m_bSectioned = false;
    std::string m_hash;
    int64_t m_rangeStart = 0;
    int64_t m_rangeEnd = 0;
};
