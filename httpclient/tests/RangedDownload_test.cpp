// Ranged downloads into one shared file against servers that misbehave: whatever a server answers, the
// file holds only whole, verified fragments at their own offsets, and a failed fragment says so.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "HttpClient.h"
#include "HttpConnectionManager.h"
#include "HttpHead.h"
#include "HttpSettings.h"
#include "RangeController.h"
#include "RequestFile.h"
#include "RequestThread.h"
#include "TestServers.h"

namespace {

// Three sections of 1000 bytes each cover the 3000-byte content: 0-999, 1000-1999 and 2000-2999.
constexpr int64_t kSectionSize = 1000;
constexpr int64_t kTotalSize = 3000;

// What a raw server sends for one request: the asked range (start -1 when none) and how often that
// range was asked for before.
using Behaviour =
    std::function<std::string(const std::string& content, int64_t start, int64_t end, int attempt)>;

// Builds a 206 reply whose Content-Length is always the length of start..end, while only the first
// bodyBytes of that range follow. With start 1000, end 1999 and bodyBytes 400, the reply announces
// 1000 bytes but carries 400 before the connection closes. The Content-Range text is used as
// given, so it can disagree with the body.
std::string Partial(const std::string& content, int64_t start, int64_t end, const std::string& contentRange,
                    size_t bodyBytes) {
    std::string body = content.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1));
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: " + contentRange +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body.substr(0, bodyBytes);
}

// Answers correctly. With no Range asked (start -1) it sends the whole content as 200; otherwise
// it sends a 206 with a matching Content-Range, e.g. bytes 2000-2999/3000, and all 1000 bytes.
std::string Good(const std::string& content, int64_t start, int64_t end) {
    if (start < 0) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) +
               "\r\nConnection: close\r\n\r\n" + content;
    }
    std::string range =
        "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(content.size());
    return Partial(content, start, end, range, static_cast<size_t>(end - start + 1));
}

std::string Whole(const std::string& content) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) +
           "\r\nConnection: close\r\n\r\n" + content;
}

// A raw server that answers by the behaviour and counts the attempts per asked range.
class ScriptedServer {
public:
    // m_server is declared last, so it is built after the content, behaviour, mutex and counts its
    // handler uses, and destroyed before them.
    ScriptedServer(std::string content, Behaviour behaviour)
        : m_content(std::move(content)),
          m_behaviour(std::move(behaviour)),
          m_server([this](Poco::Net::StreamSocket& socket, const std::string& head) {
              std::smatch match;
              // The pattern is case-insensitive and static, so it is compiled once for all
              // requests; an open-ended bytes=N- leaves the second group empty.
              static const std::regex kRange("Range: bytes=(\\d+)-(\\d*)", std::regex::icase);
              // -1 on both means no Range header was sent; -1 is then also the key the attempt is
              // counted under.
              int64_t start = -1;
              int64_t end = -1;
              if (std::regex_search(head, match, kRange)) {
                  start = std::stoll(match[1]);
                  // An open end runs to the last byte: bytes=1200- on the 3000-byte content gives
                  // end 2999.
                  end = match[2].length() > 0 ? std::stoll(match[2])
                                              : static_cast<int64_t>(m_content.size()) - 1;
              }
              int attempt = 0;
              {
                  std::lock_guard lock(m_mutex);
                  // Post-increment: the first request for a start sees attempt 0, the next sees 1.
                  // Counts are keyed by start only.
                  attempt = m_attempts[start]++;
              }
              std::string reply = m_behaviour(m_content, start, end, attempt);
              socket.sendBytes(reply.data(), static_cast<int>(reply.size()));
          }) {}
    std::string Url() const { return m_server.Url("/setup.bin"); }

private:
    std::string m_content;
    Behaviour m_behaviour;
    std::mutex m_mutex;
    std::map<int64_t, int> m_attempts;
    RawServer m_server;
};

class RangedDownloadTest : public ::testing::Test {
protected:
    // Each retry waits only 10 ms, so tests that retry stay fast.
    void SetUp() override {
        ASSERT_TRUE(m_client.Init());
        HttpSettings::Values values;
        values.retryWaitsMs = {10, 10, 10};
        ASSERT_TRUE(HttpSettings::Apply(values));
    }
    // Settings are reset after each test so that one a test applied, such as the stall limit, does
    // not reach the next.
    void TearDown() override {
        m_client.Uninit();
        HttpSettings::Reset();
    }

