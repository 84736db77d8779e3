#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace os {

// A whole regular file mapped read-only: its bytes as they were when it was opened, read without a copy.
// The file is opened once, so every reader of the mapping sees the one file even if the name is moved
// on meanwhile. Move-only; the bytes may be read from any thread while the object lives.
class MappedFile {
public:
    // Which step failed, with errno in Error(): opening the path, reading its size, or mapping it.
    enum class Failure { kNone, kOpen, kSize, kMap };

    static MappedFile Open(const std::string& path);

    MappedFile() = default;
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool IsValid() const { return m_failure == Failure::kNone; }
    Failure GetFailure() const { return m_failure; }
    int Error() const { return m_error; }
    uint64_t Size() const { return m_size; }
    // Empty for an empty file and for one that failed to open.
    std::span<const unsigned char> Bytes() const { return {m_data, static_cast<size_t>(m_size)}; }

private:
    void Unmap();

    const unsigned char* m_data = nullptr;
    uint64_t m_size = 0;
    Failure m_failure = Failure::kOpen;
    int m_error = 0;
};

}  // namespace os
