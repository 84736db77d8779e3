#include "HTTPConnection.h"

#include <Poco/DeflatingStream.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "Encrypt.h"
#include "SkeinConfiguration.h"
#include "StringConvert.h"
#include "ZipHelper.h"
#include "support/TlsTestServer.h"
#include "testing/TempFolder.h"
#include "testing/TestHttpServer.h"

namespace fs = std::filesystem;
using HTTPClient::HTTPConnection;
using HTTPClient::Response;
using testsupport::TestHttpServer;
using Reply = TestHttpServer::Reply;

namespace {

class HTTPConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(HTTPConnection::GlobalInit()); }
    void TearDown() override { HTTPConnection::SetProxyServer("", 0, "", ""); }

    testsupport::TempFolder m_dir;
};

TEST_F(HTTPConnectionTest, ServerSeesHeadersCookieAndBody) {
    TestHttpServer server([](const TestHttpServer::Request&) {
        Reply reply;
        reply.body = R"({"code": 0})";
        reply.headers = {{"X-Trace", "abc"}};
        return reply;
    });
    HTTPConnection connection(server.BaseUrl() + "/");
    ASSERT_TRUE(connection.Connect());
    connection.SetCookie("SESSION=s3cr3t; KESTREL_LOC=jp1;");
    connection.AppendHeader("User-Agent", "Kestrel/1.0");
    connection.AppendHeader("x-ocn", "3");
    connection.AppendHeader("Content-Type", "application/json;charset=UTF-8");

    const Response posted = connection.POST("/skein/v1/feedback", R"({"clientAction":11})");
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(posted.body, R"({"code": 0})");
    EXPECT_EQ(posted.headers.at("x-trace"), "abc");

    const Response got = connection.GET("skein/v1/command?ticketId=abc");
    EXPECT_EQ(got.status, 200);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].uri, "/skein/v1/feedback");
    EXPECT_EQ(requests[0].body, R"({"clientAction":11})");
    EXPECT_EQ(requests[0].Header("Cookie"), "SESSION=s3cr3t; KESTREL_LOC=jp1;");
    EXPECT_EQ(requests[0].Header("User-Agent"), "Kestrel/1.0");
    EXPECT_EQ(requests[0].Header("x-ocn"), "3");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json;charset=UTF-8");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].uri, "/skein/v1/command?ticketId=abc");
    EXPECT_EQ(requests[1].Header("Cookie"), "SESSION=s3cr3t; KESTREL_LOC=jp1;");
}

TEST_F(HTTPConnectionTest, FailuresComeBackAsStatusCodes) {
    TestHttpServer server([](const TestHttpServer::Request& request) {
        Reply reply;
        if (request.uri == "/missing") {
            reply.status = 404;
        } else if (request.uri == "/to-file") {
            reply.status = 302;
            reply.headers = {{"Location", "file:///etc/passwd"}};
        }
        return reply;
    });
    HTTPConnection connection;
    ASSERT_TRUE(connection.Connect());
    EXPECT_EQ(connection.GET(server.BaseUrl() + "/missing").status, 404);

    // Redirects lead only to http and https.
    const Response redirected = connection.GET(server.BaseUrl() + "/to-file");
    EXPECT_EQ(redirected.status, 1);  // unsupported protocol
    EXPECT_EQ(redirected.body.find("root:"), std::string::npos);

    // Nobody listens on a port that was just released.
    uint16_t freePort = 0;
    {
        TestHttpServer gone;
        freePort = gone.Port();
    }
    EXPECT_EQ(connection.GET("http://127.0.0.1:" + std::to_string(freePort) + "/").status, 7);

    HTTPConnection unconnected;
    EXPECT_EQ(unconnected.GET(server.BaseUrl()).status, 0);
}

