/*
 * Tests HttpClient's process-wide cookie store, the cookie jar file, the local-address notice sent
 * to an INetChangeMonitor, and APIMonitor's burst warning and tracer hand-off. The cookie state is
 * static, so the fixture empties the store before and after each test and resets the tracked
 * expiry key and root path afterwards. The end-to-end tests send real requests to a local
 * RouteTestServer whose handlers set the headers and bodies the assertions look for. The monitor
 * and tracer doubles only record what they are called with, behind a mutex because calls arrive on
 * client threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "APIMonitor.h"
#include "APITracer.h"
#include "HttpClient.h"
#include "HttpHead.h"
#include "INetChangeMonitor.h"
#include "RequestDetailInfo.h"
#include "TestServers.h"

namespace {

using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

// Fixture for tests that touch the static cookie state; clearing on both sides keeps one test's
// cookies out of the next.
class CookieStoreTest : public ::testing::Test {
protected:
    void SetUp() override { HttpClient::ClearCookie(); }
    // Setting the expiry key and root path back to empty undoes what the expiry and jar tests
    // change, since both are static.
    void TearDown() override {
        HttpClient::ClearCookie();
        HttpClient::SetCookieExpireKey("");
        HttpClient::SetRootPath("");
    }
};

// GetCookieStr joins name=value pairs in name order, each followed by ';', so adding 's' and then
// 'l' still yields 'l=2;s=1;'. It returns false while the store is empty.
TEST_F(CookieStoreTest, CookieTextIsSortedAndRebuiltOnChange) {
    std::string text;
    EXPECT_FALSE(HttpClient::GetCookieStr(text));
    EXPECT_TRUE(HttpClient::AddCookieValue("s", "1", 0));
    EXPECT_TRUE(HttpClient::AddCookieValue("l", "2", 0));
    ASSERT_TRUE(HttpClient::GetCookieStr(text));
    EXPECT_EQ(text, "l=2;s=1;");
    // Re-adding 's' replaces its value, while the empty value for 'l' leaves '2' in place, giving
    // 'l=2;s=3;'.
    EXPECT_TRUE(HttpClient::AddCookieValue("s", "3", 0));
    EXPECT_TRUE(HttpClient::AddCookieValue("l", "", 0));  // an empty value keeps the old one
    ASSERT_TRUE(HttpClient::GetCookieStr(text));
    EXPECT_EQ(text, "l=2;s=3;");
    // An empty cookie name is refused.
    EXPECT_FALSE(HttpClient::AddCookieValue("", "x", 0));
    std::string value;
    EXPECT_FALSE(HttpClient::GetCookieValue("absent", value));
    // After clearing, both single lookups and the joined text report failure again.
    HttpClient::ClearCookie();
    EXPECT_FALSE(HttpClient::GetCookieValue("s", value));
    EXPECT_FALSE(HttpClient::GetCookieStr(text));
}

// Only additions under the key given to SetCookieExpireKey move the tracked expiry, so another
// cookie's expiry of 50 leaves it unchanged.
TEST_F(CookieStoreTest, ExpiryOfTheTrackedCookieKeepsTheEarliestTime) {
    HttpClient::SetCookieExpireKey("session");
    int64_t before = HttpClient::GetCookieExpireTime();
    HttpClient::AddCookieValue("other", "x", 50);
    EXPECT_EQ(HttpClient::GetCookieExpireTime(), before);
    // Adding expiries 200, 100 and 300 in turn keeps the earliest, 100, unless an earlier non-zero
    // time was already tracked. A starting value of 0 counts as unset.
    for (int64_t expiry : {200, 100, 300}) HttpClient::AddCookieValue("session", "v", expiry);
    EXPECT_EQ(HttpClient::GetCookieExpireTime(), before == 0 ? 100 : std::min<int64_t>(before, 100));
}

// Feeds LoadCookieFromCurl lines in libcurl's tab-separated cookie-list form. The seven-field line
// yields token=abc, the two-field line yields name=value, and the line without a tab adds nothing.
TEST_F(CookieStoreTest, EngineCookieListLinesBecomeCookies) {
    curl_slist* list = nullptr;
    list = curl_slist_append(list, "127.0.0.1\tFALSE\t/\tFALSE\t0\ttoken\tabc");
    list = curl_slist_append(list, "no tabs at all");
    list = curl_slist_append(list, "name\tvalue");
    HttpClient::LoadCookieFromCurl(list);  // frees the list
    std::string value;
    EXPECT_TRUE(HttpClient::GetCookieValue("token", value));
    EXPECT_EQ(value, "abc");
    EXPECT_TRUE(HttpClient::GetCookieValue("name", value));
    EXPECT_FALSE(HttpClient::GetCookieValue("no tabs at all", value));
    // A null list must be accepted without effect.
    HttpClient::LoadCookieFromCurl(nullptr);
}

// Records each local-address notice. Notices come from the client's threads while the test reads
// them, hence the mutex.
class IpMonitor : public INetChangeMonitor {
public:
    void OnLocalIpChanged(const std::string& ip, const std::string& url) override {
        std::lock_guard lock(m_mutex);
        m_calls.emplace_back(ip, url);
    }
    std::vector<std::pair<std::string, std::string>> Calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_calls;
};

// The route sets a session cookie. m_bCollectCookie makes the response's cookies enter the static
// store, and m_bRecordLocalIp makes the client note the local address.
TEST_F(CookieStoreTest, ResponsesFeedTheStoreTheJarAndTheLocalAddress) {
    RouteTestServer server;
    server.Route("/login", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        r.add("Set-Cookie", "session=s3cr3t; Path=/");
        r.setContentLength(2);
        r.send() << "ok";
    });
    testsupport::TempFolder dir;
    IpMonitor monitor;
    HttpClient client(&monitor, nullptr);
    ASSERT_TRUE(client.Init());
    // The root path ends in a separator, and the jar is then expected at that folder's cookie.txt.
    HttpClient::SetRootPath(dir.Path().string() + "/");

    HttpHead collect;
    collect.m_url = server.Url("/login");
    collect.m_bCollectCookie = true;
    collect.m_bRecordLocalIp = true;
    std::string response;
    ASSERT_EQ(client.SendRequestAndWait(collect, response), REQUEST_SUCCEEDED);
    std::string value;
    EXPECT_TRUE(HttpClient::GetCookieValue("session", value));
    EXPECT_EQ(value, "s3cr3t");
    // The store was still empty when the address was seen, so the monitor heard nothing yet.
    EXPECT_TRUE(monitor.Calls().empty());
    // The second request sees the address with a non-empty store and reports it once. The third
    // request, with the same address, must add no further notice.
    ASSERT_EQ(client.SendRequestAndWait(collect, response), REQUEST_SUCCEEDED);
    ASSERT_EQ(monitor.Calls().size(), 1u);
    EXPECT_EQ(monitor.Calls()[0].first, "127.0.0.1");
    EXPECT_EQ(HttpClient::GetIp(), "127.0.0.1");
    ASSERT_EQ(client.SendRequestAndWait(collect, response), REQUEST_SUCCEEDED);
    EXPECT_EQ(monitor.Calls().size(), 1u);

    // Exercises the jar. After Uninit, the file at GetCookiePath must hold the cookie value and be
    // readable and writable by its owner only (mode 0600).
    HttpHead jar;
    jar.m_url = server.Url("/login");
    jar.m_bUseCookieJar = true;
    ASSERT_EQ(client.SendRequestAndWait(jar, response), REQUEST_SUCCEEDED);
    client.Uninit();  // libcurl writes the jar when the handle is cleaned up
    std::string path = (dir / "cookie.txt").string();
    EXPECT_EQ(HttpClient::GetCookiePath(), path);
    EXPECT_NE(ReadFile(path).find("s3cr3t"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Uninit also forgets the recorded local address.
    EXPECT_TRUE(HttpClient::GetIp().empty());
}

// Collects every transfer record handed to the tracer. Records arrive on client threads, hence the
// lock.
class Tracer : public APITracer {
public:
    void OnTrace(std::shared_ptr<RequestDetailInfo> info) override {
        std::lock_guard lock(m_mutex);
        m_infos.push_back(info);
    }
    std::vector<std::shared_ptr<RequestDetailInfo>> Infos() {
        std::lock_guard lock(m_mutex);
        return m_infos;
    }

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<RequestDetailInfo>> m_infos;
};

// Each host is counted on its own: 49 requests to each of two hosts stay silent. The 50th to one
// host within two seconds yields a warning that lists that host's requests in order.
TEST(APIMonitorTest, FiftiethRequestToOneHostWithinTwoSecondsWarns) {
    APIMonitor& monitor = APIMonitor::GetInstance();
    // Builds a POST head stamped with its dispatch time. Only request 0 carries post data, so only
    // its entry in the warning has a 'post data' line.
    auto head = [](const std::string& host, int i) {
        auto h = std::make_shared<HttpHead>(HttpHead::VERB_POST);
        h->m_host = host;
        h->m_url = host + "/api/" + std::to_string(i);
        h->m_postData = i == 0 ? "a=1" : "";
        h->InitDispatchTimeStamp();
        return h;
    };
    std::string warning;
    for (int i = 0; i < 49; ++i) {
        monitor.MonitorAPI(head("http://burst.test", i), warning);
        monitor.MonitorAPI(head("http://other.test", i), warning);
    }
    EXPECT_TRUE(warning.empty());
    monitor.MonitorAPI(head("http://burst.test", 49), warning);
    EXPECT_EQ(
        warning.rfind("Warning : Too many request sent to one host in 2 seconds\n[http://burst.test/api/0] "
                      "dispatch time: ",
                      0),
        0u);
    EXPECT_NE(warning.find("post data: a=1\n[http://burst.test/api/1]"), std::string::npos);
    EXPECT_NE(warning.find("\n[http://burst.test/api/49]\n"), std::string::npos);
    warning.clear();
    // The 51st request right after the warning yields none, so the warning is not raised again on
    // each further request.
    monitor.MonitorAPI(head("http://burst.test", 50), warning);
    EXPECT_TRUE(warning.empty());

    // A head without a host gets a fixed message and is not counted.
    monitor.MonitorAPI(std::make_shared<HttpHead>(), warning);
    EXPECT_EQ(warning, "Request API without host!!!");
}

// One PUT must produce exactly one record carrying method, status, content type, body, post data,
// server address and request headers.
TEST(APIMonitorTest, TracerReceivesTransferRecordsWhileAlive) {
    RouteTestServer server;
    server.Route("/t", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        r.setContentType("application/json");
        r.setContentLength(2);
        r.send() << "{}";
    });
    HttpClient client(nullptr, nullptr);
    ASSERT_TRUE(client.Init());
    auto tracer = std::make_shared<Tracer>();
    APIMonitor::GetInstance().SetTracer(tracer);
    HttpHead head(HttpHead::VERB_PUT);
    head.m_url = server.Url("/t");
    head.AddPostData("x", 1);
    head.m_verb = HttpHead::VERB_PUT;
    std::string response;
    ASSERT_EQ(client.SendRequestAndWait(head, response), REQUEST_SUCCEEDED);
    ASSERT_EQ(tracer->Infos().size(), 1u);
    auto info = tracer->Infos()[0];
    EXPECT_EQ(info->m_method, "PUT");
    EXPECT_EQ(info->m_httpCode, 200);
    EXPECT_EQ(info->m_contentType, "application/json");
    EXPECT_EQ(info->m_responseBody, "{}");
    EXPECT_EQ(info->m_postData, "x");
    EXPECT_EQ(info->m_destIp, "127.0.0.1");
    EXPECT_EQ(info->m_requestHeaders.at("x-ocn"), "17");
    EXPECT_EQ(info->m_requestHeaders.count("Host"), 0u);  // "Host: a:port" splits into three parts

    // Once the test drops its pointer the monitor reports no tracer, so setting a tracer does not
    // keep it alive.
    tracer.reset();
    EXPECT_FALSE(APIMonitor::GetInstance().IsTracerAvaliable());
    client.Uninit();
}

}  // namespace
