// kestrel-devserver: the local reference server for the demo, the end-to-end tests and the
// benchmarks. Listens on 127.0.0.1 until SIGINT or SIGTERM.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "DevServer.h"

namespace {

// Written only by the signal handler and polled by Run; volatile sig_atomic_t is the type a
// handler may write.
volatile std::sig_atomic_t g_stopRequested = 0;

void OnStopSignal(int) { g_stopRequested = 1; }

void PrintUsage() {
    std::cerr << "usage: kestrel-devserver [--port N] [--dir DATA_DIR] [--port-file FILE]\n"
                 "                         [--command-path P] [--storage-prefix P] [--feedback-path P]\n"
                 "                         [--update-prefix P] [--package-prefix P]\n"
                 "                         [--sign-descriptions EXPIRES_IN_SECONDS]\n";
}

// Written whole under a temporary name and renamed, so a reader never sees a half-written port.
bool WritePortFile(const std::filesystem::path& file, std::uint16_t port) {
    // The temporary sits beside the target, named with ".tmp" appended.
    const auto temporary = file.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << port << '\n';
        // A failed write returns before the rename and leaves the target as it was.
        if (!out) return false;
    }
    std::error_code ec;
    std::filesystem::rename(temporary, file, ec);
    return !ec;
}

int Run(int argc, char** argv) {
    int port = 0;
    std::filesystem::path dataDir;
    std::filesystem::path portFile;
    DevRoutes routes;
    std::optional<long long> signatureLifetime;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Every option takes a value, so an option in last place is a usage error, like "--port"
        // with nothing after it.
        if (i + 1 >= argc) {
            PrintUsage();
            return 2;
        }
        const std::string value = argv[++i];
        if (option == "--port") {
            try {
                // stoi takes a leading number and ignores trailing text, so "80x" gives 80; text
                // with no number throws and becomes -1, which the range check below refuses.
                port = std::stoi(value);
            } catch (const std::exception&) {
                port = -1;
            }
            if (port < 0 || port > 65535) {
                std::cerr << "kestrel-devserver: bad port " << value << '\n';
                return 2;
            }
        } else if (option == "--dir") {
            dataDir = value;
        } else if (option == "--port-file") {
            portFile = value;
        } else if (option == "--command-path") {
            routes.commandPath = value;
        } else if (option == "--storage-prefix") {
            routes.storagePrefix = value;
        } else if (option == "--feedback-path") {
            routes.feedbackPath = value;
        } else if (option == "--update-prefix") {
            routes.updatePrefix = value;
        } else if (option == "--package-prefix") {
            routes.packagePrefix = value;
        } else if (option == "--sign-descriptions") {
            try {
                // The lifetime gets no range check here and is handed to the signer as given.
                signatureLifetime = std::stoll(value);
            } catch (const std::exception&) {
                std::cerr << "kestrel-devserver: bad signature lifetime " << value << '\n';
                return 2;
            }
        } else {
            PrintUsage();
            return 2;
        }
    }

    // Handlers are installed before the server starts, so a signal during startup is kept and ends
    // the wait loop at its first check.
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    DevServer server(dataDir, routes);
    if (signatureLifetime) {
        // With no --dir the key file name stands alone and is looked up relative to the working
        // directory.
        auto signer = DevDescriptionSigner::FromKeyFile(dataDir / DevDescriptionSigner::kKeyFileName,
                                                        *signatureLifetime);
        if (!signer) {
            std::cerr << "kestrel-devserver: no Ed25519 private key in "
                      << (dataDir / DevDescriptionSigner::kKeyFileName) << '\n';
            return 2;
        }
        server.State().UpdateDescriptions().SetSigner(std::move(signer));
    }
    // The cast is exact because port was checked to lie between 0 and 65535.
    if (!server.Start(static_cast<std::uint16_t>(port))) {
        std::cerr << "kestrel-devserver: cannot listen on 127.0.0.1:" << port << '\n';
        return 1;
    }
    std::cout << "devserver: listening on " << server.BaseUrl() << std::endl;
    // The file is written only once the server listens, and it holds the real port even when 0 was
    // asked for, so a script waiting on it can connect at once.
    if (!portFile.empty() && !WritePortFile(portFile, server.Port())) {
        std::cerr << "kestrel-devserver: cannot write " << portFile << '\n';
        return 1;
    }
    while (!g_stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Stop joins the connection threads, so "stopped" is printed only after every request has
    // ended.
    server.Stop();
    std::cout << "devserver: stopped" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Any exception escaping Run is reported and turns into exit status 1.
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "kestrel-devserver: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "kestrel-devserver: unexpected failure\n";
    }
    return 1;
}