    // Runs the request on the calling thread through run(), so its status and file are final when
    // this returns.
    std::shared_ptr<RequestThread> Run(const HttpHead& head) {
        auto worker = RequestThread::MakeSingleRequest(m_client.GetConnectionManager(),
                                                       std::make_shared<HttpHead>(head), nullptr, nullptr,
                                                       PROGRESS_DOWNLOAD, true);
        worker->run();
        return worker;
    }

    HttpClient m_client{nullptr, nullptr};
    testsupport::TempFolder m_dir;
    std::string m_content = PatternBytes(kTotalSize);
};

// Stands in for the owner of a sectioned download: fragments fetched one after another, each one
// handing the shared file on to the next when it is accepted, as the upgrader does.
class Sections {
public:
    // Builds one controller per section, in order of start, each with a verify step that accepts
    // the section.
    Sections(std::string url, std::string path) : m_url(std::move(url)), m_path(std::move(path)) {
        for (int64_t start = 0; start < kTotalSize; start += kSectionSize) {
            size_t index = m_controllers.size();
            // Verify hands the shared file to the next section's controller and keeps it in range,
            // so finalising leaves it as .tmp; the last section clears in-range so the file gets
            // renamed. last is read when verify runs, once all three controllers exist. The lambda
            // captures this, so a Sections must stay where it was built.
            RangeController::VerifyFunction verify = [this, index](std::shared_ptr<RequestFile> file,
                                                                   std::shared_ptr<RangeController>) {
                bool last = index + 1 == m_controllers.size();
                if (!last) m_controllers[index + 1]->SetRequestFile(file);
                file->SetInRange(!last);
                // Counts accepted sections; every section that reaches verify is accepted.
                ++m_verified;
                return true;
            };
            m_controllers.push_back(
                std::make_shared<RangeController>(start, start + kSectionSize - 1, verify));
        }
    }

    // Fetches one section synchronously on the shared path with resume on; sections are fetched in
    // order, since a section's file is handed to it by the previous section's verify.
    std::shared_ptr<RequestThread> Fetch(HttpClient& client, size_t index) {
        HttpHead head(HttpHead::VERB_GET);
        head.m_url = m_url;
        head.m_downloadPath = m_path;
        head.m_bResume = true;
        head.SetRangeController(m_controllers[index]);
        auto worker =
            RequestThread::MakeSingleRequest(client.GetConnectionManager(), std::make_shared<HttpHead>(head),
                                             nullptr, nullptr, PROGRESS_DOWNLOAD, true);
        worker->run();
        return worker;
    }

    // The file the first section's request opened, which later sections are expected to reuse.
    std::shared_ptr<RequestFile> File() const { return m_controllers.front()->GetRequestFile(); }
    int Verified() const { return m_verified; }

private:
    std::string m_url;
    std::string m_path;
    std::vector<std::shared_ptr<RangeController>> m_controllers;
    int m_verified = 0;
};

struct SectionCase {
    const char* name;
    size_t faultySection;  // the section the server spoils on its first attempt
    std::function<std::string(const std::string& content, int64_t start, int64_t end)> spoil;
    RequestStatus expected;
};

