/*
 * Tests which request headers the client sends and when. API requests carry the user agent,
 * language, request id, cookies and split extra headers. Downloads send identity headers only to
 * hosts matching trustedDomainSuffixes, judged by the host libcurl connects to. Redirects keep
 * identity and Authorization only on the original host, and fail on file URLs or after ten hops. A
 * line break in any header source refuses the request before it is sent, and a multipart body
 * turns a request into a POST with its own headers.
 */
#include <gtest/gtest.h>

#include "RequestThread.h"
#include "RequestThreadTest.h"

namespace {

TEST_F(RequestThreadTest, ApiRequestCarriesIdentityHeadersAndCookies) {
    m_server.Route("/api", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 200, "{}");
    });
    // These setters are static, so the values apply to every request the client makes afterwards.
    HttpClient::SetUserAgent("KestrelTest/1");
    HttpClient::SetLanguage("en-US");
    HttpClient::AddCookieValue("s", "1", 0);
    HttpHead head = Get(m_server.Url("/api"));
    // Extra headers are split at CRLF and each line at its first colon, so the value a:b stays
    // whole.
    head.m_extraHeader = "X-Extra: a:b\r\nX-Other: 2";
    auto worker = RunWorker(head);
    ASSERT_EQ(worker->GetStatus(), REQUEST_SUCCEEDED);
    auto seen = m_server.Requests("/api").at(0).headers;
    EXPECT_EQ(seen["host"], "127.0.0.1:" + std::to_string(m_server.Port()));
    EXPECT_EQ(seen["user-agent"], "KestrelTest/1");
    EXPECT_EQ(seen["x-request-id"], head.GetRequestId());
    EXPECT_EQ(seen["x-ocn"], "17");
    EXPECT_EQ(seen["accept-encoding"], "gzip");
    EXPECT_EQ(seen["content-type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(seen["charsets"], "utf-8");
    EXPECT_EQ(seen["device-language"], "en-US");
    // The cookie is sent as name=value followed by a semicolon.
    EXPECT_EQ(seen["cookie"], "s=1;");
    EXPECT_EQ(seen["x-extra"], "a:b");
    EXPECT_EQ(seen["x-other"], "2");
}

TEST_F(RequestThreadTest, DownloadSendsIdentityOnlyToTrustedHosts) {
    m_server.Route("/pkg", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 200, "data");
    });
    HttpClient::SetLanguage("en-US");
    HttpClient::SetUserAgent("KestrelTest/1");
    HttpClient::AddCookieValue("s", "1", 0);
    // Starts from the current settings so that only the domain suffixes change.
    HttpSettings::Values values = HttpSettings::Current();
    values.trustedDomainSuffixes = {".localhost"};
    ASSERT_TRUE(HttpSettings::Apply(values));
    std::string port = std::to_string(m_server.Port());
    const struct {
        std::string url;
        bool trusted;
    } cases[] = {
        {"http://localhost:" + port + "/pkg", true},
        {"http://127.0.0.1:" + port + "/pkg", false},
        // The text ends like a trusted host, but libcurl connects to 127.0.0.1.
        {"http://127.0.0.1:" + port + "/pkg#.localhost", false},
        {"http://127.0.0.1:" + port + "/pkg?.localhost", false},
        {"http://a.localhost@127.0.0.1:" + port + "/pkg", false},
    };
    for (const auto& c : cases) {
        HttpHead head = Get(c.url);
        head.m_downloadPath = (m_dir / "pkg").string();
        auto worker = RunWorker(head);
        ASSERT_EQ(worker->GetStatus(), REQUEST_SUCCEEDED) << c.url << " " << worker->GetErrMsg();
        EXPECT_EQ(ReadFile((m_dir / "pkg").string()), "data");
        auto seen = m_server.Requests("/pkg").back().headers;
        EXPECT_EQ(seen.count("x-request-id"), c.trusted ? 1u : 0u) << c.url;
        EXPECT_EQ(seen.count("device-language"), c.trusted ? 1u : 0u) << c.url;
        EXPECT_EQ(seen.count("cookie"), c.trusted ? 1u : 0u) << c.url;
        // The user agent is sent to every host, matching or not.
        EXPECT_EQ(seen["user-agent"], "KestrelTest/1");
    }
}