TEST_F(HTTPConnectionTest, UploadReadsTheCallersBytesInPlace) {
    // The body is changed while the transfer runs; only a body read in place reaches the server
    // with the change, a copied one would arrive as it was before.
    TestHttpServer server;
    std::string body(32 * 1024 * 1024, 'a');
    bool changed = false;
    HTTPConnection connection(server.BaseUrl());
    ASSERT_TRUE(connection.Connect());
    connection.SetFileProgressCallback([&](int64_t total, int64_t done) {
        if (!changed && done > 0 && done < total / 2) {
            body.replace(body.size() - 4, 4, "TAIL");
            changed = true;
        }
        return 0;
    });
    Response response;
    ASSERT_TRUE(connection.PerformUploadRequest("k/Corvane/r/x?resourceName=1.zip", response, body.data(),
                                                body.size()));
    EXPECT_EQ(response.status, 200);
    ASSERT_TRUE(changed);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].uri, "/k/Corvane/r/x?resourceName=1.zip");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/octet-stream");
    ASSERT_EQ(requests[0].body.size(), body.size());
    EXPECT_EQ(requests[0].body.substr(body.size() - 4), "TAIL");
}

TEST_F(HTTPConnectionTest, LargeZipUploadsFromItsMap) {
    std::mt19937 random(7);
    std::string noise(12 * 1024 * 1024, '\0');
    for (char& c : noise) {
        c = static_cast<char>(random());
    }
    skeintest::WriteFile((m_dir / "logs/big.bin").string(), noise);
    ZipHelper zip;
    ASSERT_TRUE(zip.Run(StringToWString((m_dir / "logs").string()), L"big",
                        StringToWString((m_dir / "temp").string())));
    ASSERT_GT(zip.GetSize(), static_cast<int64_t>(noise.size()));

    TestHttpServer server;
    HTTPConnection connection(server.BaseUrl());
    ASSERT_TRUE(connection.Connect());
    Response response;
    ASSERT_TRUE(connection.PerformUploadRequest("upload", response, zip.GetMapView(),
                                                static_cast<size_t>(zip.GetSize())));
    EXPECT_EQ(response.status, 200);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(Encrypt::ToSHA1(server.Requests()[0].body),
              Encrypt::ToSHA1(skeintest::ReadFile((m_dir / "temp/big.zip").string())));
}

TEST_F(HTTPConnectionTest, ProgressCallbackAbortGivesStatus42) {
    TestHttpServer server;
    const std::string body(4 * 1024 * 1024, 'z');
    HTTPConnection connection(server.BaseUrl());
    ASSERT_TRUE(connection.Connect());
    std::atomic<int> calls{0};
    connection.SetFileProgressCallback([&](int64_t, int64_t) { return ++calls >= 2 ? 1 : 0; });
    Response response;
    EXPECT_FALSE(connection.PerformUploadRequest("upload", response, body.data(), body.size()));
    EXPECT_EQ(response.status, 42);
    EXPECT_EQ(connection.GET("download").status, 42);  // downloads report progress too
}

TEST_F(HTTPConnectionTest, DownloadLandsOnlyWhenComplete) {
    TestHttpServer server([](const TestHttpServer::Request& request) {
        Reply reply;
        reply.body = request.uri == "/package.zip" ? std::string(300000, 'p') : "not found";
        reply.status = request.uri == "/package.zip" ? 200 : 404;
        return reply;
    });
    const std::string target = (m_dir / "skeinInstallPackage.zip").string();
    skeintest::WriteFile(target, "previous");
    HTTPConnection connection;
    ASSERT_TRUE(connection.Connect());

    Response response;
    EXPECT_FALSE(connection.PerformDownloadRequest(server.BaseUrl() + "/gone.zip", target, &response));
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(skeintest::ReadFile(target), "previous");
    EXPECT_FALSE(fs::exists(target + ".part"));

    connection.SetFileProgressCallback([](int64_t, int64_t done) { return done > 100000 ? 1 : 0; });
    EXPECT_FALSE(connection.PerformDownloadRequest(server.BaseUrl() + "/package.zip", target, &response));
    EXPECT_EQ(response.status, 42);
    EXPECT_EQ(skeintest::ReadFile(target), "previous");
    EXPECT_FALSE(fs::exists(target + ".part"));

    connection.SetFileProgressCallback(nullptr);
    EXPECT_TRUE(connection.PerformDownloadRequest(server.BaseUrl() + "/package.zip", target));
    EXPECT_EQ(skeintest::ReadFile(target), std::string(300000, 'p'));
    EXPECT_FALSE(fs::exists(target + ".part"));

    EXPECT_FALSE(connection.PerformDownloadRequest(server.BaseUrl() + "/package.zip",
                                                   (m_dir / "no/such/folder/file.zip").string()));
}

