#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "HttpClient.h"
#include "HttpHead.h"
#include "HttpSettings.h"
#include "IResponseHandler.h"
#include "RequestThread.h"
#include "TestServers.h"

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

// A started client whose connection manager lends the handles, a local HTTP server and a scratch folder for
// running one request worker at a time on the test's thread. Retries pause 50 ms instead of seconds; the
// process-wide settings and cookies are put back after each test.
class RequestThreadTest : public ::testing::Test {
protected:
    using Clock = std::chrono::steady_clock;

    void SetUp() override {
        ASSERT_TRUE(m_client.Init());
        HttpSettings::Values values;
        values.retryWaitsMs = {50, 50, 50};
        ASSERT_TRUE(HttpSettings::Apply(values));
    }
    void TearDown() override {
        m_client.Uninit();
        HttpSettings::Reset();
        HttpClient::ClearCookie();
        HttpClient::SetUserAgent("");
        HttpClient::SetLanguage("");
    }

    std::shared_ptr<RequestThread> RunWorker(const HttpHead& head,
                                             std::shared_ptr<IResponseHandler> handler = nullptr) {
        auto worker = RequestThread::MakeSingleRequest(m_client.GetConnectionManager(),
                                                       std::make_shared<HttpHead>(head), handler, nullptr,
                                                       PROGRESS_NONE, true);
        worker->run();
        return worker;
    }

    static HttpHead Get(const std::string& url) {
        HttpHead head(HttpHead::VERB_GET);
        head.m_url = url;
        return head;
    }

    static void Reply(HTTPServerResponse& response, int status, const std::string& body) {
        response.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
        response.setContentLength(static_cast<std::streamsize>(body.size()));
        response.send() << body;
    }

    static double Seconds(Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    HttpClient m_client{nullptr, nullptr};
    RouteTestServer m_server;
    testsupport::TempFolder m_dir;
};
