// bench_collection: the tool's log package as one timed run. Packs a log folder with the
// utilities' zip writer and uploads the mapped zip in one request, as the collection tool does, then
// prints "zipBytes=<n> status=<http status> packSeconds=<s> uploadSeconds=<s>".
//
//   bench_collection <log folder> <temp folder> <upload url>
#include <Poco/UnicodeConverter.h>

#include <chrono>
#include <iostream>
#include <string>

#include "HTTPConnection.h"
#include "ZipHelper.h"

namespace {

std::wstring Widen(const std::string& text) {
    std::wstring wide;
    Poco::UnicodeConverter::convert(text, wide);
    return wide;
}

int Run(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: bench_collection <log folder> <temp folder> <upload url>\n";
        return 2;
    }
    HTTPClient::HTTPConnection::GlobalInit();
    const auto start = std::chrono::steady_clock::now();
    ZipHelper zip;
    if (!zip.Run(Widen(argv[1]), L"20261213100000", Widen(argv[2])) || !zip.IsValid()) {
        std::cerr << "bench_collection: packing failed\n";
        return 1;
    }
    const char* view = zip.GetMapView();
    if (!view) {
        std::cerr << "bench_collection: cannot map the zip\n";
        return 1;
    }
    const auto packed = std::chrono::steady_clock::now();
    HTTPClient::HTTPConnection connection;
    connection.Connect();
    connection.SetCookie("KESTREL_LOC=jp1; session=bench");
    // The upload's time, not a deployment's deadline, is what is measured.
    HTTPClient::RequestLimits limits;
    limits.deadline = std::chrono::minutes(30);
    connection.SetLimits(limits);
    HTTPClient::Response response;
    const bool sent =
        connection.PerformUploadRequest(argv[3], response, view, static_cast<size_t>(zip.GetSize()));
    const auto uploaded = std::chrono::steady_clock::now();
    const auto seconds = [](auto duration) { return std::chrono::duration<double>(duration).count(); };
    std::cout << "zipBytes=" << zip.GetSize() << " status=" << response.status
              << " packSeconds=" << seconds(packed - start) << " uploadSeconds=" << seconds(uploaded - packed)
              << '\n';
    zip.Delete();
    return sent && response.status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "bench_collection: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "bench_collection: unexpected failure\n";
    }
    return 1;
}
