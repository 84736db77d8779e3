/*
 * Handles the disk side of one transfer. Prepare opens an upload read-only or, for a download,
 * picks a temporary name and opens it positioned at its end. WriteAt then accepts bytes only at
 * the tracked end offset and cuts a failed write back off by resizing the file. Finalize closes
 * the stream and, on success, renames or copies the temporary file onto the real name; otherwise
 * it deletes it unless it is kept for resume. m_writeOffset mirrors the file's end, and every
 * write is checked against it.
 */
#include "RequestFile.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

namespace {

// Deleter for the shared FILE handle: the stream is closed when the last RequestFile copy sharing
// it lets go.
struct FileCloser {
    void operator()(FILE* file) const {
        if (file != nullptr) std::fclose(file);
    }
};

// Errors that mean "this temporary name is taken": try the next suffix.
bool NameIsTaken(int error) {
    return error == EACCES || error == EPERM || error == EISDIR || error == ETXTBSY;
}

std::string DirectoryOf(const std::string& path) {
    size_t separator = path.find_last_of('/');
    // The trailing slash is kept, so "/data/a.bin" gives "/data/", and a bare name gives an empty
    // folder part.
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

}  // namespace

RequestFile::RequestFile(bool download, std::string hash, bool resume)
    : m_bDownload(download), m_bResume(resume), m_hash(std::move(hash)) {}

std::string RequestFile::TemporaryName(const std::string& fileName, const std::string& hash, int attempt) {
    // Attempt 0 gives ".tmp" and attempt 2 gives ".tmp2"; with hash "ab12" and file "/d/x.zip",
    // attempt 1 is "/d/ab12.tmp1".
    const std::string suffix = attempt == 0 ? ".tmp" : ".tmp" + std::to_string(attempt);
    return hash.empty() ? fileName + suffix : DirectoryOf(fileName) + hash + suffix;
}

bool RequestFile::Prepare() {
    // A stream already open (a file shared by fragments, or a retry) is kept and only flushed, so
    // its write offset carries on.
    if (m_stream) {
        std::fflush(m_stream.get());
        m_bPrepared = true;
        return true;
    }
    if (m_fileName.empty()) return false;
    if (m_bDownload) {
        m_bPrepared = PrepareDownload();
        return m_bPrepared;
    }
    // Linux has no sharing modes, so a plain read-only open is the whole story for uploads.
    m_stream.reset(std::fopen(m_fileName.c_str(), "rb"), FileCloser());
    // A failed fopen still leaves a control block holding null; reset empties the pointer so later
    // tests of m_stream see no stream.
    if (!m_stream.get()) m_stream.reset();
    m_bPrepared = m_stream != nullptr;
    return m_bPrepared;
}

bool RequestFile::PrepareDownload() {
    // Up to three names are tried; without resume each one is removed first so the open starts
    // empty. Only a "name taken" error moves on to the next name, and only for a range starting at
    // 0, because a later fragment must write into the same file the earlier ones used.
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_tempFileName = TemporaryName(m_fileName, m_hash, attempt);
        if (!m_bResume) {
            std::error_code ignored;
            std::filesystem::remove(m_tempFileName, ignored);
        }
        // Cleared so that a stale errno from an earlier call is not read as the reason this open
        // failed.
        errno = 0;
        if (OpenTemporary()) return true;
        if (!NameIsTaken(errno) || m_rangeStart != 0) break;
    }
    return false;
}

// Never opened for appending: an appending stream ignores the offset that every write names.
bool RequestFile::OpenTemporary() {
    FILE* raw = nullptr;
    // With resume, the kept file is opened for update without truncation, and w+b creates it only
    // when it does not exist. Any other failure to open a kept partial file is never turned into a
    // truncating create.
    if (m_bResume) raw = std::fopen(m_tempFileName.c_str(), "r+b");
    if (raw == nullptr && (!m_bResume || errno == ENOENT)) raw = std::fopen(m_tempFileName.c_str(), "w+b");
    if (raw == nullptr) return false;
    m_stream.reset(raw, FileCloser());
    // Writes come in large pieces (whole fragments or libcurl's receive buffer): no stdio buffer between
    // them and the file, so a failed write is seen at once and nothing is left pending.
    std::setvbuf(raw, nullptr, _IONBF, 0);
    // The write offset starts at the file's end: 0 for a new file, 4096 for a resumed file already
    // holding 4096 bytes; an ftell error (-1) reports failure.
    if (std::fseek(raw, 0, SEEK_END) != 0) {
        m_stream.reset();
        return false;
    }
    m_writeOffset = static_cast<int64_t>(std::ftell(raw));
    m_writeError.clear();
    return m_writeOffset >= 0;
}