TEST_F(RangedDownloadTest, SpoiledSectionFailsAndLeavesOnlyAcceptedSectionsInTheFile) {
    const SectionCase cases[] = {
        {"short 206", 1,
         [](const std::string& c, int64_t s, int64_t e) {
             std::string range = "bytes " + std::to_string(s) + "-" + std::to_string(e) + "/3000";
             // Only 400 of the section's 1000 bytes are sent, so a transfer that ends cleanly
             // still falls short of the range and ends REQUEST_INCOMPLETE.
             std::string reply = Partial(c, s, e, range, 400);
             // A Content-Length that matches the short body: the transfer itself ends cleanly.
             return std::regex_replace(reply, std::regex("Content-Length: \\d+"), "Content-Length: 400");
         },
         REQUEST_INCOMPLETE},
        {"200 that ignores the range", 1, [](const std::string& c, int64_t, int64_t) { return Whole(c); },
         REQUEST_FAILED},
        {"206 with the wrong Content-Range", 1,
         [](const std::string& c, int64_t, int64_t) { return Partial(c, 0, 999, "bytes 0-999/3000", 1000); },
         REQUEST_FAILED},
        {"503 after two good sections", 2,
         [](const std::string&, int64_t, int64_t) {
             // Section 2 answers busy after sections 0 and 1 were accepted, so 2000 bytes must
             // stay in the file.
             return std::string(
                 "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy");
         },
         REQUEST_FAILED},
        {"body cut mid-section", 1,
         [](const std::string& c, int64_t s, int64_t e) {
             // Content-Length stays 1000 while 400 bytes arrive: the body ends early, and the
             // fetch fails even though the server's next attempt would answer properly.
             return Partial(c, s, e, "bytes " + std::to_string(s) + "-" + std::to_string(e) + "/3000", 400);
         },
         REQUEST_FAILED},
    };
    for (const SectionCase& test : cases) {
        SCOPED_TRACE(test.name);
        // A fresh folder per case, so no .tmp carries over between cases.
        testsupport::TempFolder dir;
        ScriptedServer server(m_content, [&](const std::string& c, int64_t s, int64_t e, int attempt) {
            // Only the first request for the faulty section's start is spoiled (e.g. start 1000
            // for section 1); every later attempt and every other section gets Good.
            bool faulty = s == static_cast<int64_t>(test.faultySection) * kSectionSize && attempt == 0;
            return faulty ? test.spoil(c, s, e) : Good(c, s, e);
        });
        std::string target = (dir / "setup.bin").string();
        Sections sections(server.Url(), target);
        for (size_t i = 0; i < test.faultySection; ++i) {
            ASSERT_EQ(sections.Fetch(m_client, i)->GetStatus(), REQUEST_SUCCEEDED);
        }
        auto spoiled = sections.Fetch(m_client, test.faultySection);
        EXPECT_EQ(spoiled->GetStatus(), test.expected) << spoiled->GetErrMsg();
        EXPECT_FALSE(spoiled->GetErrMsg().empty());
        // Accepted bytes are faultySection times 1000: 2000 for the 503 case, 1000 for the others.
        size_t accepted = test.faultySection * kSectionSize;
        EXPECT_TRUE(ReadFile(target + ".tmp") == m_content.substr(0, accepted));
        // verify ran only for the accepted sections, never for the spoiled one.
        EXPECT_EQ(sections.Verified(), static_cast<int>(test.faultySection));

        // The owner retries the same section; the file continues at the right place.
        for (size_t i = test.faultySection; i < 3; ++i) {
            // The faulty start has already been counted once, so from here on the server answers
            // properly.
            auto worker = sections.Fetch(m_client, i);
            ASSERT_EQ(worker->GetStatus(), REQUEST_SUCCEEDED) << worker->GetErrMsg();
        }
        // The last section's verify cleared in-range, so finalising renamed the .tmp to the
        // target.
        EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
        EXPECT_TRUE(ReadFile(target) == m_content);
    }
}

// Section 0 first gets 600 of its 1000 bytes, then whole replies. The request retries by itself,
// and a .tmp of exactly 1000 bytes shows the 600 cut bytes were not kept ahead of the retry.
TEST_F(RangedDownloadTest, FirstSectionRetriedAfterAPartialBodyStartsClean) {
    ScriptedServer server(m_content, [](const std::string& c, int64_t s, int64_t e, int attempt) {
        std::string range = "bytes " + std::to_string(s) + "-" + std::to_string(e) + "/3000";
        return Partial(c, s, e, range, attempt == 0 ? 600 : static_cast<size_t>(e - s + 1));
    });
    std::string target = (m_dir / "setup.bin").string();
    Sections sections(server.Url(), target);
    auto first = sections.Fetch(m_client, 0);
    EXPECT_EQ(first->GetStatus(), REQUEST_SUCCEEDED) << first->GetErrMsg();
    EXPECT_EQ(first->GetHeader()->GetLeftRetryTimes(), 2u);
    EXPECT_TRUE(ReadFile(target + ".tmp") == m_content.substr(0, 1000));
    // The file the first section opened is the one the later sections continue.
    auto second = sections.Fetch(m_client, 1);
    EXPECT_EQ(second->GetRequestFile(), sections.File());
}

struct ResumeCase {
    const char* name;
    std::function<std::string(const std::string& content, int64_t start, int64_t end)> answer;
    RequestStatus expected;
    bool completes;  // the file ends as the whole content; otherwise the partial file is kept as it was
};

