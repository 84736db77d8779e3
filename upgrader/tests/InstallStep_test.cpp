/*
 * Tests InstallStep by running installers and unpacking updater packs, observing it only through a
 * recording progress sink, a log callback, an outcome callback and an output stream. MakeStep
 * wires those four into fixture fields, so each test reads back what one run reported. The
 * installer tests use a Windows test image, a shell script and a file that cannot be executed. The
 * unpack tests write zip packs with the Poco zip library and then patch their bytes to build
 * escaping names, Unix file types, too many entries and size headers that lie. Every refused pack
 * must report "installFinished -1", log exactly one "unzip updater pack fail : " line and leave
 * nothing written.
 */
#include "InstallStep.h"

#include <Poco/DateTime.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "PackUnpacker.h"
#include "os/Process.h"
#include "support/Installers.h"
#include "support/RecordingProgress.h"
#include "support/WineServerStop.h"
#include "testing/ChildProgram.h"
#include "testing/TempFolder.h"

using testsupport::ChildProgram;
using testsupport::TempFolder;

using testing::ElementsAre;

namespace {

// One log callback call as the step made it; the defaulted == and the PrintTo below let
// ElementsAre compare and print whole entries.
struct LogLine {
    int level;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

void PrintTo(const LogLine& line, std::ostream* out) { *out << line.level << ": " << line.text; }

class InstallStepTest : public testing::Test {
protected:
    // Builds a fresh step around the fixture's current m_progress, so a test that replaces
    // m_progress before calling this sees only the new run's reports.
    InstallStep MakeStep() {
        return InstallStep(
            m_progress,
            [this](int level, std::string_view text) {
                m_log.push_back({level, std::string(text)});
            },
            [this](bool succeeded) { m_outcome = succeeded; }, m_out);
    }