TEST_F(HTTPConnectionTest, ProxySettingsReachTheTransfer) {
    TestHttpServer proxy;
    ASSERT_TRUE(HTTPConnection::SetProxyServer("127.0.0.1:" + std::to_string(proxy.Port()), 0, "proxyuser",
                                               "proxypass"));
    EXPECT_FALSE(HTTPConnection::SetProxyServer("127.0.0.1:1", 3, "", ""));  // no such proxy type

    HTTPConnection connection("http://skein.invalid");
    ASSERT_TRUE(connection.Connect());
    EXPECT_EQ(connection.GET("skein/v1/command").status, 200);
    const auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].uri, "http://skein.invalid/skein/v1/command");
    EXPECT_EQ(requests[0].Header("Proxy-Authorization"), "Basic cHJveHl1c2VyOnByb3h5cGFzcw==");

    // Removing the proxy takes effect for the next transfer.
    ASSERT_TRUE(HTTPConnection::SetProxyServer("", 0, "", ""));
    TestHttpServer direct;
    EXPECT_EQ(connection.GET(direct.BaseUrl() + "/x").status, 200);
    EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST_F(HTTPConnectionTest, TlsPeersAndNamesAreVerifiedAgainstTheConfiguredAuthorities) {
    const std::string data = std::string(getenv("KESTREL_TEST_DATA")) + "/";
    skeintest::TlsTestServer server(data + "tls-cert.pem", data + "tls-key.pem");
    ASSERT_NE(server.Port(), 0);
    const std::string byAddress = "https://127.0.0.1:" + std::to_string(server.Port()) + "/";
    const std::string byName = "https://localhost:" + std::to_string(server.Port()) + "/";
    HTTPConnection connection;
    ASSERT_TRUE(connection.Connect());

    const struct {
        std::string caFile;
        std::string url;
        int status;
    } cases[] = {
        {"", byAddress, 60},                      // self-signed: unknown to the system store
        {data + "other-ca.pem", byAddress, 60},   // a different authority
        {data + "tls-cert.pem", byName, 60},      // trusted, but issued for another name
        {data + "tls-cert.pem", byAddress, 200},  // trusted and the right name
    };
    for (const auto& c : cases) {
        SkeinConfiguration::SetCaFile(c.caFile);
        EXPECT_EQ(connection.GET(c.url).status, c.status) << c.caFile << " " << c.url;
    }
    SkeinConfiguration::SetCaFile("");
}