TEST_F(RequestThreadTest, RedirectsKeepTheIdentityWithTheOriginalHostAndEndWhenRefused) {
    RouteTestServer other;
    auto landing = [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 200, "landed");
    };
    auto redirect = [](const std::string& location) {
        return [location](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
            r.set("Location", location);
            Reply(r, 302, "moved");
        };
    };
    other.Route("/landing", landing);
    m_server.Route("/landing", landing);
    m_server.Route("/same", redirect("/landing"));
    m_server.Route("/other", redirect("http://localhost:" + std::to_string(other.Port()) + "/landing"));
    m_server.Route("/file", redirect("file:///etc/hostname"));
    m_server.Route("/loop", redirect("/loop"));
    HttpClient::SetLanguage("en-US");
    HttpClient::AddCookieValue("s", "1", 0);

    const struct {
        const char* path;
        RequestStatus status;
        RouteTestServer* landedOn;  // null: the request must not land anywhere
        bool identity;
    } cases[] = {
        {"/same", REQUEST_SUCCEEDED, &m_server, true},
        {"/other", REQUEST_SUCCEEDED, &other, false},
        {"/file", REQUEST_FAILED, nullptr, false},
        {"/loop", REQUEST_FAILED, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int landedBefore = m_server.Hits("/landing") + other.Hits("/landing");
        HttpHead head = Get(m_server.Url(c.path));
        // Set on every request to see whether it follows the redirect.
        head.m_extraHeader = "Authorization: Bearer t0ken";
        auto worker = RunWorker(head);
        EXPECT_EQ(worker->GetStatus(), c.status) << worker->GetErrMsg();
        // The landing count rises by one only where the case expects the request to land.
        EXPECT_EQ(m_server.Hits("/landing") + other.Hits("/landing"), landedBefore + (c.landedOn ? 1 : 0));
        if (!c.landedOn) {
            EXPECT_EQ(worker->GetResponse().find("landed"), std::string::npos);
            continue;
        }
        EXPECT_EQ(worker->GetResponse(), "landed");
        auto seen = c.landedOn->Requests("/landing").back().headers;
        // On the same host all four headers follow the redirect; on the other host none do.
        for (const char* name : {"cookie", "x-request-id", "device-language", "authorization"})
            EXPECT_EQ(seen.count(name), c.identity ? 1u : 0u) << name;
    }
    EXPECT_EQ(m_server.Hits("/loop"), 11);  // the first answer and ten redirects
}

TEST_F(RequestThreadTest, LineBreakInAHeaderValueRefusesTheRequest) {
    m_server.Route("/api", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 200, "{}");
    });
    const struct {
        const char* userAgent;
        const char* language;
        const char* extra;
    } cases[] = {
        {"Kestrel/1\r\nX-Injected: 1", "en", ""},
        {"Kestrel/1", "en\nX-Injected: 1", ""},
        {"Kestrel/1", "en", "X-Fine: 1\r\nX-Bad: a\rX-Injected: 1"},
    };
    for (const auto& c : cases) {
        HttpClient::SetUserAgent(c.userAgent);
        HttpClient::SetLanguage(c.language);
        HttpHead head = Get(m_server.Url("/api"));
        head.m_extraHeader = c.extra;
        auto worker = RunWorker(head);
        EXPECT_EQ(worker->GetStatus(), REQUEST_PREPARE_FAILED) << c.userAgent << c.language << c.extra;
        EXPECT_NE(worker->GetErrMsg().find("line break refused"), std::string::npos) << worker->GetErrMsg();
    }
    // All three requests were refused while being prepared, so none reached the server.
    EXPECT_EQ(m_server.Hits("/api"), 0);
}

TEST_F(RequestThreadTest, MultipartRequestSendsItsOwnHeaders) {
    m_server.Route("/upload", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 200, "ok");
    });
    HttpClient::SetLanguage("en-US");
    HttpHead head = Get(m_server.Url("/upload"));
    // Adding form data makes the request a POST even though it was built as a GET.
    head.AddMultipartFormData("field", "value");
    head.EndMultipartFormData();
    ASSERT_EQ(RunWorker(head)->GetStatus(), REQUEST_SUCCEEDED);
    RecordedRequest seen = m_server.Requests("/upload").at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.headers["content-type"], "multipart/form-data; boundary=" + HttpHead::DEFAULT_BOUNDARY());
    // Content-Length equals the size of the built multipart body, and no device-language header is
    // sent with it.
    EXPECT_EQ(seen.headers["content-length"], std::to_string(head.GetPostData().size()));
    EXPECT_EQ(seen.headers.count("device-language"), 0u);
    EXPECT_EQ(seen.body, head.GetPostData());
}

}  // namespace