    TempFolder m_folder;
    std::shared_ptr<RecordingProgress> m_progress = std::make_shared<RecordingProgress>();
    std::vector<LogLine> m_log;
    // Stays empty until the outcome callback fires, so comparing it with true or false also checks
    // that the callback was called.
    std::optional<bool> m_outcome;
    std::ostringstream m_out;
};

// With KESTREL_INSTALLER_EXIT at 3 the run is expected to end in result 3. The outcome is then
// false, yet progress still shows "install 100" and then "installFinished 0", because the
// installer did start and finish.
TEST_F(InstallStepTest, WindowsInstallerRunsThroughWineWithItsExitCodeLogged) {
    const std::string installer = m_folder / "UNKNOWNInst.exe";
    std::filesystem::copy_file(installers::Path("signed.exe"), installer);
    ::setenv("KESTREL_INSTALLER_EXIT", "3", 1);
    // The variable is unset right after the run so that it cannot reach installers started by
    // later tests.
    MakeStep().RunInstaller(installer);
    ::unsetenv("KESTREL_INSTALLER_EXIT");

    // The marker holds the arguments the installer was given, so "/m\n" means exactly one
    // argument, "/m".
    EXPECT_EQ(ChildProgram::ReadFile(m_folder / "installer-marker.txt"), "/m\n");
    EXPECT_EQ(m_outcome, false);
    EXPECT_THAT(m_progress->Reports(), ElementsAre("install 100", "installFinished 0"));
    EXPECT_THAT(m_log, ElementsAre(LogLine{5, "start execute installation"},
                                   LogLine{3, "execute installation result : 3"}));
    EXPECT_EQ(m_out.str(), "run intallation...\n");
}

TEST_F(InstallStepTest, NativeInstallerThatSucceeds) {
    const std::string installer = m_folder / "install.sh";
    // The script writes each of its arguments on its own line into "marker" beside itself, which
    // is how the test sees that the step passes "/m".
    std::ofstream(installer) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/marker\"\n";
    // Gives the owner execute permission; without it the script would fail to start, as in
    // InstallerThatCannotStart.
    std::filesystem::permissions(installer, std::filesystem::perms::owner_all);
    MakeStep().RunInstaller(installer);

    EXPECT_EQ(ChildProgram::ReadFile(m_folder / "marker"), "/m\n");
    EXPECT_EQ(m_outcome, true);
    EXPECT_THAT(m_progress->Reports(), ElementsAre("install 100", "installFinished 0"));
    EXPECT_EQ(m_log.back(), (LogLine{3, "execute installation result : 0"}));
}

// The file has no execute permission, so it never runs: only "installFinished -1" is reported,
// with no "install 100" before it.
TEST_F(InstallStepTest, InstallerThatCannotStart) {
    const std::string installer = m_folder / "not-executable";
    std::ofstream(installer) << "#!/bin/sh\nexit 0\n";
    MakeStep().RunInstaller(installer);

    EXPECT_EQ(m_outcome, false);
    EXPECT_THAT(m_progress->Reports(), ElementsAre("installFinished -1"));
    EXPECT_THAT(m_log, ElementsAre(LogLine{5, "start execute installation"},
                                   LogLine{3, "execute installation fail"}));
}

// A zip written by the zip library itself, with the given entries (name, content).
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::ofstream out(path, std::ios::binary);
    // The true argument tells the library that the output stream can seek.
    Poco::Zip::Compress compress(out, true);
    for (const auto& [name, content] : entries) {
        std::istringstream in(content);
        // Unix-style paths keep "lib/libhttp.so" as an entry inside a folder, so the unpack has to
        // create "lib".
        compress.addFile(in, Poco::DateTime(), Poco::Path(name, Poco::Path::PATH_UNIX));
    }
    // close writes the central directory; without it the file is not a readable zip.
    compress.close();
}

// The old "Hoistwell" is longer than the new one, so reading back exactly "new program" shows the
// file was truncated and not just overwritten at its start. "kept.txt" shows that files absent
// from the pack survive.
TEST_F(InstallStepTest, PackUnpacksWithFoldersOverwritingExistingFiles) {
    const std::string pack = m_folder / "NewUpgrader.zip";
    WriteZip(pack, {{"Hoistwell", "new program"}, {"lib/libhttp.so", "new library"}});
    const std::string target = m_folder / "NewUpdaterFiles";
    std::filesystem::create_directories(target);
    std::ofstream(target + "/Hoistwell") << "old program, longer than the new one";
    std::ofstream(target + "/kept.txt") << "kept";

    MakeStep().UnpackUpdaterPack(pack, target);

    EXPECT_EQ(ChildProgram::ReadFile(target + "/Hoistwell"), "new program");
    EXPECT_EQ(ChildProgram::ReadFile(target + "/lib/libhttp.so"), "new library");
    EXPECT_EQ(ChildProgram::ReadFile(target + "/kept.txt"), "kept");
    EXPECT_THAT(m_progress->Reports(), ElementsAre("installFinished 0"));
    EXPECT_TRUE(m_log.empty());
}

TEST_F(InstallStepTest, CorruptPackFailsWithTheLibrarysReason) {
    const std::string pack = m_folder / "NewUpgrader.zip";
    // The bytes begin like a zip local header but are no archive, so the library's own reason has
    // to follow the prefix; the size check makes sure that reason is not empty.
    std::ofstream(pack, std::ios::binary) << "PK\x03\x04 this is not really a zip archive";
    MakeStep().UnpackUpdaterPack(pack, m_folder / "NewUpdaterFiles");

    EXPECT_THAT(m_progress->Reports(), ElementsAre("installFinished -1"));
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_EQ(m_log[0].level, 3);
    EXPECT_THAT(m_log[0].text, testing::StartsWith("unzip updater pack fail : "));
    EXPECT_GT(m_log[0].text.size(), std::string("unzip updater pack fail : ").size());
}

TEST_F(InstallStepTest, BytesThatAreNoZipFail) {
    const std::string pack = m_folder / "NewUpgrader.zip";
    // With no zip signature anywhere in the bytes, the failure names the pack path as "no file
    // found in".
    std::ofstream(pack, std::ios::binary) << "0123456789";
    MakeStep().UnpackUpdaterPack(pack, m_folder / "NewUpdaterFiles");
    EXPECT_THAT(m_progress->Reports(), ElementsAre("installFinished -1"));
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_EQ(m_log[0].text, "unzip updater pack fail : no file found in " + pack);
}

TEST_F(InstallStepTest, MissingPackFails) {
    MakeStep().UnpackUpdaterPack(m_folder / "NewUpgrader.zip", m_folder / "NewUpdaterFiles");
    EXPECT_THAT(m_progress->Reports(), ElementsAre("installFinished -1"));
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_THAT(m_log[0].text, testing::StartsWith("unzip updater pack fail : "));
}

TEST_F(InstallStepTest, EntryLeadingOutOfTheFolderFailsTheUnpack) {
    const std::string pack = m_folder / "NewUpgrader.zip";
    // The library refuses to write such a name, so one of the same length is renamed in the bytes.
    WriteZip(pack, {{"good.txt", "fine"}, {"XX/escaped.txt", "outside"}});
    std::string bytes = ChildProgram::ReadFile(pack);
    // Every occurrence is replaced, which covers the name in both the local and the central
    // header.
    for (size_t at = bytes.find("XX/"); at != std::string::npos; at = bytes.find("XX/", at)) {
        bytes.replace(at, 3, "../");
    }
    std::ofstream(pack, std::ios::binary | std::ios::trunc) << bytes;
    // The target is nested in "deep" so that an escaped entry would land in "deep/", the folder
    // the check looks in.
    const std::string target = m_folder / "deep/NewUpdaterFiles";
    MakeStep().UnpackUpdaterPack(pack, target);

    EXPECT_FALSE(std::filesystem::exists(m_folder / "deep/escaped.txt"));
    EXPECT_THAT(m_progress->Reports(), ElementsAre("installFinished -1"));
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_THAT(m_log[0].text, testing::StartsWith("unzip updater pack fail : "));
}

}  // namespace

