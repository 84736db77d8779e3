/*
 * Tests the package download endpoint of DevServer over real HTTP through libcurl. Each test
 * starts a server on a temporary folder and writes a ten-byte pkg.bin under packages. Send issues
 * one request, with an optional Range header, and returns the curl result, status, body and
 * Content-Range. Fault PUTs a JSON switch set for pkg.bin to /_dev/package-fault, and the tests
 * check how each switch changes later range answers until it wears off or is deleted.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "DevServer.h"
#include "testing/TempFolder.h"

namespace {

// status stays 0 when no HTTP answer arrived; contentRange stays empty unless the answer carried
// that header.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string contentRange;
};

// These deleters let unique_ptr free the easy handle and the header list on every return path of
// Send.
struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Stops a body after 1 MiB (an endless answer).
size_t Collect(char* data, size_t size, size_t count, void* target) {
    auto* body = static_cast<std::string*>(target);
    body->append(data, size * count);
    // The chunk is appended before the size check, so a stopped body ends a little over 1 MiB,
    // which the endless test relies on. Returning 0 makes libcurl abort the transfer with
    // CURLE_WRITE_ERROR.
    return body->size() > (1u << 20) ? 0 : size * count;
}

size_t HeaderLine(char* data, size_t size, size_t count, void* target) {
    const std::string line(data, size * count);
    // Only this exact spelling is matched. For "Content-Range: bytes 0-3/10\r\n" the last
    // non-CR/LF index is 26, so substr(15, 12) yields "bytes 0-3/10".
    if (line.rfind("Content-Range: ", 0) == 0) {
        *static_cast<std::string*>(target) = line.substr(15, line.find_last_not_of("\r\n") - 14);
    }
    return size * count;
}

Reply Send(const std::string& method, const std::string& url, const std::string& range = {},
           const std::string& body = {}) {
    Reply reply;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // With no range, no header list is set and the request is a plain GET, which the first range
    // case expects to answer 200 with no Content-Range.
    if (!range.empty()) {
        headers.reset(curl_slist_append(nullptr, ("Range: bytes=" + range).c_str()));
    }
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
    // Bodies go as C strings, which suits the JSON switch bodies used here since they hold no NUL.
    if (method != "GET") {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    }
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, HeaderLine);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply.contentRange);
    reply.code = curl_easy_perform(curl.get());
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

class PackageEndpoint : public testing::Test {
protected:
    void SetUp() override {
        m_server = std::make_unique<DevServer>(m_dir);
        ASSERT_TRUE(m_server->Start());
        // operator<< stops at the array's terminator, so the file holds 10 bytes, the total shown
        // as "/10" in every Content-Range.
        std::ofstream(m_dir / "packages" / "pkg.bin", std::ios::binary) << kContent;
    }
    // Resetting the server here stops it before the temporary folder behind m_dir is removed.
    void TearDown() override { m_server.reset(); }
    std::string Url() const { return m_server->BaseUrl() + "/package/pkg.bin"; }
    void Fault(const std::string& json) {
        ASSERT_EQ(Send("PUT", m_server->BaseUrl() + "/_dev/package-fault?name=pkg.bin", {}, json).status,
                  200);
    }

    static constexpr char kContent[] = "0123456789";
    // m_dir binds to m_folder's path during construction, so m_folder must stay declared before
    // it.
    const testsupport::TempFolder m_folder{"kestrel-devpackages"};
    const std::filesystem::path& m_dir = m_folder.Path();
    std::unique_ptr<DevServer> m_server;
};

struct RangeCase {
    const char* range;
    long status;
    const char* body;
    const char* contentRange;
};

TEST_F(PackageEndpoint, AnswersByteRangesOfTheFile) {
    const RangeCase cases[] = {
        {"", 200, "0123456789", ""},        {"0-3", 206, "0123", "bytes 0-3/10"},
        {"8-9", 206, "89", "bytes 8-9/10"}, {"8-20", 206, "89", "bytes 8-9/10"},
        {"-3", 206, "789", "bytes 7-9/10"}, {"6-", 206, "6789", "bytes 6-9/10"},
        {"10-12", 416, "", "bytes */10"},   {"5-2", 416, "", "bytes */10"},
        {"a-b", 416, "", "bytes */10"},     {"0-1,4-5", 416, "", "bytes */10"},
    };
    for (const RangeCase& c : cases) {
        const Reply reply = Send("GET", Url(), c.range);
        EXPECT_EQ(reply.status, c.status) << c.range;
        EXPECT_EQ(reply.body, c.body) << c.range;
        EXPECT_EQ(reply.contentRange, c.contentRange) << c.range;
    }
    EXPECT_EQ(Send("GET", m_server->BaseUrl() + "/package/missing").status, 404);
    // The encoded slash must not let a package name reach files outside the packages folder.
    EXPECT_EQ(Send("GET", m_server->BaseUrl() + "/package/..%2Fjournal.jsonl").status, 404);
    EXPECT_EQ(Send("PUT", Url()).status, 405);
}

