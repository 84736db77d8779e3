/*
 * Tests that os::OutputFile::Create puts a fresh file at the output's name, whatever was there
 * before. It covers a hard link, a symbolic link and a stale file open to everyone, and checks
 * that writes never reach another file and that the new file is owner-only. It also checks that
 * Create fails when the name cannot be freed: a folder with contents in its place, or a missing
 * parent folder. ReadFile and WriteFile are binary helpers used for setup and for checks.
 */
#include "os/OutputFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/TempFolder.h"

using testsupport::TempFolder;

namespace {

namespace fs = std::filesystem;

// Copies the whole stream buffer in binary mode, so the bytes compared are exactly what is on
// disk.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Whatever was planted at the output's name keeps its bytes; the output is always a new private file.
TEST(OutputFile, ANamePlantedBeforeIsReplacedNeverWrittenThrough) {
    TempFolder folder;
    const std::string output = folder / "logs.zip.part";
    // Each planting pairs a name for SCOPED_TRACE with a function that puts something at the
    // output's name before Create runs.
    const struct {
        const char* name;
        void (*plant)(const TempFolder&, const std::string&);
    } plantings[] = {
        {"hard link to another file",
         [](const TempFolder& f, const std::string& at) { fs::create_hard_link(f / "victim", at); }},
        {"symbolic link to another file",
         [](const TempFolder& f, const std::string& at) { fs::create_symlink(f / "victim", at); }},
        {"stale file others may read",
         [](const TempFolder&, const std::string& at) {
             WriteFile(at, "stale bytes");
             fs::permissions(at, fs::perms::all);
         }},
    };
    for (const auto& planting : plantings) {
        SCOPED_TRACE(planting.name);
        // The victim is rewritten and the output removed on every round, so one planting's result
        // cannot leak into the next.
        WriteFile(folder / "victim", "the victim's bytes");
        fs::remove(output);
        planting.plant(folder, output);

        std::optional<os::OutputFile> file = os::OutputFile::Create(output);
        ASSERT_TRUE(file.has_value());
        ASSERT_TRUE(file->WriteAt(0, "new", 3));

        EXPECT_EQ(ReadFile(folder / "victim"), "the victim's bytes");
        EXPECT_EQ(ReadFile(output), "new");
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(output)));
        // A link count of 1 shows the name no longer shares an inode with the victim or with
        // anything else.
        EXPECT_EQ(fs::hard_link_count(output), 1u);
        // The mode must be exactly owner read and write, even after the stale file was given every
        // permission bit.
        EXPECT_EQ(fs::status(output).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        struct stat info {};
        ASSERT_EQ(::stat(output.c_str(), &info), 0);
        // The handle's inode must be the one now found by name, so what WriteAt writes is what
        // readers of the path see.
        EXPECT_EQ(file->Inode(), info.st_ino);
    }
}

TEST(OutputFile, ANameThatCannotBeFreedFailsTheCreate) {
    TempFolder folder;
    // A folder with contents cannot simply be removed to free the name; the next check also
    // requires Create to leave its contents alone.
    fs::create_directories(folder / "taken/inside");
    EXPECT_FALSE(os::OutputFile::Create(folder / "taken").has_value());
    EXPECT_TRUE(fs::is_directory(folder / "taken/inside"));
    // The parent folder "missing" does not exist, and Create fails instead of making it.
    EXPECT_FALSE(os::OutputFile::Create(folder / "missing/file").has_value());
}

}  // namespace