// The session cookie belongs to the host it was set for; redirects must not carry it elsewhere, and a
// request with a body must never turn into a GET that "succeeds".
TEST_F(HTTPConnectionTest, RedirectsKeepTheCookieAtHomeAndNeverSwallowABody) {
    TestHttpServer elsewhere;  // reached by another host name
    const std::string elsewhereUrl = "http://localhost:" + std::to_string(elsewhere.Port());
    TestHttpServer home([&](const TestHttpServer::Request& request) {
        Reply reply;
        const auto redirect = [&](int status, const std::string& location) {
            reply.status = status;
            reply.body = "see elsewhere";
            reply.headers = {{"Location", location}};
        };
        if (request.uri == "/same") {
            redirect(302, "/final");
        } else if (request.uri == "/cross") {
            redirect(302, elsewhereUrl + "/landing");
        } else if (request.uri == "/upload-302") {
            redirect(302, "/final");
        } else if (request.uri == "/upload-307") {
            redirect(307, "/final");
        } else if (request.uri == "/upload-cross") {
            redirect(308, elsewhereUrl + "/landing");
        } else if (request.uri == "/loop") {
            redirect(302, "/loop");
        } else {
            reply.body = "final page";
        }
        return reply;
    });
    const std::string cookie = "SESSION=s3cr3t";
    HTTPConnection connection(home.BaseUrl());
    ASSERT_TRUE(connection.Connect());
    connection.SetCookie(cookie);
    // Who is asking, in which language: as private as the cookie.
    const std::pair<std::string, std::string> identity[] = {{"User-Agent", "Kestrel/1.0 (user 20001)"},
                                                            {"x-ocn", "3"},
                                                            {"Device-Language", "ja-JP"},
                                                            {"Accept-Language", "ja"},
                                                            {"X-TRANSLATE-LANG", "en"}};
    for (const auto& [name, value] : identity) {
        connection.AppendHeader(name, value);
    }

    const struct {
        const char* path;
        bool upload;
        int status;
        size_t homeRequests;       // how many requests reached `home`, the first one included
        size_t elsewhereRequests;  // how many reached the other host
    } cases[] = {
        {"/same", false, 200, 2, 0},         // followed, the cookie stays with its host
        {"/cross", false, 200, 1, 1},        // followed, without the cookie
        {"/upload-302", true, 302, 1, 0},    // an upload is never resent as a GET
        {"/upload-307", true, 307, 1, 0},    // nor resent with its body
        {"/upload-cross", true, 308, 1, 0},  // nor sent to another host
        {"/loop", false, 47, 11, 0},         // at most 10 redirects
    };
    const std::string zip(300000, 'z');
    size_t homeSeen = 0;
    size_t elsewhereSeen = 0;
    for (const auto& c : cases) {
        Response response;
        if (c.upload) {
            EXPECT_TRUE(connection.PerformUploadRequest(c.path, response, zip.data(), zip.size())) << c.path;
        } else {
            response = connection.GET(c.path);
        }
        EXPECT_EQ(response.status, c.status) << c.path;
        const auto homeRequests = home.Requests();
        const auto elsewhereRequests = elsewhere.Requests();
        ASSERT_EQ(homeRequests.size() - homeSeen, c.homeRequests) << c.path;
        ASSERT_EQ(elsewhereRequests.size() - elsewhereSeen, c.elsewhereRequests) << c.path;
        for (size_t i = homeSeen; i < homeRequests.size(); ++i) {
            EXPECT_EQ(homeRequests[i].Header("Cookie"), cookie) << c.path << " " << homeRequests[i].uri;
            EXPECT_EQ(homeRequests[i].method, c.upload ? "POST" : "GET") << c.path;
            for (const auto& [name, value] : identity) {
                EXPECT_EQ(homeRequests[i].Header(name), value) << c.path << " " << name;
            }
        }
        for (size_t i = elsewhereSeen; i < elsewhereRequests.size(); ++i) {
            EXPECT_EQ(elsewhereRequests[i].Header("Cookie"), "") << c.path << " leaked the cookie";
            for (const auto& [name, value] : identity) {
                EXPECT_EQ(elsewhereRequests[i].Header(name), "") << c.path << " leaked " << name;
            }
        }
        homeSeen = homeRequests.size();
        elsewhereSeen = elsewhereRequests.size();
        if (c.status == 200) {
            EXPECT_EQ(response.body, c.elsewhereRequests ? "ok" : "final page") << c.path;
        }
    }

    // A download keeps only the final page, not the redirect's.
    const std::string target = (m_dir / "page.txt").string();
    ASSERT_TRUE(connection.PerformDownloadRequest("/same", target));
    EXPECT_EQ(skeintest::ReadFile(target), "final page");
}