TEST_F(PackageEndpoint, FaultSwitchesChangeTheNamedSection) {
    Fault(R"({"corruptAt":4,"times":1})");
    // This range does not cover offset 4, so it is expected not to use up the single time.
    EXPECT_EQ(Send("GET", Url(), "0-3").body, "0123");
    EXPECT_EQ(Send("GET", Url(), "4-7").body, std::string("\x6e") + "567");  // '4' ^ 0x5a
    EXPECT_EQ(Send("GET", Url(), "4-7").body, "4567");                       // cleared after one hit

    Fault(R"({"swapFrom":0,"swapTo":4})");
    EXPECT_EQ(Send("GET", Url(), "0-3").body, "4567");
    // The expected body shows the earlier swap no longer applies once this new switch set is sent.
    // Three bytes past the asked range are added and Content-Range claims 0-6.
    Fault(R"({"extraBytes":3})");
    const Reply extra = Send("GET", Url(), "0-3");
    EXPECT_EQ(extra.body, "0123456");
    EXPECT_EQ(extra.contentRange, "bytes 0-6/10");

    Fault(R"({"status":503,"times":2})");
    EXPECT_EQ(Send("GET", Url(), "0-3").status, 503);
    EXPECT_EQ(Send("GET", Url(), "0-3").status, 503);
    EXPECT_EQ(Send("GET", Url(), "0-3").status, 206);

    Fault(R"({"status":416,"times":1})");
    const Reply unsatisfiable = Send("GET", Url(), "4-7");
    EXPECT_EQ(unsatisfiable.status, 416);
    EXPECT_EQ(unsatisfiable.contentRange, "bytes */10");
    EXPECT_EQ(Send("GET", Url(), "4-7").body, "4567");

    // Half of the eight promised bytes arrive, so libcurl reports a partial file.
    Fault(R"({"truncate":true})");
    const Reply truncated = Send("GET", Url(), "0-7");
    EXPECT_EQ(truncated.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(truncated.body, "0123");

    Fault(R"({"endless":true})");
    const Reply endless = Send("GET", Url(), "0-3");
    EXPECT_EQ(endless.code, CURLE_WRITE_ERROR);  // the client stopped it
    EXPECT_GT(endless.body.size(), 1u << 20);
    // The endless body repeats the file's bytes past the asked range.
    EXPECT_EQ(endless.body.substr(0, 12), "012345678901");

    Fault(R"({"closeAfterHeaders":true})");
    const Reply headersOnly = Send("GET", Url(), "0-7");
    EXPECT_EQ(headersOnly.status, 206);
    EXPECT_EQ(headersOnly.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(headersOnly.body, "");

    Fault(R"({"redirect":"ftp://127.0.0.1/pkg.bin"})");
    // Send never sets redirect following, so the 302 itself is what comes back.
    const Reply redirected = Send("GET", Url(), "0-3");  // not followed by this client
    EXPECT_EQ(redirected.status, 302);
    EXPECT_EQ(redirected.body, "");

    // A DELETE with no name removes the switches, and the same range reads clean again.
    EXPECT_EQ(Send("DELETE", m_server->BaseUrl() + "/_dev/package-fault").status, 200);
    EXPECT_EQ(Send("GET", Url(), "0-3").body, "0123");
}

TEST_F(PackageEndpoint, StallPausesHalfWayThenCompletes) {
    Fault(R"({"stallMs":300})");
    const auto start = std::chrono::steady_clock::now();
    const Reply reply = Send("GET", Url(), "0-9");
    EXPECT_EQ(reply.body, "0123456789");
    // The bound sits below the 300 ms stall to leave room for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

TEST_F(PackageEndpoint, RefusesMalformedSwitches) {
    const std::string control = m_server->BaseUrl() + "/_dev/package-fault";
    // Each body is refused: a status outside the HTTP range, a negative count, a string where a
    // flag is needed, a number where a URL is needed, and finally a PUT with no name.
    EXPECT_EQ(Send("PUT", control + "?name=pkg.bin", {}, R"({"status":42})").status, 400);
    EXPECT_EQ(Send("PUT", control + "?name=pkg.bin", {}, R"({"times":-1})").status, 400);
    EXPECT_EQ(Send("PUT", control + "?name=pkg.bin", {}, R"({"truncate":"yes"})").status, 400);
    EXPECT_EQ(Send("PUT", control + "?name=pkg.bin", {}, R"({"redirect":7})").status, 400);
    EXPECT_EQ(Send("PUT", control, {}, R"({})").status, 400);
}

}  // namespace
