/*
 * Tests LogUploader, which zips a log folder, posts the zip to a storage server and tells the
 * helper process over a pipe when it is done. Two pure helpers are checked first: the progress
 * mapping and the text naming the files left out of the package. The fixture then builds a ready
 * local environment, points the uploader at the log and temporary folders and drives Run against
 * the test HTTP server. These tests check the requests, the zip's contents, the result entry, the
 * progress events and the pipe frames. Further cases cover refusals, redirects, missing input,
 * leftover cleanup, cancel, a busy uploader and the network check.
 */
#include "LogUploader.h"

#include <Poco/Zip/ZipArchive.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>

#include "CSingleton.h"
#include "SkeinConfiguration.h"
#include "SkeinEnv.h"
#include "StringConvert.h"
#include "ToolNamedPipeSender.h"
#include "support/HelperPipe.h"
#include "support/RecordingUi.h"
#include "support/ToolTestBase.h"

namespace {

using namespace std::chrono_literals;

// Path prefix of storage uploads on the test server, used to pick upload requests out of
// everything the server recorded.
constexpr const char* kStoragePrefix = "/k/Corvane/r/";

TEST(LogUploaderProgressTest, TransferFillsThirtyToNinety) {
    const struct {
        int64_t total, done;
        int percent;
    } cases[] = {{0, 0, 30}, {1024, 512, 60}, {1024, 0, 30}, {1024, 1024, 90}, {3, 1, 50}, {3, 2, 70}};
    for (const auto& c : cases) {
        EXPECT_EQ(LogUploader::TransferPercent(c.total, c.done), c.percent) << c.done << " of " << c.total;
    }
}

TEST(LogUploaderDetailTest, NamesTheCountAndTheFirstFewLeftOut) {
    const struct {
        std::vector<std::wstring> leftOut;
        std::string detail;
    } cases[] = {
        {{}, ""},
        {{L"current.log"}, "left out 1: current.log"},
        {{L"a", L"b", L"c", L"d", L"e"}, "left out 5: a, b, c, d, e"},
        {{L"a", L"b", L"c", L"d", L"e", L"f", L"locked/"}, "left out 7: a, b, c, d, e, ..."},
    };
    // At most five names are listed, followed by an ellipsis, while the count still includes every
    // name (7 here); an empty list gives empty text.
    for (const auto& c : cases) {
        EXPECT_EQ(LogUploader::LeftOutDetail(c.leftOut), c.detail);
    }
}

class LogUploaderTest : public ToolTestBase {
protected:
    // Sets up a ready environment on the local server; the cookie's location value jp1 reappears
    // in the upload path.
    LogUploaderTest() {
        environment.service = Skein::Service::Ferrow;
        environment.brand = Skein::Brand::Kestrel;
        environment.server = Skein::Server::Local;
        environment.ready = 1;
        environment.cookie = L"a=1; KESTREL_LOC=jp1; b=2";
        environment.userAgent = "KestrelTest/1.0";
        environment.apiVersion = "7";
        environment.deviceLanguage = "ko";
        Configure();
    }

    // Called again after `environment` changes: SkeinEnv is reinitialised, and the uploader
    // receives the new environment and both folders again.
    void Configure() {
        SkeinEnv::Init(environment);
        uploader.SetEnvironment(environment, 1);
        uploader.SetLogDirectory(LogDir().wstring());
        uploader.SetTempDirectory(TempFolder().wstring());
    }

    // Run takes the user number, the device id and the ticket; the ticket ends the upload path,
    // and the user number reaches the helper message.
    int Run() { return uploader.Run(L"123", L"DEVICE", L"tick"); }

    // Whether the helper got an UploadCompleted frame; a marker frame sent afterwards tells when the
    // pipe has delivered everything sent before it.
    bool HelperToldOfUpload() {
        CSingleton<ToolNamedPipeSender>::Instance()->Send(InvalidStartupInfo);
        EXPECT_EQ(helper.WaitFor(InvalidStartupInfo, 5s).type, InvalidStartupInfo);
        for (const HelperPipe::Frame& frame : helper.Frames()) {
            if (frame.type == UploadCompleted) {
                return true;
            }
        }
        return false;
    }

