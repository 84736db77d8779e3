// The statistics road links libparlo-statistics (and through it libtavrin2) directly; both are
// installed beside KESTREL and found through its $ORIGIN run path.
//
//   KESTREL statistics [--spool FOLDER] [--collector URL] [--app ID] [--user NAME]
//
// Initialises the library as the host client would, signs in, sends one event of each kind and
// destroys the statistics object, which flushes every event to the spool file
// FOLDER/events.jsonl (default: ./statistics-spool) and, with --collector, posts what it can there
// within its flush time-out; what is left stays in the spool for the next run to post.

#include "StatisticsRoad.h"

#include <iostream>
#include <map>
#include <string>

#include "ParloStatisticsApi.h"

namespace {

struct RoadOptions {
    std::string spool = "statistics-spool";
    std::string collector;
    std::string app = "kestrel-meetings";
    std::string user = "Demo User";
};

bool ParseOptions(const std::vector<std::string>& args, RoadOptions& options) {
    const std::map<std::string, std::string*> keys = {{"--spool", &options.spool},
                                                      {"--collector", &options.collector},
                                                      {"--app", &options.app},
                                                      {"--user", &options.user}};
    for (std::size_t k = 0; k < args.size(); ++k) {
        const auto found = keys.find(args[k]);
        if (found == keys.end() || k + 1 >= args.size()) return false;
        *found->second = args[++k];
    }
    return true;
}

int Report(const char* call, int result) {
    std::cout << "statistics: " << call << " -> " << result << "\n";
    return result;
}

}  // namespace

int RunStatisticsRoad(const std::vector<std::string>& args) {
    RoadOptions options;
    if (!ParseOptions(args, options)) {
        std::cerr
            << "usage: KESTREL statistics [--spool FOLDER] [--collector URL] [--app ID] [--user NAME]\n";
        return 2;
    }
    int carried = 0;
    carried += Report("Initialize",
                      Initialize(Parlo_Statistics_Brand_Tz, Parlo_Statistics_Env_Stage, "5.2.0", "5.2.0.1234",
                                 "kestrel-demo-client", "sdk-2.1.0", options.collector.c_str(),
                                 options.spool.c_str(), options.app.c_str()));
    carried += Report("UserLogin",
                      UserLogin("eu-west-1", "domain-17", "example.com", "user-1001", options.user.c_str()));
    carried += Report("FeatureClick",
                      FeatureClick("screen-share", "room-42", "conf-9001", Parlo_Statistics_RoomType_1vn));
    carried +=
        Report("ConferenceStart", ConferenceStart("room-42", "conf-9001", Parlo_Statistics_RoomType_1vn));
    carried += Report("VoipDeviceOpen", VoipDeviceOpen("USB Headset", "microphone", "room-42", "conf-9001",
                                                       Parlo_Statistics_RoomType_1vn));
    carried += Report("ShareDocChange",
                      ShareDocChange("pdf", "room-42", "conf-9001", Parlo_Statistics_RoomType_1vn));
    DestoryParloStatistics();
    std::cout << "statistics: " << carried << " of 6 calls carried out; spool " << options.spool
              << "/events.jsonl\n";
    return carried == 6 ? 0 : 1;
}