// Each case starts from a 1200-byte .tmp, with resume on and no range controller.
TEST_F(RangedDownloadTest, ResumedDownloadAcceptsOnlyAMatchingContinuation) {
    const ResumeCase cases[] = {
        {"206 from the offset", [](const std::string& c, int64_t s, int64_t e) { return Good(c, s, e); },
         REQUEST_SUCCEEDED, true},
        {"200 with the whole file starts over",
         [](const std::string& c, int64_t, int64_t) { return Whole(c); }, REQUEST_SUCCEEDED, true},
        {"206 from elsewhere",
         [](const std::string& c, int64_t, int64_t) {
             // The Content-Range starts at 0 although the partial file ends at 1200, so this reply
             // cannot continue it.
             return Partial(c, 0, 2999, "bytes 0-2999/3000", 3000);
         },
         REQUEST_FAILED, false},
        {"503",
         [](const std::string&, int64_t, int64_t) {
             return std::string("HTTP/1.1 503 Busy\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy");
         },
         REQUEST_FAILED, false},
    };
    for (const ResumeCase& test : cases) {
        SCOPED_TRACE(test.name);
        testsupport::TempFolder dir;
        ScriptedServer server(
            m_content, [&](const std::string& c, int64_t s, int64_t e, int) { return test.answer(c, s, e); });
        std::string target = (dir / "setup.bin").string();
        WriteFile(target + ".tmp", m_content.substr(0, 1200));
        HttpHead head(HttpHead::VERB_GET);
        head.m_url = server.Url();
        head.m_downloadPath = target;
        head.m_bResume = true;
        auto worker = Run(head);
        EXPECT_EQ(worker->GetStatus(), test.expected) << worker->GetErrMsg();
        if (test.completes) {
            EXPECT_TRUE(ReadFile(target) == m_content);
        } else {
            // On failure no target appears, and the 1200 bytes stay untouched.
            EXPECT_FALSE(std::filesystem::exists(target));
            EXPECT_TRUE(ReadFile(target + ".tmp") == m_content.substr(0, 1200));
        }
    }
}

// Without resume, the first reply is cut 1700 bytes short, leaving 1300 body bytes. The file
// equals the content only if the retry started from an empty file instead of appending to those
// bytes.
TEST_F(RangedDownloadTest, RetriedDownloadWithoutResumeStartsFromAnEmptyFile) {
    ScriptedServer server(m_content, [](const std::string& c, int64_t, int64_t, int attempt) {
        std::string whole = Whole(c);
        return attempt == 0 ? whole.substr(0, whole.size() - 1700) : whole;
    });
    std::string target = (m_dir / "setup.bin").string();
    HttpHead head(HttpHead::VERB_GET);
    head.m_url = server.Url();
    head.m_downloadPath = target;
    auto worker = Run(head);
    EXPECT_EQ(worker->GetStatus(), REQUEST_SUCCEEDED) << worker->GetErrMsg();
    EXPECT_TRUE(ReadFile(target) == m_content);
}

TEST_F(RangedDownloadTest, StalledDownloadEndsAndKeepsOnlyWholeSections) {
    HttpSettings::Values values;
    // This is a fresh Values, so the retry waits are set again here next to the one-second stall
    // limit.
    values.retryWaitsMs = {10, 10, 10};
    values.stallSeconds = 1;
    ASSERT_TRUE(HttpSettings::Apply(values));
    std::atomic<bool> finished{false};
    // The headers come, then nothing: the peer is alive but stalled.
    RawServer stalling([&finished](Poco::Net::StreamSocket& socket, const std::string&) {
        std::string content = PatternBytes(kTotalSize);
        // Sends the headers of a 206 for section 1 with zero body bytes.
        std::string reply = Partial(content, 1000, 1999, "bytes 1000-1999/3000", 0);
        socket.sendBytes(reply.data(), static_cast<int>(reply.size()));
        // Holds the connection open without sending, for at most 30 s (3000 x 10 ms) or until the
        // test sets finished.
        for (int i = 0; i < 3000 && !finished; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    std::string target = (m_dir / "setup.bin").string();
    // Section 0 is already on disk as the .tmp that the stalled section would continue.
    WriteFile(target + ".tmp", m_content.substr(0, 1000));
    // A download file with resume, kept in range so that finalising does not rename it.
    auto file = std::make_shared<RequestFile>(true, "", true);
    file->SetFileName(target);
    file->SetInRange(true);
    RangeController::VerifyFunction verify = [](std::shared_ptr<RequestFile>,
                                                std::shared_ptr<RangeController>) { return true; };
    auto controller = std::make_shared<RangeController>(1000, 1999, verify);
    controller->SetRequestFile(file);
    HttpHead head(HttpHead::VERB_GET);
    head.m_url = stalling.Url("/setup.bin");
    head.m_downloadPath = target;
    head.SetRangeController(controller);
    auto worker = Run(head);
    // Lets the stalling handler return once the request has ended.
    finished = true;
    EXPECT_EQ(worker->GetStatus(), REQUEST_TIMEOUT) << worker->GetErrMsg();
    EXPECT_TRUE(ReadFile(target + ".tmp") == m_content.substr(0, 1000));
}

}  // namespace