// A small compressed answer may expand a thousandfold: the limit holds for what is written, in memory
// or on disk, and a download over it leaves no file.
TEST_F(HTTPConnectionTest, AnswersAreBoundedAsWrittenNotAsSent) {
    constexpr int64_t kExpanded = int64_t{8} << 20;
    std::ostringstream packed;
    {
        Poco::DeflatingOutputStream gzip(packed, Poco::DeflatingStreamBuf::STREAM_GZIP, 9);
        const std::string zeros(1 << 20, '\0');
        for (int64_t i = 0; i < kExpanded / static_cast<int64_t>(zeros.size()); ++i) gzip << zeros;
        gzip.close();
    }
    const std::string bomb = packed.str();
    ASSERT_LT(bomb.size(), 64u * 1024);
    TestHttpServer server([&](const TestHttpServer::Request&) {
        Reply reply;
        reply.body = bomb;
        reply.headers = {{"Content-Encoding", "gzip"}};
        return reply;
    });
    const struct {
        const char* name;
        bool download;
        int64_t limit;  // 0: the default
        int status;
    } cases[] = {
        {"answer over the default 1 MiB", false, 0, 63},
        {"answer within its limit", false, 16 << 20, 200},
        {"download over its limit", true, 2 << 20, 63},
        {"download within its limit", true, 16 << 20, 200},
    };
    for (const auto& c : cases) {
        HTTPConnection connection(server.BaseUrl());
        ASSERT_TRUE(connection.Connect());
        if (c.limit != 0) {
            HTTPClient::RequestLimits limits;
            limits.maxBodyBytes = c.limit;
            connection.SetLimits(limits);
        }
        const std::string target = (m_dir / "download").string();
        Response response;
        if (c.download) {
            EXPECT_EQ(connection.PerformDownloadRequest("/bomb", target, &response), c.status == 200)
                << c.name;
            EXPECT_EQ(fs::exists(target + ".part"), false) << c.name;
            EXPECT_EQ(fs::exists(target), c.status == 200) << c.name;
            if (c.status == 200) {
                EXPECT_EQ(static_cast<int64_t>(fs::file_size(target)), kExpanded) << c.name;
            }
            fs::remove(target);
        } else {
            response = connection.GET("/bomb");
            EXPECT_LE(static_cast<int64_t>(response.body.size()),
                      c.status == 200 ? kExpanded : int64_t{1} << 20)
                << c.name;
            if (c.status == 200) {
                EXPECT_EQ(static_cast<int64_t>(response.body.size()), kExpanded) << c.name;
            }
        }
        EXPECT_EQ(response.status, c.status) << c.name;
    }
}