bool RequestFile::WriteAt(int64_t offset, const char* bytes, size_t size) {
    FILE* stream = m_stream.get();
    if (!m_bDownload || stream == nullptr) {
        m_writeError = "the download file is not open";
        return false;
    }
    // If the file ends at 1000, WriteAt(1000, p, 500) is accepted and moves the end to 1500; after
    // that, a write at 1000 or at 1200 is refused without touching the file.
    if (offset != m_writeOffset) {
        m_writeError = "write at offset " + std::to_string(offset) + " refused: the file ends at " +
                       std::to_string(m_writeOffset);
        return false;
    }
    // The seek, the whole write and the flush must all succeed; a short step at any point counts
    // as failure.
    if (std::fseek(stream, static_cast<long>(offset), SEEK_SET) == 0 &&
        std::fwrite(bytes, 1, size, stream) == size && std::fflush(stream) == 0) {
        m_writeOffset = offset + static_cast<int64_t>(size);
        return true;
    }
    // The reason is taken from errno before clearerr and the cut-back run.
    m_writeError = std::string("write to ") + m_tempFileName + " failed: " + std::strerror(errno);
    std::clearerr(stream);
    // Removes whatever part of this write reached the disk, so the end is back at offset and a
    // repeat of the same write is accepted; if the cut itself fails, its reason is appended to the
    // write error.
    CutBackTo(offset);
    return false;
}

bool RequestFile::Truncate() {
    if (!m_stream) return false;
    // Cuts through the file name rather than the stream; the stream has no buffer, so nothing
    // pending is lost, and the tracked end returns to 0.
    return CutBackTo(0);
}

bool RequestFile::CutBackTo(int64_t size) {
    std::error_code error;
    std::filesystem::resize_file(m_tempFileName, static_cast<std::uintmax_t>(size), error);
    if (error) {
        m_writeError += "; cannot cut " + m_tempFileName + " back: " + error.message();
        return false;
    }
    m_writeOffset = size;
    return true;
}

void RequestFile::CloseStream() {
    m_stream.reset();
    // With no stream open the offset means nothing; the next OpenTemporary sets it again from the
    // file's length.
    m_writeOffset = 0;
}

void RequestFile::Finalize(RequestStatus& status) {
    // While the in-range flag is set, the shared file is neither closed nor moved, so one
    // fragment's end never takes the file from the others.
    if (m_bInRange) return;
    CloseStream();
    if (m_bDownload && !m_tempFileName.empty()) {
        std::error_code error;
        if (status == REQUEST_SUCCEEDED) {
            // Something may hold the destination briefly (a scanner, an indexer): retry before copying.
            bool moved = false;
            // Up to four renames, with waits of 50, 100 and 150 ms between them. A cross-device
            // move or a missing source cannot succeed by waiting, so either goes straight to the
            // copy.
            for (int attempt = 1; attempt <= 4 && !moved; ++attempt) {
                std::filesystem::rename(m_tempFileName, m_fileName, error);
                moved = !error;
                if (moved || error == std::errc::cross_device_link ||
                    error == std::errc::no_such_file_or_directory) {
                    break;
                }
                if (attempt < 4) std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
            }
            if (!moved) {
                // The destination is removed first so that copy_file with default options does not
                // fail because the name already exists.
                std::filesystem::remove(m_fileName, error);
                bool copied = std::filesystem::copy_file(m_tempFileName, m_fileName, error) && !error;
                if (copied) {
                    std::filesystem::remove(m_tempFileName, error);
                } else {
                    // The temporary file is kept with its bytes, and the status tells the caller
                    // that the file is not in place.
                    status = REQUEST_RENAME_FAILED;
                }
            }
        } else if (!m_bResume || (status == REQUEST_RANGE_ERROR && !m_bSectioned)) {
            // A failed or cancelled download deletes its temporary file unless it is kept for
            // resume. A 416 also deletes a resumed whole download's partial file, but never a
            // sectioned file, which holds the earlier sections.
            std::filesystem::remove(m_tempFileName, error);
        }
    }
    m_bPrepared = false;
}

std::string RequestFile::GetFileContent() {
    if (!m_bDownload || !m_stream) return {};
    // Closing first ensures every written byte is in the file before it is read back by name; the
    // stream stays closed afterwards.
    CloseStream();
    std::ifstream in(m_tempFileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int64_t RequestFile::GetTempFileSize() const {
    if (m_tempFileName.empty()) return 0;
    std::error_code error;
    auto size = std::filesystem::file_size(m_tempFileName, error);
    // A missing file or any filesystem error reads as size 0.
    return error ? 0 : static_cast<int64_t>(size);
}
