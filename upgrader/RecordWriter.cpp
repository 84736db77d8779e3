#include "RecordWriter.h"

#include "os/LocalSocket.h"

namespace {

// The host never writes to these pipes, so a read that finds the end of the stream means it left.
bool PeerHasClosed(os::LocalSocket& socket) {
    char probe = 0;
    return socket.ReadSome(&probe, 1, 0) == 0;
}

}  // namespace

RecordWriteResult WriteRecord(os::LocalSocket& socket, const void* data, size_t size, int timeoutMs) {
    if (!socket.IsValid()) return RecordWriteResult::Failed;
    const auto* bytes = static_cast<const char*>(data);
    size_t written = 0;
    while (written < size) {
        const long count = socket.WriteSome(bytes + written, size - written, timeoutMs);
        if (count <= 0) {
            if (PeerHasClosed(socket)) return RecordWriteResult::PeerClosed;
            return written == 0 ? RecordWriteResult::TimedOut : RecordWriteResult::Partial;
        }
        written += static_cast<size_t>(count);
    }
    return RecordWriteResult::Written;
}