    Environment environment;
    RecordingUi ui;
    LogUploader uploader{ui};
    HelperPipe helper;
};

TEST_F(LogUploaderTest, UploadsTheZippedLogsAndTellsTheHelper) {
    ASSERT_EQ(Run(), LogUploader::kUploaded);

    const auto uploads = server.RequestsTo(kStoragePrefix);
    ASSERT_EQ(uploads.size(), 1u);
    const testsupport::TestHttpServer::Request& upload = uploads[0];
    EXPECT_EQ(upload.method, "POST");
    // The path holds the cookie's location, an 8-digit group, a 6-digit group and the ticket, and
    // the resource name must repeat both digit groups followed by .zip.
    EXPECT_TRUE(std::regex_match(upload.uri,
                                 std::regex(R"(/k/Corvane/r/KST-jp1_(\d{8})/Ferrow-PC/Ferrow_(\d{6})_tick)"
                                            R"(\?resourceName=\1\2\.zip)")))
        << upload.uri;
    // Each header comes straight from the environment, with the API version sent as x-ocn.
    EXPECT_EQ(upload.Header("Cookie"), "a=1; KESTREL_LOC=jp1; b=2");
    EXPECT_EQ(upload.Header("User-Agent"), "KestrelTest/1.0");
    EXPECT_EQ(upload.Header("x-ocn"), "7");
    EXPECT_EQ(upload.Header("Device-Language"), "ko");

    // The body is the whole zip of the log folder.
    std::istringstream body(upload.body);
    Poco::Zip::ZipArchive archive(body);
    std::set<std::string> names;
    for (auto it = archive.fileInfoBegin(); it != archive.fileInfoEnd(); ++it) {
        if (!it->second.isDirectory()) {
            names.insert(it->first);
        }
    }
    // Only regular files are compared, and each name keeps its subfolder relative to the log
    // folder.
    EXPECT_EQ(names, (std::set<std::string>{"host.log", "sub/older.log"}));

    const LogEntry result = uploader.GetResult();
    // The size is the posted byte count, the URL is the server base plus the upload path, and the
    // file name is the last 18 characters of the path: 14 digits plus .zip.
    EXPECT_EQ(result.size, static_cast<int64_t>(upload.body.size()));
    EXPECT_EQ(WStringToString(result.logUrl), server.BaseUrl() + upload.uri);
    EXPECT_EQ(WStringToString(result.zipFileName), upload.uri.substr(upload.uri.size() - 18));
    EXPECT_GT(result.collectStartTime, 0);
    EXPECT_EQ(result.detail, "");
    // The zip is removed after a successful upload as well.
    EXPECT_EQ(ZipsLeft(), 0u);

    const HelperPipe::Frame told = helper.WaitFor(UploadCompleted, 5s);
    ASSERT_EQ(told.type, UploadCompleted);
    EXPECT_EQ(told.senderId, 2u);
    Json::Value message;
    std::istringstream payload(told.payload);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), payload, &message, nullptr)) << told.payload;
    EXPECT_EQ(message["logUrl"].asString(), WStringToString(result.logUrl));
    EXPECT_EQ(message["userID"].asString(), "123");
    // The helper message must be a single line of JSON.
    EXPECT_EQ(told.payload.find('\n'), std::string::npos);

    const std::vector<std::string> events = ui.Events();
    // Progress starts at 0, reaches 30 once packing ends, climbs through the transfer and closes
    // with 93 and then 95.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), "progress 0 0");
    EXPECT_EQ(events[1], "progress 30 10");
    EXPECT_EQ(events[events.size() - 2], "progress 93 10");
    EXPECT_EQ(events.back(), "progress 95 10");
}

