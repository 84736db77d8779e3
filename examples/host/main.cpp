// The example host: hands the collection controller its provider, initialises it, asks for the
// device and ticket ids, then signs in to the meeting statistics library and reports one feature
// click. Prints what each call gives back; exits with 0 when every call succeeded.
#include <kestrel/ParloStatisticsApi.h>
#include <kestrel/SkeinHelperManager.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ExampleProvider.h"

namespace {

// The ids are plain ASCII.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

bool RunCollection(const std::filesystem::path& workFolder) {
    ExampleProvider provider(workFolder);
    SkeinHelperManager& controller = SkeinHelperManager::GetIns();
    controller.SetSkeinHelperProvider(&provider);
    controller.Init();
    const std::string deviceId = Narrow(controller.GetDeviceID());
    const std::string ticketId = Narrow(controller.GetTicketID(L"1001"));
    std::printf("controller: device id %s\n", deviceId.c_str());
    std::printf("controller: ticket id %s\n", ticketId.c_str());
    // The provider ends with this function; the controller must not call it afterwards.
    controller.SetSkeinHelperProvider(nullptr);
    return !deviceId.empty() && !ticketId.empty();
}

bool RunStatistics(const std::filesystem::path& workFolder) {
    const std::string spool = (workFolder / "spool").string();
    const int initialized =
        Initialize(Parlo_Statistics_Brand_Tz, Parlo_Statistics_Env_Stage, "1.0", "1.0.0.1", "example-client",
                   "1.0", "", spool.c_str(), "kestrel-example-host");
    const int signedIn = UserLogin("KR", "7", "example.invalid", "1001", "Example User");
    const int clicked = FeatureClick("whiteboard", "room-1", "conference-1", Parlo_Statistics_RoomType_1vn);
    std::printf("statistics: Initialize %d, UserLogin %d, FeatureClick %d\n", initialized, signedIn, clicked);
    DestoryParloStatistics();
    return initialized == 1 && signedIn == 1 && clicked == 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <work folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path workFolder = std::filesystem::absolute(argv[1]);
    std::error_code error;
    std::filesystem::create_directories(workFolder / "logs", error);
    std::filesystem::create_directories(workFolder / "config", error);
    const bool collection = RunCollection(workFolder);
    const bool statistics = RunStatistics(workFolder);
    return collection && statistics ? 0 : 1;
}
