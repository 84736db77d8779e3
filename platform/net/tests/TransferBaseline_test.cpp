#include "net/TransferBaseline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "net/CurlHandle.h"

namespace {

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

CURLcode Fetch(const std::string& url, bool baseline) {
    net::CurlHandle handle = net::NewCurlHandle();
    EXPECT_TRUE(handle);
    if (baseline) {
        EXPECT_TRUE(net::TransferBaseline::Apply(handle.get(), net::UrlOrigin{"http", "x", "80"}, ""));
    }
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(handle.get(), CURLOPT_CONNECTTIMEOUT_MS, 2000L);
    return curl_easy_perform(handle.get());
}

// Whatever address a caller or a server hands over, a handle with the baseline speaks only http and
// https; the local file shows the same handle would read it otherwise.
TEST(TransferBaseline, HandlesSpeakOnlyHttpAndHttps) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("kestrel_net_baseline_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::ofstream(file) << "secret";
    const std::string fileUrl = "file://" + file.string();
    EXPECT_EQ(Fetch(fileUrl, false), CURLE_OK);
    for (const std::string& url :
         {fileUrl, std::string("ftp://127.0.0.1:1/x"), std::string("dict://127.0.0.1:1/x"),
          std::string("gopher://127.0.0.1:1/x"), std::string("telnet://127.0.0.1:1")}) {
        EXPECT_EQ(Fetch(url, true), CURLE_UNSUPPORTED_PROTOCOL) << url;
    }
    std::filesystem::remove(file);
}

}  // namespace
