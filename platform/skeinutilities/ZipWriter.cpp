/*
 * Builds one zip archive from a list of folder entries, spreading compression across threads.
 * PieceSource cuts each file into 1 MiB pieces in archive order. DeflatePool workers deflate those
 * pieces in parallel, while Write consumes them strictly in hand-out order. For each file, Write
 * emits the local header, then the deflated data, then patches the final checksum and sizes back
 * into that header after the last piece. Central directory records collect in memory and are
 * written with the end records after the last entry, and the output is then truncated to the
 * written length.
 */
#include "ZipWriter.h"

#include <Poco/LocalDateTime.h>
#include <Poco/Timestamp.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "os/DebugSink.h"

namespace {

// Files are cut into pieces of this many bytes; a 2.5 MiB file gives pieces of 1 MiB, 1 MiB and
// 0.5 MiB.
constexpr size_t kBlockSize = size_t{1} << 20;
// Deflate's largest back-reference distance, so priming a block with this much preceding data lets
// it match as if the stream were continuous.
constexpr size_t kDictionarySize = 32 * 1024;
constexpr int kLevel = 6;  // zlib's default, as `zip -6`
// Negative window bits select raw deflate with a 32 KiB window, with no zlib header or trailer, as
// zip entries require.
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;
// Values at or above this do not fit the classic 32-bit fields; they are stored as 0xFFFFFFFF,
// with the real value in zip64 records.
constexpr uint64_t kZip32Limit = 0xFFFFFFFFu;
// The classic end record counts entries in 16 bits.
constexpr size_t kZip32MaxEntries = 0xFFFF;
// A file's sizes stay in the 32-bit fields: deflate adds at most a few bytes per 16 KiB to data that
// does not compress, far less than this margin.
constexpr uint64_t kMaxFileSize = kZip32Limit - (uint64_t{16} << 20);
// High byte 3 marks a Unix host, so readers take the attributes below as Unix modes; low byte 20
// is spec version 2.0.
constexpr uint16_t kMadeByUnix = (3 << 8) | 20;
constexpr uint16_t kVersionDeflate = 20;
constexpr uint16_t kVersionStored = 10;
constexpr uint16_t kVersionZip64 = 45;
constexpr uint16_t kZip64ExtraId = 0x0001;
// General purpose bit 11: the entry name is UTF-8.
constexpr uint16_t kFlagUtf8Name = 1 << 11;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
// Unix mode in the high 16 bits: a regular file with permissions 644.
constexpr uint32_t kFileAttributes = 0100644u << 16;
// A directory with permissions 755, plus the DOS directory bit 0x10 in the low byte.
constexpr uint32_t kFolderAttributes = (040755u << 16) | 0x10;
// Position of the CRC in a local header: a 4-byte signature, then five 16-bit fields, so 4 + 5 × 2
// = 14. The compressed and uncompressed sizes follow it.
constexpr size_t kLocalCrcOffset = 14;

// One unit of work and of writing: a block of a file, a folder, or a file that could not be opened.
struct Piece {
    // Index into the entries vector, used to find the entry when the piece is written.
    size_t entry = 0;
    // Set for a file that could not be opened or is too large. Such a piece carries no data and is
    // created already done.
    bool skipped = false;
    // first and last place the piece within its file; a file that fits in one block has both true.
    bool first = true;
    bool last = true;
    // Shared so the opened file stays alive while any of its pieces is queued or in flight.
    std::shared_ptr<const os::InputFile> file;  // empty for folders and skipped files
    uint64_t offset = 0;
    size_t length = 0;
    // Filled by a worker before `done`.
    std::vector<unsigned char> deflated;
    // CRC of this piece's bytes alone; Write joins the pieces' CRCs with crc32_combine.
    uint32_t crc = 0;
    bool failed = false;
    // Set by a worker under the pool mutex and read by WaitDone under the same mutex. Pieces that
    // need no deflating start out done.
    bool done = false;
};

// One zlib deflate state per worker, reused across pieces through deflateReset. ready is false if
// initialisation failed, and Deflate then fails every piece it is given.
struct DeflateStream {
    z_stream stream{};
    bool ready = false;

