#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/TempDir.h"
#include "support/TestServer.h"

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

    TempDir root;
    TestServer server;
};