namespace {

// Writes value little-endian over four bytes at `at`; for example 0x01020304 becomes 04 03 02 01.
void PatchLe32(std::string& bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// The offset of the first central directory header of a zip's bytes.
size_t CentralHeader(const std::string& bytes) { return bytes.find(std::string("PK\x01\x02", 4)); }

// Marks the first central directory entry as made on Unix with the file mode `mode`.
void SetUnixMode(const std::string& pack, uint32_t mode) {
    std::string bytes = ChildProgram::ReadFile(pack);
    const size_t central = CentralHeader(bytes);
    ASSERT_NE(central, std::string::npos);
    // Offset 5 is the high byte of the "version made by" field, which names the host system; only
    // with 3 (Unix) is the mode in the external attributes read as Unix.
    bytes[central + 5] = 3;  // made by: Unix
    // Offset 38 holds the external attributes, and a Unix mode sits in their upper 16 bits, hence
    // the shift.
    PatchLe32(bytes, central + 38, mode << 16);
    std::ofstream(pack, std::ios::binary | std::ios::trunc) << bytes;
}

// A pack whose only entry inflates from a few hundred KiB to `size` zero bytes.
void WriteZeros(const std::string& pack, const std::string& scratch, uint64_t size) {
    { std::ofstream(scratch, std::ios::binary | std::ios::trunc); }
    // A freshly emptied file grown by resize_file reads as zeros, which the deflater shrinks to a
    // small entry.
    std::filesystem::resize_file(scratch, size);  // sparse: nothing to write
    std::ofstream out(pack, std::ios::binary | std::ios::trunc);
    Poco::Zip::Compress compress(out, true);
    compress.addFile(Poco::Path(scratch), Poco::Path("zeros.bin", Poco::Path::PATH_UNIX));
    compress.close();
    // Only the pack is needed afterwards; removing the scratch file keeps it out of the folder's
    // byte count.
    std::filesystem::remove(scratch);
}

// Sums the sizes of the regular files under folder; with the error_code a missing folder yields 0
// instead of throwing.
uint64_t BytesUnder(const std::string& folder) {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
        if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
}

}  // namespace

// Mode 0100644 is a regular file and 0644 carries no type bits; both are accepted. The symbolic
// link, character device and named pipe types are refused.
TEST_F(InstallStepTest, EntriesThatAreNoRegularFileOrFolderFailTheUnpack) {
    struct Case {
        const char* name;
        uint32_t mode;
        bool refused;
    };
    // Each iteration removes the target and resets the log and the recorder, so a case sees only
    // its own run.
    for (const Case& c : {Case{"regular file", 0100644, false}, Case{"folder-less mode bits", 0644, false},
                          Case{"symbolic link", 0120777, true}, Case{"character device", 0020666, true},
                          Case{"named pipe", 0010644, true}}) {
        const std::string pack = m_folder / "NewUpgrader.zip";
        WriteZip(pack, {{"good.txt", "fine"}});
        SetUnixMode(pack, c.mode);
        const std::string target = m_folder / "NewUpdaterFiles";
        std::filesystem::remove_all(target);
        m_log.clear();
        m_progress = std::make_shared<RecordingProgress>();
        MakeStep().UnpackUpdaterPack(pack, target);
        if (!c.refused) {
            EXPECT_THAT(m_progress->Reports(), ElementsAre("installFinished 0")) << c.name;
            continue;
        }
        EXPECT_THAT(m_progress->Reports(), ElementsAre("installFinished -1")) << c.name;
        ASSERT_EQ(m_log.size(), 1u) << c.name;
        EXPECT_THAT(m_log[0].text,
                    testing::StartsWith("unzip updater pack fail : entry good.txt is neither a "
                                        "regular file nor a folder"))
            << c.name;
        // The refusal happens before extraction, so even the acceptable-looking name is not
        // written.
        EXPECT_FALSE(std::filesystem::exists(target + "/good.txt")) << c.name << ": nothing is written";
    }
}

TEST_F(InstallStepTest, PacksWithMoreEntriesThanTheBoundFail) {
    // Exactly kMaxEntries is accepted, and one more is refused, with the message giving the bound
    // as 10000.
    for (const size_t count : {PackUnpacker::kMaxEntries, PackUnpacker::kMaxEntries + 1}) {
        std::vector<std::pair<std::string, std::string>> entries;
        for (size_t i = 0; i < count; ++i) entries.emplace_back("f/" + std::to_string(i), "x");
        const std::string pack = m_folder / "NewUpgrader.zip";
        WriteZip(pack, entries);
        const std::string target = m_folder / "NewUpdaterFiles";
        std::filesystem::remove_all(target);
        m_log.clear();
        m_progress = std::make_shared<RecordingProgress>();
        MakeStep().UnpackUpdaterPack(pack, target);
        if (count == PackUnpacker::kMaxEntries) {
            EXPECT_THAT(m_progress->Reports(), ElementsAre("installFinished 0"));
            continue;
        }
        EXPECT_THAT(m_progress->Reports(), ElementsAre("installFinished -1"));
        ASSERT_EQ(m_log.size(), 1u);
        EXPECT_EQ(m_log[0].text, "unzip updater pack fail : more than 10000 entries");
        // Refusal on the entry count comes before any entry is written, so the "f" folder never
        // appears.
        EXPECT_FALSE(std::filesystem::exists(target + "/f")) << "nothing is written";
    }
}

TEST_F(InstallStepTest, ZipBombsFailWithinTheBoundEvenWhenTheirHeadersLie) {
    const std::string pack = m_folder / "NewUpgrader.zip";
    // Both headers honestly declare kMaxTotalBytes + 1, so the refusal comes from the declared
    // size alone and nothing is inflated.
    WriteZeros(pack, m_folder / "zeros", PackUnpacker::kMaxTotalBytes + 1);
    const std::string target = m_folder / "NewUpdaterFiles";
    MakeStep().UnpackUpdaterPack(pack, target);
    EXPECT_THAT(m_progress->Reports(), ElementsAre("installFinished -1"));
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_EQ(m_log[0].text, "unzip updater pack fail : more than 536870912 bytes declared");
    EXPECT_EQ(BytesUnder(target), 0u);

    // The same bytes claiming 16 bytes in both headers: counted while inflating, stopped at the bound.
    std::string bytes = ChildProgram::ReadFile(pack);
    const uint32_t real = static_cast<uint32_t>(PackUnpacker::kMaxTotalBytes + 1);
    // Patches a 4-byte field to 16 only when it holds the real size, so an offset that misses the
    // field leaves the bytes unchanged.
    auto patchSize = [&bytes, real](size_t at) {
        std::string field = bytes.substr(at, 4);
        std::string expected(4, '\0');
        PatchLe32(expected, 0, real);
        if (field == expected) PatchLe32(bytes, at, 16);
    };
    // Offset 22 is the uncompressed size in the local header of the first entry, which starts the
    // file.
    patchSize(22);
    // The central directory record holds its own copy of the uncompressed size at offset 24.
    patchSize(CentralHeader(bytes) + 24);
    std::ofstream(pack, std::ios::binary | std::ios::trunc) << bytes;
    m_log.clear();
    m_progress = std::make_shared<RecordingProgress>();
    MakeStep().UnpackUpdaterPack(pack, target);
    EXPECT_THAT(m_progress->Reports(), ElementsAre("installFinished -1"));
    ASSERT_EQ(m_log.size(), 1u);
    // With both headers claiming 16 bytes, only the count kept while inflating can stop the entry,
    // so the message changes to "bytes unpacked" and what reached disk stays within the bound.
    EXPECT_EQ(m_log[0].text, "unzip updater pack fail : ZIP Exception: more than 536870912 bytes unpacked");
    EXPECT_LE(BytesUnder(target), PackUnpacker::kMaxTotalBytes);
}
