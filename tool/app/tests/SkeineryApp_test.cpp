// The user's journey through the real dialogs (Qt offscreen), in one process: the tool announced to a
// stand-in helper pipe, the startup record sent over the tool's pipe, buttons clicked as a user does.

#include "SkeineryApp.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <QApplication>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "CCommAgentRequest.h"
#include "CDialogWindow.h"
#include "support/HelperPipe.h"
#include "support/ToolTestBase.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kFeedbackPrefix = "/skein/v1/feedback";
// Ends a journey that went wrong instead of hanging the test.
constexpr int kGuardMs = 60000;
constexpr int kGuardExitCode = 99;

class StartupSender : public CCommAgentRequest {
public:
    StartupSender() : CCommAgentRequest(1, L"\\\\.\\Pipe\\Skein") {}
};

// Runs `action` on the UI thread once `dialog` is shown, from whatever loop runs then.
void WhenShown(CBaseDialog& dialog, std::function<void()> action) {
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, &dialog, action] {
        if (dialog.Window() && dialog.Window()->isVisible()) {
            timer->stop();
            timer->deleteLater();
            action();
        }
    });
    timer->start(20);
}

class SkeineryAppTest : public ToolTestBase {
protected:
    SkeineryAppTest() : application(argc, argv) {}

    // Runs the tool until it finishes; the record goes over the pipe once the tool has announced itself.
    int Journey(SkeineryApp& app) {
        auto sent = std::async(std::launch::async, [this] {
            if (helper.WaitFor(ToolStarted, 20s).type != ToolStarted) {
                return -1;
            }
            return StartupSender().Send(StartupInfo,
                                        Json::writeString(Json::StreamWriterBuilder(), Record()));
        });
        // A modal dialog's loop outlives a quit of the outer loop, so the guard closes the dialogs too.
        QTimer::singleShot(kGuardMs, qApp, [&app] {
            app.Ui().CloseAll();
            app.Quit(kGuardExitCode);
        });
        const int exitCode = app.Run(false);
        EXPECT_EQ(sent.get(), 0);
        return exitCode;
    }

    Json::Value Record() const {
        Json::Value record;
        record["userNo"] = "123";
        record["deviceId"] = "DEVICE";
        record["ticketId"] = "tick";
        record["serverType"] = "local";
        record["service"] = "Ferrow";
        record["serviceId"] = "Kestrel";
        record["cookie"] = "KESTREL_LOC=jp1; a=b";
        record["logDir"] = LogDir().string();
        record["appLang"] = "en";
        record["payload"] = R"({"type": 10, "selfId": 501, "ticketId": "tick", "trackNo": "T-1"})";
        return record;
    }

    std::vector<int> Actions() const {
        std::vector<int> actions;
        for (const testsupport::TestHttpServer::Request& request : server.RequestsTo(kFeedbackPrefix)) {
            Json::Value report;
            std::istringstream body(request.body);
            EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), body, &report, nullptr));
            actions.push_back(report["clientAction"].asInt());
        }
        return actions;
    }

    Json::Value State() const {
        Json::Value state;
        std::ifstream in(ConfigDir() / "123.json");
        EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &state, nullptr));
        return state;
    }

    int argc = 1;
    char name[16] = "Skeinery";
    char* argv[2] = {name, nullptr};
    QApplication application;
    HelperPipe helper;
};

TEST_F(SkeineryAppTest, AgreeUploadAndCloseTheCompletionDialog) {
    SkeineryApp app;
    bool completionShown = false;
    WhenShown(app.Ui().AgreementDialog(), [&] {
        WhenShown(app.Ui().CompleteDialog(), [&] {
            completionShown = true;
            app.Ui().CompleteDialog().Button()->click();
        });
        app.Ui().AgreementDialog().LeftButton()->click();
    });
    EXPECT_EQ(Journey(app), 0);
    EXPECT_TRUE(completionShown);
    EXPECT_EQ(Actions(), (std::vector<int>{11, 50}));
    EXPECT_EQ(State()["userAgreement"].asInt(), 1);
    EXPECT_EQ(State()["logUploadResult"].asInt(), 1);
    EXPECT_EQ(helper.WaitFor(UploadCompleted, 5s).type, UploadCompleted);
    EXPECT_EQ(ZipsLeft(), 0u);
}

TEST_F(SkeineryAppTest, RefuseEndsTheToolWithoutAnotherDialog) {
    SkeineryApp app;
    WhenShown(app.Ui().AgreementDialog(), [&] { app.Ui().AgreementDialog().RightButton()->click(); });
    EXPECT_EQ(Journey(app), 0);
    EXPECT_EQ(Actions(), (std::vector<int>{12}));
    EXPECT_EQ(State()["userAgreement"].asInt(), 2);
    EXPECT_FALSE(app.Ui().ProgressDialog().IsWindow());
    EXPECT_TRUE(server.RequestsTo("/k/").empty());
}

TEST_F(SkeineryAppTest, FinishWhileAskingClosesTheQuestionAndRecordsNothing) {
    SkeineryApp app;
    std::thread finisher;
    // As the parent watch does when the host ends: Finish from another thread.
    WhenShown(app.Ui().AgreementDialog(),
              [&] { finisher = std::thread([&app] { app.Manager().Finish(); }); });
    EXPECT_EQ(Journey(app), 0);
    finisher.join();
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_FALSE(std::filesystem::exists(ConfigDir() / "123.json"));
}

}  // namespace
