// A server's answer to one section of a sectioned download, as the upgrader fetches it: a real server on
// 127.0.0.1 serves the first section well and answers the second with the input (status line, headers
// and body as they stand). Each section is accepted only when its bytes are the expected ones, as the
// upgrader's digest check does. Whatever the answer, the file must then hold exactly the accepted
// sections: the first alone while the second failed, both once it succeeded, never a byte more.
#include <Poco/Net/StreamSocket.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "HttpClient.h"
#include "HttpHead.h"
#include "HttpSettings.h"
#include "RangeController.h"
#include "RequestFile.h"
#include "RequestThread.h"
#include "TestServers.h"

namespace {

constexpr int64_t kSectionSize = 1000;
constexpr int64_t kSections = 2;

const std::string& Content() {
    static const std::string content = PatternBytes(kSectionSize * kSections);
    return content;
}

// Serves the first section as asked and answers every other request with the current input.
class SectionServer {
public:
    SectionServer()
        : m_server([this](Poco::Net::StreamSocket& client, const std::string& head) {
              static const std::regex kFirstRange("Range: bytes=0-", std::regex::icase);
              std::string reply;
              if (std::regex_search(head, kFirstRange)) {
                  reply =
                      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-999/2000\r\n"
                      "Content-Length: 1000\r\nConnection: close\r\n\r\n" +
                      Content().substr(0, kSectionSize);
              } else {
                  std::lock_guard lock(m_mutex);
                  reply = m_answer;
              }
              client.sendBytes(reply.data(), static_cast<int>(reply.size()));
          }) {}
    void SetAnswer(std::string answer) {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(answer);
    }
    std::string Url() const { return m_server.Url("/setup.bin"); }

private:
    std::mutex m_mutex;
    std::string m_answer;
    RawServer m_server;  // last: stops before the members its responder uses go
};

struct Client {
    Client() {
        HttpSettings::Values values;
        values.retryWaitsMs = {1, 1, 1};
        values.stallSeconds = 2;
        fuzz::Check(HttpSettings::Apply(values), "the settings apply");
        fuzz::Check(client.Init(), "the client starts");
    }
    ~Client() { client.Uninit(); }
    HttpClient client{nullptr, nullptr};
};

// The sections of one download, each handing the shared file on to the next once accepted.
class Sections {
public:
    Sections(const std::string& url, const std::string& path) {
        for (int64_t index = 0; index < kSections; ++index) {
            RangeController::VerifyFunction verify = [this, index](std::shared_ptr<RequestFile> file,
                                                                   std::shared_ptr<RangeController> range) {
                const bool last = index + 1 == kSections;
                if (!last) m_controllers[index + 1]->SetRequestFile(file);
                const bool expected =
                    range->GetBuffer() == Content().substr(index * kSectionSize, kSectionSize);
                file->SetInRange(!last || !expected);
                return expected;
            };
            m_controllers.push_back(std::make_shared<RangeController>(
                index * kSectionSize, (index + 1) * kSectionSize - 1, verify));
            m_heads.emplace_back(HttpHead::VERB_GET);
            m_heads.back().m_url = url;
            m_heads.back().m_downloadPath = path;
            m_heads.back().m_bResume = true;
            m_heads.back().SetRangeController(m_controllers.back());
        }
    }
    RequestStatus Fetch(HttpClient& client, size_t index) {
        auto worker = RequestThread::MakeSingleRequest(client.GetConnectionManager(),
                                                       std::make_shared<HttpHead>(m_heads[index]), nullptr,
                                                       nullptr, PROGRESS_DOWNLOAD, true);
        worker->run();
        return worker->GetStatus();
    }

private:
    std::vector<std::shared_ptr<RangeController>> m_controllers;
    std::vector<HttpHead> m_heads;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SectionServer server;
    static Client client;
    server.SetAnswer(std::string(reinterpret_cast<const char*>(data), size));

    testsupport::TempFolder dir;
    const std::string target = (dir / "setup.bin").string();
    Sections sections(server.Url(), target);
    fuzz::Check(sections.Fetch(client.client, 0) == REQUEST_SUCCEEDED, "the well-served section succeeds");
    const RequestStatus second = sections.Fetch(client.client, 1);

    if (second == REQUEST_SUCCEEDED && std::filesystem::exists(target)) {
        fuzz::Check(ReadFile(target) == Content(), "a finished download holds exactly both sections");
    } else {
        fuzz::Check(!std::filesystem::exists(target), "an unfinished download has no final file");
        fuzz::Check(ReadFile(target + ".tmp") == Content().substr(0, kSectionSize),
                    "a failed section leaves only the accepted one");
    }
    return 0;
}
