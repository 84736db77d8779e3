#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testing/TempFolder.h"
#include "testing/TestHttpServer.h"

// The answer the stand-ins for storage and feedback give: `status` with an empty JSON object, after
// `delay`, with a "Location" header when `location` is not empty.
testsupport::TestHttpServer::Reply JsonReply(int status, std::chrono::milliseconds delay = {},
                                             const std::string& location = "");

// Shared set-up of the tool's tests: private runtime, configuration and home folders (so pipes, locks
// and files never meet another test's), the shared configuration pointing at a local server standing
// in for storage and feedback, and a folder of host logs.
class ToolTestBase : public testing::Test {
protected:
    ToolTestBase();
    ~ToolTestBase() override;

    std::filesystem::path ConfigDir() const { return root.Path() / "config" / "Skein"; }
    std::filesystem::path TempFolder() const { return ConfigDir() / "temp"; }
    std::filesystem::path LogDir() const { return root.Path() / "logs"; }
    // Files left in the upload temp folder (a zip or a part of one).
    size_t ZipsLeft() const;

    testsupport::TempFolder root{"skeinery-test"};
    // Every answer closes its connection, as the storage and feedback servers' do.
    testsupport::TestHttpServer server{testsupport::TestHttpServer::Options{.keepAlive = false}};
};