// Links are never packed: the upload's entry says so, so the server knows the package is partial.
TEST_F(LogUploaderTest, FilesLeftOutOfThePackageAreNamedInTheDetail) {
    namespace fs = std::filesystem;
    // Three kinds of link are planted: one to a file inside the folder, one to a file outside it
    // and one that dangles. All three are named, and the upload still succeeds.
    fs::create_symlink(LogDir() / "host.log", LogDir() / "current.log");
    fs::create_symlink("/etc/hostname", LogDir() / "sub" / "outside");
    fs::create_symlink(LogDir() / "missing.log", LogDir() / "gone.log");
    ASSERT_EQ(Run(), LogUploader::kUploaded);
    EXPECT_EQ(uploader.GetResult().detail, "left out 3: current.log, gone.log, sub/outside");
}

TEST_F(LogUploaderTest, StorageRefusalFailsAndRemovesTheZip) {
    // A 500 from storage gives kFailed after a single attempt; progress goes straight to 95
    // without the 93 step of a success, and the helper is not told.
    server.SetReply(kStoragePrefix, JsonReply(500));
    EXPECT_EQ(Run(), LogUploader::kFailed);
    EXPECT_EQ(server.RequestsTo(kStoragePrefix).size(), 1u);
    EXPECT_EQ(ZipsLeft(), 0u);
    EXPECT_FALSE(HelperToldOfUpload());
    EXPECT_FALSE(ui.Has("progress 93 10"));
    EXPECT_EQ(ui.Events().back(), "progress 95 10");
}