// A server that answers late (or never) holds no request past its deadline, and a set cancel flag
// ends the request in flight and refuses the next ones before they reach the server.
TEST_F(HTTPConnectionTest, EveryRequestEndsByItsDeadlineOrItsCancelFlag) {
    std::atomic<int> arrivals{0};
    std::atomic<int> answering{0};
    std::atomic<bool> release{false};
    TestHttpServer server([&](const TestHttpServer::Request&) {
        ++arrivals;
        ++answering;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!release && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        --answering;
        return Reply();
    });
    // The server's threads outlive the abandoned requests: they must be done before the test ends.
    struct Release {
        std::atomic<bool>& release;
        std::atomic<int>& answering;
        ~Release() {
            release = true;
            while (answering > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    } releaseAtEnd{release, answering};
    const auto timed = [](const std::function<int()>& request) {
        const auto start = std::chrono::steady_clock::now();
        const int status = request();
        return std::make_pair(status, std::chrono::steady_clock::now() - start);
    };
    HTTPClient::RequestLimits shortLimits;
    shortLimits.deadline = std::chrono::milliseconds(300);
    const std::string body(256 * 1024, 'u');
    {
        HTTPConnection connection(server.BaseUrl());
        ASSERT_TRUE(connection.Connect());
        connection.SetLimits(shortLimits);
        const auto [status, took] = timed([&] { return connection.GET("/late").status; });
        EXPECT_EQ(status, 28);
        EXPECT_LT(took, std::chrono::milliseconds(2500));
        // A floor rate far above what the upload moves adds next to nothing to the deadline.
        HTTPClient::RequestLimits floorLimits = shortLimits;
        floorLimits.floorBytesPerSecond = int64_t{1} << 30;
        connection.SetLimits(floorLimits);
        const auto [uploadStatus, uploadTook] = timed([&] {
            Response response;
            connection.PerformUploadRequest("/late", response, body.data(), body.size());
            return response.status;
        });
        EXPECT_EQ(uploadStatus, 28);
        EXPECT_LT(uploadTook, std::chrono::milliseconds(2500));
    }
    {
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        HTTPConnection connection(server.BaseUrl());
        ASSERT_TRUE(connection.Connect());
        connection.SetCancelFlag(cancel);
        std::thread canceller([cancel] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancel->store(true);
        });
        const auto [status, took] = timed([&] { return connection.GET("/late").status; });
        canceller.join();
        EXPECT_EQ(status, 42);
        EXPECT_LT(took, std::chrono::milliseconds(2500));
        const int arrived = arrivals;
        EXPECT_EQ(connection.GET("/late").status, 42);
        EXPECT_EQ(connection.PerformDownloadRequest("/late", (m_dir / "late").string()), false);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(arrivals, arrived);
    }
}

TEST_F(HTTPConnectionTest, OnlyHttpAndHttpsAddressesAreUsed) {
    TestHttpServer server;
    const std::string hostAndPort = "127.0.0.1:" + std::to_string(server.Port());
    const struct {
        const char* base;
        std::string url;
    } cases[] = {
        {"", hostAndPort + "/x"},            // no scheme: not guessed
        {"", ""},                            // no address at all
        {"", "ftp://" + hostAndPort + "/"},  // another scheme
        {"127.0.0.1", "x"},                  // a base without a scheme
    };
    for (const auto& c : cases) {
        HTTPConnection connection(c.base);
        ASSERT_TRUE(connection.Connect());
        EXPECT_EQ(connection.GET(c.url).status, 1) << c.base << " " << c.url;
    }
    EXPECT_TRUE(server.Requests().empty());
}

// A host record or cookie with a line break must not add headers (or a second request) of its own.
TEST_F(HTTPConnectionTest, HeadersAndCookiesThatWouldInjectAreRefusedWhole) {
    TestHttpServer server;
    const struct {
        const char* cookie;
        const char* name;
        const char* value;
    } cases[] = {
        {"SESSION=s3cr3t\r\nX-Admin: 1", "x-ocn", "3"},
        {"SESSION=s3cr3t", "x-ocn", "3\r\nX-Admin: 1"},
        {"SESSION=s3cr3t", "x-ocn", "3\nGET /other HTTP/1.1"},
        {"SESSION=s3cr3t", "X-A\r\nX-Admin", "1"},
        {"SESSION=s3cr3t", "", "1"},
    };
    for (const auto& c : cases) {
        HTTPConnection connection(server.BaseUrl());
        ASSERT_TRUE(connection.Connect());
        connection.SetCookie(c.cookie);
        connection.AppendHeader("User-Agent", "Kestrel/1.0");
        connection.AppendHeader(c.name, c.value);
        EXPECT_EQ(connection.GET("x").status, 43) << c.cookie << " " << c.name << " " << c.value;
        EXPECT_EQ(connection.POST("x", "{}").status, 43);
    }
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HTTPConnectionTest, RedirectFromHttpsToHttpIsRefused) {
    TestHttpServer plain;
    const std::string data = std::string(getenv("KESTREL_TEST_DATA")) + "/";
    skeintest::WriteFile((m_dir / "pages/down").string(),
                         "HTTP/1.0 302 Found\r\nLocation: " + plain.BaseUrl() + "/exposed\r\n\r\n");
    skeintest::TlsTestServer secure(data + "tls-cert.pem", data + "tls-key.pem", (m_dir / "pages").string());
    ASSERT_NE(secure.Port(), 0);
    SkeinConfiguration::SetCaFile(data + "tls-cert.pem");
    HTTPConnection connection("https://127.0.0.1:" + std::to_string(secure.Port()));
    ASSERT_TRUE(connection.Connect());
    connection.SetCookie("SESSION=s3cr3t");
    EXPECT_EQ(connection.GET("down").status, 302);
    SkeinConfiguration::SetCaFile("");
    EXPECT_TRUE(plain.Requests().empty());
}

}  // namespace
