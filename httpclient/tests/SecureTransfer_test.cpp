/*
 * Checks TLS transfers against nghttpd and nginx servers that use test certificates. It covers an
 * HTTP/2 download over a verified connection and the parking of its handle, and checks that the
 * cookie jar is written by the time the handle is parked. It also checks refusal of an unknown
 * issuer, of a certificate for another name, and of a redirect from https to plain http. The test
 * CA is trusted only after TrustTestCa applies it, and TearDown puts the settings back.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "HttpClient.h"
#include "HttpConnectionManager.h"
#include "HttpHead.h"
#include "HttpSettings.h"
#include "RequestThread.h"
#include "TestServers.h"

namespace {

class SecureTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_certificates.Ok());
        // 300000 patterned bytes are served as data.bin and compared with each download.
        m_content = PatternBytes(300000);
        WriteFile((m_www / "data.bin").string(), m_content);
        ASSERT_TRUE(m_client.Init());
    }
    void TearDown() override {
        m_client.Uninit();
        HttpSettings::Reset();
    }
    void TrustTestCa() {
        HttpSettings::Values values;
        values.caFile = m_certificates.CaFile();
        ASSERT_TRUE(HttpSettings::Apply(values));
    }
    std::shared_ptr<RequestThread> Fetch(const std::string& url) {
        HttpHead head;
        head.m_url = url;
        head.m_bHttp2 = true;
        head.m_bAutoRetry = false;
        auto worker = RequestThread::MakeSingleRequest(m_client.GetConnectionManager(),
                                                       std::make_shared<HttpHead>(head), nullptr, nullptr,
                                                       PROGRESS_NONE, true);
        worker->run();
        return worker;
    }

    TestCertificates m_certificates;
    testsupport::TempFolder m_www;
    std::string m_content;
    HttpClient m_client{nullptr, nullptr};
};

TEST_F(SecureTransferTest, Http2OverVerifiedTlsReusesTheConnection) {
    Nghttpd server(m_www.Path().string(), m_certificates.GoodCert(), m_certificates.GoodKey());
    ASSERT_TRUE(server.Ready());
    TrustTestCa();
    auto manager = m_client.GetConnectionManager();
    auto first = Fetch(server.Url("/data.bin"));
    ASSERT_EQ(first->GetStatus(), REQUEST_SUCCEEDED) << first->GetErrMsg();
    EXPECT_TRUE(first->GetResponse() == m_content);
    EXPECT_EQ(manager->IdleCount(), 1u);  // only HTTP/2 handles are parked
    auto second = Fetch(server.Url("/data.bin"));
    EXPECT_EQ(second->GetStatus(), REQUEST_SUCCEEDED);
    // The count stays at one rather than two, so no second handle is parked beside the first.
    EXPECT_EQ(manager->IdleCount(), 1u);
}

TEST_F(SecureTransferTest, Http2RequestWritesTheCookieJarBeforeItsHandleIsParked) {
    Nghttpd server(m_www.Path().string(), m_certificates.GoodCert(), m_certificates.GoodKey());
    ASSERT_TRUE(server.Ready());
    TrustTestCa();
    testsupport::TempFolder root;
    // With the trailing slash, the jar is expected as cookie.txt directly inside this folder.
    HttpClient::SetRootPath(root.Path().string() + "/");
    HttpHead head;
    head.m_url = server.Url("/data.bin");
    head.m_bHttp2 = true;
    head.m_bUseCookieJar = true;
    auto worker =
        RequestThread::MakeSingleRequest(m_client.GetConnectionManager(), std::make_shared<HttpHead>(head),
                                         nullptr, nullptr, PROGRESS_NONE, true);
    worker->run();
    ASSERT_EQ(worker->GetStatus(), REQUEST_SUCCEEDED) << worker->GetErrMsg();
    // The handle is already parked when the jar file is checked.
    EXPECT_EQ(m_client.GetConnectionManager()->IdleCount(), 1u);
    EXPECT_TRUE(std::filesystem::exists((root / "cookie.txt").string()));
    HttpClient::SetRootPath("");
}

TEST_F(SecureTransferTest, UnknownIssuerAndWrongNameAreRefused) {
    Nghttpd good(m_www.Path().string(), m_certificates.GoodCert(), m_certificates.GoodKey());
    Nghttpd wrong(m_www.Path().string(), m_certificates.WrongCert(), m_certificates.WrongKey());
    ASSERT_TRUE(good.Ready());
    ASSERT_TRUE(wrong.Ready());

    // Before TrustTestCa the test CA is unknown, so verification fails with curl's code 60.
    auto untrusted = Fetch(good.Url("/data.bin"));
    EXPECT_EQ(untrusted->GetStatus(), REQUEST_FAILED);
    EXPECT_NE(untrusted->GetErrMsg().find("code = [60]"), std::string::npos) << untrusted->GetErrMsg();

    TrustTestCa();
    // With the CA trusted, this server's certificate is for another name and fails with the same
    // code; no body is read.
    auto mismatch = Fetch(wrong.Url("/data.bin"));
    EXPECT_EQ(mismatch->GetStatus(), REQUEST_FAILED);
    EXPECT_NE(mismatch->GetErrMsg().find("code = [60]"), std::string::npos) << mismatch->GetErrMsg();
    EXPECT_TRUE(mismatch->GetResponse().empty());
}

TEST_F(SecureTransferTest, RedirectFromHttpsToHttpIsRefused) {
    RouteTestServer plain;
    plain.Route("/landing",
                [](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& r, const RecordedRequest&) {
                    r.setContentLength(6);
                    r.send() << "landed";
                });
    // nginx answers /down with a 302 to the plain-HTTP route server.
    NginxServer secure(m_www.Path().string(),
                       "  location = /down { return 302 " + plain.Url("/landing") + "; }",
                       m_certificates.GoodCert(), m_certificates.GoodKey());
    ASSERT_TRUE(secure.Ready());
    TrustTestCa();
    HttpHead head;
    head.m_url = secure.Url("/down");
    auto worker =
        RequestThread::MakeSingleRequest(m_client.GetConnectionManager(), std::make_shared<HttpHead>(head),
                                         nullptr, nullptr, PROGRESS_NONE, true);
    worker->run();
    EXPECT_EQ(worker->GetStatus(), REQUEST_FAILED);
    EXPECT_NE(worker->GetErrMsg().find("https to http"), std::string::npos) << worker->GetErrMsg();
    // The plain server was never contacted, so the redirect was refused before it was followed.
    EXPECT_EQ(plain.Hits("/landing"), 0);
}

}  // namespace
