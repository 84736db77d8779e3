/*
 * Opens a file, takes its size with fstat, and maps it read-only with a private mapping, recording
 * which step failed together with errno. The descriptor lives only inside Open, and the mapping
 * stays usable after it is gone, until Unmap. A move hands over the pointer, the size and the
 * failure, and leaves the source in the not-opened kOpen state.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "os/MappedFile.h"
#include "os/UniqueFd.h"

namespace os {

MappedFile MappedFile::Open(const std::string& path) {
    MappedFile file;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A failed open leaves m_failure at its default, kOpen.
    if (!fd.IsValid()) {
        file.m_error = errno;
        return file;
    }
    struct stat status {};
    if (::fstat(fd.Get(), &status) != 0) {
        file.m_failure = Failure::kSize;
        file.m_error = errno;
        return file;
    }
    file.m_size = static_cast<uint64_t>(status.st_size);
    // An empty file is not mapped, because a zero-length mmap fails. The result is valid, with a
    // null pointer and empty Bytes().
    if (file.m_size != 0) {
        void* data = ::mmap(nullptr, file.m_size, PROT_READ, MAP_PRIVATE, fd.Get(), 0);
        if (data == MAP_FAILED) {
            file.m_failure = Failure::kMap;
            file.m_error = errno;
            // The size is reset so that Bytes() stays empty after a failed map.
            file.m_size = 0;
            return file;
        }
        file.m_data = static_cast<const unsigned char*>(data);
    }
    file.m_failure = Failure::kNone;
    return file;
}

MappedFile::~MappedFile() { Unmap(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_failure(std::exchange(other.m_failure, Failure::kOpen)),
      m_error(other.m_error) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        Unmap();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_failure = std::exchange(other.m_failure, Failure::kOpen);
        m_error = other.m_error;
    }
    return *this;
}

void MappedFile::Unmap() {
    // munmap needs the mapped length, which is why m_size is cleared only after this call.
    if (m_data != nullptr) ::munmap(const_cast<unsigned char*>(m_data), m_size);
    m_data = nullptr;
    m_size = 0;
}

}  // namespace os