    DeflateStream() {
        ready =
            deflateInit2(&stream, kLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~DeflateStream() {
        if (ready) {
            deflateEnd(&stream);
        }
    }
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;
};

// Reads and deflates one block. The block before it (up to 32 KiB) primes the dictionary, so the
// output continues the file's deflate stream; all but the last block end on a byte boundary.
void Deflate(DeflateStream& deflater, std::vector<unsigned char>& input, Piece& piece) {
    // Example: a piece at offset 0 gets no dictionary, while a piece at offset 1 MiB also reads
    // the 32768 bytes before it, so input holds 32768 + length bytes.
    const size_t dictionary = static_cast<size_t>(std::min<uint64_t>(kDictionarySize, piece.offset));
    input.resize(dictionary + piece.length);
    // A short read fails the piece; this is how a file that shrank after it was opened is caught.
    const auto got = piece.file->ReadAt(piece.offset - dictionary, input.data(), input.size());
    if (!deflater.ready || !got || *got != input.size()) {
        piece.failed = true;  // the file shrank or cannot be read
        return;
    }
    unsigned char* data = input.data() + dictionary;
    // The CRC covers only the piece's own bytes, not the dictionary prefix.
    piece.crc = static_cast<uint32_t>(crc32_z(0, data, piece.length));

    z_stream& stream = deflater.stream;
    deflateReset(&stream);
    if (dictionary > 0) {
        deflateSetDictionary(&stream, input.data(), static_cast<uInt>(dictionary));
    }
    // deflateBound gives the worst case for a whole stream. The 16 extra bytes leave room for the
    // flush marker, so the loop below rarely needs to grow the buffer.
    piece.deflated.resize(deflateBound(&stream, static_cast<uLong>(piece.length)) + 16);
    stream.next_in = data;
    stream.avail_in = static_cast<uInt>(piece.length);
    stream.next_out = piece.deflated.data();
    stream.avail_out = static_cast<uInt>(piece.deflated.size());
    // Z_SYNC_FLUSH ends the output on a byte boundary without closing the stream, so the next
    // piece's output can be appended directly. Only the file's last piece ends the stream with
    // Z_FINISH.
    const int flush = piece.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        const int result = deflate(&stream, flush);
        if (result == Z_STREAM_ERROR) {
            piece.failed = true;
            return;
        }
        // A sync flush is complete once deflate stops with output space to spare; Z_FINISH is
        // complete only at Z_STREAM_END.
        const bool finished = piece.last ? result == Z_STREAM_END : stream.avail_out != 0;
        if (finished) {
            break;
        }
        // Doubles the buffer and resumes where deflate stopped, keeping the bytes already
        // produced.
        const size_t used = piece.deflated.size() - stream.avail_out;
        piece.deflated.resize(piece.deflated.size() * 2);
        stream.next_out = piece.deflated.data() + used;
        stream.avail_out = static_cast<uInt>(piece.deflated.size() - used);
    }
    // Trims the buffer to the bytes actually produced.
    piece.deflated.resize(piece.deflated.size() - stream.avail_out);
}

// Worker threads that deflate submitted pieces in submission order. The destructor stops and joins
// them, leaving pieces still queued undone.
class DeflatePool {
public:
    explicit DeflatePool(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) {
            m_threads.emplace_back([this] { Work(); });
        }
    }
    // Stopping takes precedence over queued work: a worker that wakes with m_stopping set returns
    // at once and leaves queued pieces undone. Clearing m_threads joins every jthread while the
    // mutex and queue still exist.
    ~DeflatePool() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_threads.clear();
    }
    DeflatePool(const DeflatePool&) = delete;
    DeflatePool& operator=(const DeflatePool&) = delete;