TEST_F(LogUploaderTest, NothingToUploadEndsBeforeTheTransfer) {
    const struct {
        const char* what;
        std::wstring cookie;
        std::filesystem::path logDir;
    } cases[] = {
        {"no cookie", L"", LogDir()},
        {"no log folder", L"KESTREL_LOC=jp1;", root.Path() / "missing"},
    };
    // Each case stops before packing or any request: no cookie, or a log folder that does not
    // exist.
    for (const auto& c : cases) {
        environment.cookie = c.cookie;
        Configure();
        uploader.SetLogDirectory(c.logDir.wstring());
        EXPECT_EQ(Run(), LogUploader::kNothingUploaded) << c.what;
        EXPECT_EQ(ZipsLeft(), 0u) << c.what;
    }
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(LogUploaderTest, AnEmptyLogFolderIsNotReportedAsSent) {
    // A folder holding only an empty subfolder has no file to pack, so nothing is sent and the
    // helper hears nothing.
    std::filesystem::remove_all(LogDir());
    std::filesystem::create_directories(LogDir() / "empty");
    EXPECT_EQ(Run(), LogUploader::kNothingUploaded);
    EXPECT_EQ(ZipsLeft(), 0u);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_FALSE(HelperToldOfUpload());
}

TEST_F(LogUploaderTest, StorageAddressMustBeHttpOrHttps) {
    // An unknown server type has no storage address; an address without a scheme would be guessed.
    const std::string hostAndPort = server.BaseUrl().substr(std::string("http://").size());
    // Each address ends the run before any request: empty (paired with an unknown server type), no
    // scheme, or an ftp or file scheme.
    for (const std::string& address :
         std::vector<std::string>{"", hostAndPort, "ftp://" + hostAndPort, "file:///tmp"}) {
        SkeinConfiguration::SetServerBaseUrl(address);
        SkeinConfiguration::SetStorageBaseUrl(address);
        environment.server = address.empty() ? static_cast<Skein::Server>(99) : Skein::Server::Local;
        Configure();
        EXPECT_EQ(Run(), LogUploader::kNothingUploaded) << address;
        EXPECT_EQ(ZipsLeft(), 0u) << address;
    }
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(LogUploaderTest, UploadAnsweredByARedirectHasFailed) {
    // libcurl would resend the POST as a GET to the new address, and that GET's 200 is no upload.
    for (const int status : {301, 302, 303, 307, 308}) {
        // Every redirect status counts as failure: one storage request is made per run, and the
        // Location target is never requested.
        server.SetReply(kStoragePrefix, JsonReply(status, {}, server.BaseUrl() + "/landing"));
        EXPECT_EQ(Run(), LogUploader::kFailed) << status;
        EXPECT_EQ(ZipsLeft(), 0u) << status;
    }
    EXPECT_EQ(server.RequestsTo(kStoragePrefix).size(), 5u);
    EXPECT_TRUE(server.RequestsTo("/landing").empty());
    EXPECT_FALSE(HelperToldOfUpload());
}

TEST_F(LogUploaderTest, PackagesOfAKilledRunAreRemovedAtTheNextStart) {
    namespace fs = std::filesystem;
    fs::create_directories(TempFolder());
    // Only names of 14 digits followed by .zip or .zip.part count as leftovers; a 13-digit name,
    // another suffix or a free-form name stays.
    const std::vector<std::string> leftovers = {"20261213101500.zip", "20261213101501.zip.part"};
    const std::vector<std::string> others = {"notes.zip", "2026121310150.zip", "20261213101500.zip.bak"};
    for (const std::string& name : leftovers) {
        std::ofstream(TempFolder() / name) << "PK";
    }
    for (const std::string& name : others) {
        std::ofstream(TempFolder() / name) << "kept";
    }
    std::ofstream(root.Path() / "elsewhere.zip") << "kept";
    // This link has a leftover's name, and whatever happens to the link, its target outside the
    // folder must survive.
    fs::create_symlink(root.Path() / "elsewhere.zip", TempFolder() / "20261213101502.zip");

    LogUploader::RemoveLeftovers(TempFolder().wstring());
    for (const std::string& name : leftovers) {
        EXPECT_FALSE(fs::exists(TempFolder() / name)) << name;
    }
    for (const std::string& name : others) {
        EXPECT_TRUE(fs::exists(TempFolder() / name)) << name;
    }
    EXPECT_TRUE(fs::exists(root.Path() / "elsewhere.zip"));
    LogUploader::RemoveLeftovers((root.Path() / "missing").wstring());  // no folder: nothing to do
}

TEST_F(LogUploaderTest, CancelDuringTheTransferEndsWithTwo) {
    // The 4-second reply holds the transfer open, so Cancel must end Run within 3 seconds with
    // kCancelled and leave no zip behind.
    server.SetReply(kStoragePrefix, JsonReply(200, 4000ms));
    auto run = std::async(std::launch::async, [this] { return Run(); });
    ASSERT_TRUE(server.WaitForRequests(kStoragePrefix, 1, 10s));
    uploader.Cancel();
    ASSERT_EQ(run.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(run.get(), LogUploader::kCancelled);
    EXPECT_EQ(ZipsLeft(), 0u);
    EXPECT_FALSE(HelperToldOfUpload());
}

// The storage server on this machine is reached without any network: a machine whose only interface
// is loopback (the network check says offline) still uploads to it, and the check is not asked.
TEST_F(LogUploaderTest, AnUploadToThisMachineNeedsNoNetwork) {
    int checks = 0;
    // The counter shows that the check is skipped, not merely overridden, when the storage address
    // is the loopback address.
    uploader.SetNetworkCheck([&checks] {
        ++checks;
        return false;
    });
    server.SetReply(kStoragePrefix, JsonReply(200, 1500ms));
    EXPECT_EQ(Run(), LogUploader::kUploaded);
    EXPECT_EQ(checks, 0);
    EXPECT_TRUE(HelperToldOfUpload());
}

TEST_F(LogUploaderTest, SecondRunWhileBusyReturnsThreeAtOnce) {
    // The 1-second reply keeps the first Run inside its transfer; a second call meanwhile returns
    // kBusy at once and sends nothing, and the first still completes.
    server.SetReply(kStoragePrefix, JsonReply(200, 1000ms));
    auto run = std::async(std::launch::async, [this] { return Run(); });
    ASSERT_TRUE(server.WaitForRequests(kStoragePrefix, 1, 10s));
    EXPECT_EQ(Run(), LogUploader::kBusy);
    EXPECT_EQ(run.get(), LogUploader::kUploaded);
    EXPECT_EQ(server.RequestsTo(kStoragePrefix).size(), 1u);
}

}  // namespace
