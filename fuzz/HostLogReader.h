#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "os/LocalSocket.h"

// The host's end of the upgrader's log pipe: connects as the host does and reads every record, so the
// log lines the parsers write (with the text they were given) go through the real pipe.
class HostLogReader {
public:
    HostLogReader() {
        const std::string run = fuzz::Scratch() / "run";
        std::filesystem::create_directories(run);
        std::filesystem::permissions(run, std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        m_thread = std::jthread([](std::stop_token stop) {
            os::LocalSocket pipe;
            while (!stop.stop_requested() && !pipe.IsValid()) {
                pipe = os::LocalSocket::Connect(L"\\\\.\\pipe\\VelmoUpgraderLogPipe_unknown", 100);
            }
            char buffer[4096];
            while (!stop.stop_requested() && pipe.ReadSome(buffer, sizeof buffer, 100) != 0) {
            }
        });
    }

private:
    std::jthread m_thread;
};