    // Workers take pieces in FIFO order, but with several workers the pieces can still finish out
    // of order; Write copes by waiting on each piece in turn.
    void Submit(std::shared_ptr<Piece> piece) {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(piece));
        }
        m_wake.notify_one();
    }

    // Blocks until a worker has finished `piece` (at once for pieces that were never submitted).
    void WaitDone(const Piece& piece) {
        std::unique_lock lock(m_mutex);
        // m_finished is notified on every completion, so each waiter rechecks only its own piece's
        // done flag.
        m_finished.wait(lock, [&] { return piece.done; });
    }

private:
    void Work() {
        // Per-thread state, kept across pieces so zlib is not reinitialised and the read buffer
        // not reallocated for each one.
        DeflateStream deflater;
        std::vector<unsigned char> input;
        for (;;) {
            std::shared_ptr<Piece> piece;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
                if (m_stopping) {
                    return;
                }
                piece = std::move(m_queue.front());
                m_queue.pop_front();
            }
            // Runs outside the lock so workers compress in parallel; the mutex guards only the
            // queue and the done flags.
            Deflate(deflater, input, *piece);
            {
                std::lock_guard lock(m_mutex);
                piece->done = true;
            }
            m_finished.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_finished;
    std::deque<std::shared_ptr<Piece>> m_queue;
    bool m_stopping = false;
    std::vector<std::jthread> m_threads;  // last: joined before the members above go
};

// Little-endian output, as zip requires: Put32 of 0x12345678 appends the bytes 78 56 34 12. Put16
// keeps only the low 16 bits.
void Put16(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void Put32(std::string& out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

void Put64(std::string& out, uint64_t value) {
    Put32(out, static_cast<uint32_t>(value));
    Put32(out, static_cast<uint32_t>(value >> 32));
}

struct DosStamp {
    uint16_t time = 0;
    // Used when the time falls outside the DOS range; the value packs month 1 shifted left by 5
    // together with day 1.
    uint16_t date = (1 << 5) | 1;  // 1980-01-01
};

// Converts to local time and packs it into DOS fields with two-second resolution. For example,
// 13:45:30 becomes (13 << 11) | (45 << 5) | 15 = 28079.
DosStamp ToDos(int64_t secondsSinceEpoch) {
    const Poco::LocalDateTime local(
        Poco::Timestamp::fromEpochTime(static_cast<std::time_t>(secondsSinceEpoch)));
    DosStamp stamp;
    // The DOS year field is 7 bits counted from 1980, so it can hold only 1980 through 2107.
    if (local.year() < 1980 || local.year() > 2107) {
        return stamp;
    }
    stamp.time = static_cast<uint16_t>((local.hour() << 11) | (local.minute() << 5) | (local.second() / 2));
    stamp.date = static_cast<uint16_t>(((local.year() - 1980) << 9) | (local.month() << 5) | local.day());
    return stamp;
}

// What the local header and the central record of one entry share.
struct EntryRecord {
    std::string name;
    uint16_t flags = 0;
    uint16_t version = kVersionDeflate;
    uint16_t method = kMethodDeflate;
    DosStamp stamp;
    uint32_t crc = 0;
    // 32 bits suffice for the sizes because Write stops at the 32-bit limit and PieceSource skips
    // larger files.
    uint32_t compressed = 0;
    uint32_t size = 0;
    uint32_t attributes = kFileAttributes;
    uint64_t headerOffset = 0;  // beyond 4 GiB, the central record carries it in a zip64 extra field
};

// Starts with a zero CRC and zero sizes; Write fills those in piece by piece.
EntryRecord MakeRecord(const os::FolderEntry& entry) {
    EntryRecord record;
    // The trailing slash is how zip readers recognise a directory entry.
    record.name = entry.isFolder ? entry.relativePath + "/" : entry.relativePath;
    const bool ascii =
        std::all_of(record.name.begin(), record.name.end(), [](char c) { return (c & 0x80) == 0; });
    // The UTF-8 flag is set only when some byte has its high bit set, so plain ASCII names carry
    // no flag.
    record.flags = ascii ? 0 : kFlagUtf8Name;
    record.stamp = ToDos(entry.modifiedAt);
    if (entry.isFolder) {
        record.version = kVersionStored;
        record.method = kMethodStored;
        record.attributes = kFolderAttributes;
    }
    return record;
}

// The fields the local header and the central record have in common, from "version needed" to the
// name length.
void PutSharedFields(std::string& out, const EntryRecord& record) {
    Put16(out, record.version);
    Put16(out, record.flags);
    Put16(out, record.method);
    Put16(out, record.stamp.time);
    Put16(out, record.stamp.date);
    Put32(out, record.crc);
    Put32(out, record.compressed);
    Put32(out, record.size);
    Put16(out, static_cast<uint32_t>(record.name.size()));
}

std::string LocalHeader(const EntryRecord& record) {
    std::string out;
    Put32(out, 0x04034b50);
    PutSharedFields(out, record);
    // Local headers carry no extra field; a header past 4 GiB is marked only by its version field.
    Put16(out, 0);
    out += record.name;
    return out;
}

void AppendCentralRecord(std::string& out, const EntryRecord& record) {
    Put32(out, 0x02014b50);
    Put16(out, kMadeByUnix);
    PutSharedFields(out, record);
    // Only the header offset can need zip64 here, since per-entry sizes stay below the 32-bit
    // limit.
    const bool farOffset = record.headerOffset >= kZip32Limit;
    // The extra field is 12 bytes: 2 for the id, 2 for the size and 8 for the offset.
    Put16(out, farOffset ? 12 : 0);  // extra field
    Put16(out, 0);                   // comment
    Put16(out, 0);                   // disk
    Put16(out, 0);                   // internal attributes
    Put32(out, record.attributes);
    // 0xFFFFFFFF tells readers to take the offset from the zip64 extra field appended after the
    // name.
    Put32(out, farOffset ? static_cast<uint32_t>(kZip32Limit) : static_cast<uint32_t>(record.headerOffset));
    out += record.name;
    if (farOffset) {
        Put16(out, kZip64ExtraId);
        Put16(out, 8);
        Put64(out, record.headerOffset);
    }
}

// The end of the archive: the classic end record, preceded by the zip64 end record and its locator
// when the entry count or the central directory's size or place do not fit the classic fields.
std::string EndRecords(size_t entries, uint64_t centralSize, uint64_t centralOffset) {
    std::string out;
    const bool zip64 =
        entries > kZip32MaxEntries || centralSize >= kZip32Limit || centralOffset >= kZip32Limit;
    if (zip64) {
        // The zip64 end record begins right after the central directory, and the locator written
        // below points to it.
        const uint64_t zip64EndOffset = centralOffset + centralSize;
        Put32(out, 0x06064b50);
        // 44 covers the fields after this size: 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8.
        Put64(out, 44);  // the size of the rest of this record
        Put16(out, kMadeByUnix);
        Put16(out, kVersionZip64);
        Put32(out, 0);
        Put32(out, 0);
        Put64(out, entries);
        Put64(out, entries);
        Put64(out, centralSize);
        Put64(out, centralOffset);
        // The locator holds the disk with the zip64 end record (0), that record's offset and the
        // total disk count (1).
        Put32(out, 0x07064b50);
        Put32(out, 0);
        Put64(out, zip64EndOffset);
        Put32(out, 1);
    }
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    // Counts, sizes and offsets too large for the classic fields are capped at their maximum,
    // which sends readers to the zip64 record.
    Put16(out, static_cast<uint32_t>(std::min<uint64_t>(entries, kZip32MaxEntries)));
    Put16(out, static_cast<uint32_t>(std::min<uint64_t>(entries, kZip32MaxEntries)));
    Put32(out, static_cast<uint32_t>(std::min<uint64_t>(centralSize, kZip32Limit)));
    Put32(out, static_cast<uint32_t>(std::min<uint64_t>(centralOffset, kZip32Limit)));
    Put16(out, 0);
    return out;
}

// Hands out the pieces of the entries in archive order, opening each file when its turn comes.
class PieceSource {
public:
    PieceSource(const os::FolderTree& tree, const std::vector<os::FolderEntry>& entries)
        : m_tree(tree), m_entries(entries) {}

    // Returns nullptr once every entry has been handed out. A folder, or a file that cannot be
    // packed, becomes a single piece already marked done, so it never reaches the pool.
    std::shared_ptr<Piece> Next() {
        if (m_next >= m_entries.size()) {
            return nullptr;
        }
        auto piece = std::make_shared<Piece>();
        piece->entry = m_next;
        if (!m_file) {
            const os::FolderEntry& entry = m_entries[m_next];
            if (entry.isFolder) {
                piece->done = true;
                ++m_next;
                return piece;
            }
            // Only one file is open here at a time; the next one is opened after the previous
            // file's last piece has been handed out.
            auto opened = m_tree.OpenFile(entry.relativePath);
            // A file that fails to open is skipped without a log line; only the oversize case is
            // logged.
            if (!opened || opened->Size() > kMaxFileSize) {
                if (opened) {
                    os::DebugOutput("[ZipHelper] skipped " + entry.relativePath +
                                    ": too large for one entry");
                }
                piece->skipped = true;
                piece->done = true;
                ++m_next;
                return piece;
            }
            m_file = std::make_shared<const os::InputFile>(std::move(*opened));
            m_offset = 0;
        }
        piece->file = m_file;
        piece->first = m_offset == 0;
        piece->offset = m_offset;
        // Example: a 2.5 MiB file yields pieces at offsets 0, 1 MiB and 2 MiB with lengths 1 MiB,
        // 1 MiB and 0.5 MiB; only the third is last.
        piece->length = static_cast<size_t>(std::min<uint64_t>(kBlockSize, m_file->Size() - m_offset));
        m_offset += piece->length;
        // An empty file yields one piece of length 0 that is both first and last, so it still gets
        // a header and an entry.
        piece->last = m_offset >= m_file->Size();
        if (piece->last) {
            // Dropping the pointer here leaves the file to the pieces still holding it.
            m_file.reset();
            ++m_next;
        }
        return piece;
    }

private:
    const os::FolderTree& m_tree;
    const std::vector<os::FolderEntry>& m_entries;
    size_t m_next = 0;
    std::shared_ptr<const os::InputFile> m_file;
    uint64_t m_offset = 0;
};

}  // namespace

ZipWriter::ZipWriter(const os::FolderTree& tree, os::OutputFile& out) : m_tree(tree), m_out(out) {}

std::optional<size_t> ZipWriter::Write(const std::vector<os::FolderEntry>& entries,
                                       const std::function<bool()>& isCancelled,
                                       std::vector<std::string>* leftOut) {
    const auto leave = [leftOut](const std::string& relative) {
        if (leftOut != nullptr) {
            leftOut->push_back(relative);
        }
    };
    const auto cancelled = [&isCancelled] { return isCancelled && isCancelled(); };
    // hardware_concurrency may report 0, so at least one worker always runs.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    // With 8 threads, up to 32 pieces are queued, being deflated or waiting to be written, which
    // bounds the memory held.
    const size_t window = 4 * static_cast<size_t>(threads);
    DeflatePool pool(threads);
    PieceSource source(m_tree, entries);
    std::deque<std::shared_ptr<Piece>> inFlight;

    // Write position in the output; it can move back when a failed file is dropped.
    uint64_t offset = 0;
    std::string central;
    size_t recorded = 0;
    size_t packed = 0;
    // The record of the file being written; its CRC and sizes grow with each piece until the last
    // one.
    EntryRecord current;
    bool currentFailed = false;
    for (;;) {
        // The pool's destructor stops the workers; blocks still queued are dropped unread.
        if (cancelled()) {
            return std::nullopt;
        }
        // Tops up the window before waiting, so workers stay busy while the front piece is
        // written.
        while (inFlight.size() < window) {
            std::shared_ptr<Piece> piece = source.Next();
            if (!piece) {
                break;
            }
            if (!piece->done) {
                pool.Submit(piece);
            }
            inFlight.push_back(std::move(piece));
        }
        if (inFlight.empty()) {
            break;
        }
        const std::shared_ptr<Piece> piece = std::move(inFlight.front());
        inFlight.pop_front();
        // Pieces are written strictly in the order they were handed out, whatever order the
        // workers finish them in.
        pool.WaitDone(*piece);
        const os::FolderEntry& entry = entries[piece->entry];
        if (piece->skipped) {
            leave(entry.relativePath);
            continue;
        }
        // A new entry starts here: its local header goes out with a zero CRC and zero sizes, which
        // are patched after its last piece.
        if (entry.isFolder || piece->first) {
            current = MakeRecord(entry);
            current.headerOffset = offset;
            // A header at or past 4 GiB needs version 4.5, because its central record will carry
            // the offset in a zip64 extra field.
            if (offset >= kZip32Limit) {
                current.version = kVersionZip64;
            }
            currentFailed = false;
            const std::string header = LocalHeader(current);
            if (!m_out.WriteAt(offset, header.data(), header.size())) {
                return std::nullopt;
            }
            offset += header.size();
            if (entry.isFolder) {
                AppendCentralRecord(central, current);
                ++recorded;
                continue;
            }
        }
        // Later pieces of a dropped file are still waited on, which keeps the order intact, but
        // they are discarded.
        if (currentFailed) {
            continue;  // the rest of a file that was dropped
        }
        if (piece->failed) {
            os::DebugOutput("[ZipHelper] skipped " + entry.relativePath +
                            ": changed or unreadable while packed");
            leave(entry.relativePath);
            currentFailed = true;
            // Rewinding to the header lets the next entry overwrite the partial data; the final
            // truncate removes any tail left past the end.
            offset = current.headerOffset;  // what follows overwrites the dropped file
            continue;
        }
        if (!m_out.WriteAt(offset, piece->deflated.data(), piece->deflated.size())) {
            return std::nullopt;
        }
        offset += piece->deflated.size();
        // crc32_combine joins the running CRC with the piece's CRC given the piece's length, so
        // the file is never reread. Starting from 0 on the first piece yields that piece's own
        // CRC.
        current.crc = static_cast<uint32_t>(
            crc32_combine(current.crc, piece->crc, static_cast<z_off_t>(piece->length)));
        const uint64_t compressed = uint64_t{current.compressed} + piece->deflated.size();
        const uint64_t size = uint64_t{current.size} + piece->length;
        // Ends the whole archive, since the 32-bit fields cannot hold this size.
        if (compressed >= kZip32Limit) {
            os::DebugOutput("[ZipHelper] an entry grew beyond 4 GiB: " + entry.relativePath);
            return std::nullopt;
        }
        current.compressed = static_cast<uint32_t>(compressed);
        current.size = static_cast<uint32_t>(size);
        if (piece->last) {
            // The sizes and checksum are known only now; the header written first gets them.
            std::string sums;
            Put32(sums, current.crc);
            Put32(sums, current.compressed);
            Put32(sums, current.size);
            // Overwrites only the CRC and the two sizes, at header offset + 14.
            if (!m_out.WriteAt(current.headerOffset + kLocalCrcOffset, sums.data(), sums.size())) {
                return std::nullopt;
            }
            AppendCentralRecord(central, current);
            ++recorded;
            ++packed;
        }
    }

    // The central directory starts at the current offset, right after the last entry.
    const std::string end = EndRecords(recorded, central.size(), offset);
    // Truncating removes whatever lies past the new end, such as old content of the file or the
    // tail of a dropped entry.
    if (!m_out.WriteAt(offset, central.data(), central.size()) ||
        !m_out.WriteAt(offset + central.size(), end.data(), end.size()) ||
        !m_out.Truncate(offset + central.size() + end.size())) {
        return std::nullopt;
    }
    // Folders count toward recorded but not toward packed.
    return packed;
}
