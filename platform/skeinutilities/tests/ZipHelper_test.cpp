#include "ZipHelper.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "StringConvert.h"
#include "ZlibWrapper.h"
#include "support/TlsTestServer.h"
#include "testing/TempFolder.h"
#include "testing/TestHttpServer.h"

namespace fs = std::filesystem;

namespace {

// Skipped files are named in the debug output; the sink reads the switch once, at first use.
[[maybe_unused]] const bool kDebugOutputOn = ::setenv("KESTREL_DEBUG", "1", 1) == 0;

// The entries of a zip as `unzip -Z1` lists them (folders end in '/').
std::set<std::string> EntryNames(const std::string& zipPath) {
    std::string listing;
    EXPECT_EQ(skeintest::RunCommand("unzip -Z1 '" + zipPath + "'", &listing), 0) << listing;
    std::set<std::string> names;
    size_t start = 0;
    for (size_t end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
        names.insert(listing.substr(start, end - start));
    }
    return names;
}

// Every file below `folder`, by path relative to it, with its content.
std::map<std::string, std::string> FilesBelow(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), folder).generic_string()] = skeintest::ReadFile(entry.path());
        }
    }
    return files;
}

class ZipHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        skeintest::WriteFile(Logs() + "/client.log", "line 1\nline 2\n");
        skeintest::WriteFile(Logs() + "/sub/\xED\x95\x9C.log", std::string(200000, 'k'));
        fs::create_directories(Logs() + "/empty");
    }
    std::string Logs() const { return (m_dir / "logs").string(); }
    std::string Temp() const { return (m_dir / "temp").string(); }

    testsupport::TempFolder m_dir;
};

TEST_F(ZipHelperTest, PacksAFolderIntoAZipThatUnzipAccepts) {
    const auto before = std::chrono::system_clock::now();
    ZipHelper zip;
    ASSERT_TRUE(zip.Run(StringToWString(Logs()), L"20240131235959", StringToWString(Temp())));
    ASSERT_TRUE(zip.IsValid());
    EXPECT_EQ(zip.GetFileName(), L"20240131235959.zip");
    const std::string path = Temp() + "/20240131235959.zip";
    EXPECT_EQ(zip.GetZipPath(), StringToWString(path));
    EXPECT_EQ(zip.GetSize(), static_cast<int64_t>(fs::file_size(path)));
    EXPECT_GE(zip.GetCreatedAt(),
              std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
    EXPECT_FALSE(fs::exists(path + ".part"));

    std::string listing;
    ASSERT_EQ(skeintest::RunCommand("unzip -t '" + path + "'", &listing), 0) << listing;
    EXPECT_NE(listing.find("client.log"), std::string::npos);
    EXPECT_NE(listing.find("sub/"), std::string::npos);
    EXPECT_NE(listing.find("empty/"), std::string::npos);

    // The map view is the file, byte for byte.
    const char* view = zip.GetMapView();
    ASSERT_NE(view, nullptr);
    const std::string content = skeintest::ReadFile(path);
    EXPECT_EQ(std::memcmp(view, content.data(), content.size()), 0);

    // And it unpacks to the original folder.
    ASSERT_TRUE(ZlibWrapper::UnZip(path, (m_dir / "out").string()));
    EXPECT_EQ(skeintest::ReadFile((m_dir / "out/sub/\xED\x95\x9C.log").string()), std::string(200000, 'k'));

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the user's logs are for the user alone";

    EXPECT_TRUE(zip.Delete());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(zip.IsValid());
    EXPECT_EQ(zip.GetMapView(), nullptr);
}

TEST_F(ZipHelperTest, FailuresLeaveNoFileAndNoValidZip) {
    ZipHelper zip;
    EXPECT_FALSE(
        zip.Run(StringToWString((m_dir / "no-such-folder").string()), L"a", StringToWString(Temp())));
    EXPECT_FALSE(zip.IsValid());
    EXPECT_EQ(zip.GetSize(), -1);
    EXPECT_EQ(zip.GetMapView(), nullptr);
    EXPECT_FALSE(fs::exists(Temp() + "/a.zip"));

    // The target "folder" is a file: nothing can be written there.
    skeintest::WriteFile((m_dir / "blocker").string(), "file");
    EXPECT_FALSE(zip.Run(StringToWString(Logs()), L"b", StringToWString((m_dir / "blocker").string())));
    EXPECT_FALSE(zip.IsValid());

    // A valid zip followed by a failed run is no longer valid.
    ASSERT_TRUE(zip.Run(StringToWString(Logs()), L"c", StringToWString(Temp())));
    EXPECT_FALSE(
        zip.Run(StringToWString((m_dir / "no-such-folder").string()), L"c", StringToWString(Temp())));
    EXPECT_FALSE(zip.IsValid());
}

TEST_F(ZipHelperTest, ZipInsideTheSourceFolderDoesNotPackItself) {
    ZipHelper zip;
    ASSERT_TRUE(zip.Run(StringToWString(Logs()), L"self", StringToWString(Logs())));
    std::string listing;
    ASSERT_EQ(skeintest::RunCommand("unzip -l '" + Logs() + "/self.zip'", &listing), 0);
    EXPECT_EQ(listing.find(".part"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" 3 files"), std::string::npos) << listing;
}

TEST_F(ZipHelperTest, LargeFilesSurviveTheBlockwiseCompression) {
    // Files spanning several compression blocks (joined deflate streams) and an incompressible one,
    // next to a previous zip of the same name left with a loose mode.
    std::mt19937 random(11);
    std::string text;
    while (text.size() < 3'500'000) {
        text += "2026-12-13 10:00:" + std::to_string(random() % 60) + " [info] request " +
                std::to_string(random()) + " done\n";
    }
    std::string noise(2'600'000, '\0');
    for (char& c : noise) {
        c = static_cast<char>(random());
    }
    skeintest::WriteFile(Logs() + "/big/text.log", text);
    skeintest::WriteFile(Logs() + "/big/dump.bin", noise);
    skeintest::WriteFile(Logs() + "/big/empty.log", "");
    skeintest::WriteFile(Temp() + "/again.zip", "old");
    ::chmod((Temp() + "/again.zip").c_str(), 0644);

    ZipHelper zip;
    ASSERT_TRUE(zip.Run(StringToWString(Logs()), L"again", StringToWString(Temp())));
    const std::string path = Temp() + "/again.zip";
    std::string test;
    ASSERT_EQ(skeintest::RunCommand("unzip -t '" + path + "'", &test), 0) << test;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_TRUE(ZlibWrapper::UnZip(path, (m_dir / "out").string()));
    EXPECT_EQ(FilesBelow((m_dir / "out").string()), FilesBelow(Logs()));
    EXPECT_LT(zip.GetSize(), static_cast<int64_t>(noise.size() + text.size() / 2));
}

TEST_F(ZipHelperTest, MoreEntriesThanTheClassicEndRecordHolds) {
    // Years of small rotated logs: beyond 65535 entries the zip64 end records carry the count. Hard
    // links make the many entries cheap to set up (two sources: a file takes at most 65000 links).
    constexpr int kFiles = 66000;
    fs::create_directories(Logs() + "/old");
    const std::string sources[] = {Logs() + "/client.log", Logs() + "/seed.log"};
    skeintest::WriteFile(sources[1], "rotated\n");
    for (int i = 0; i < kFiles; ++i) {
        const std::string link = Logs() + "/old/" + std::to_string(i);
        ASSERT_EQ(::link(sources[i % 2].c_str(), link.c_str()), 0) << link << ": " << std::strerror(errno);
    }
    ZipHelper zip;
    ASSERT_TRUE(zip.Run(StringToWString(Logs()), L"many", StringToWString(Temp())));
    std::string listing;
    ASSERT_EQ(skeintest::RunCommand("unzip -t '" + Temp() + "/many.zip' | tail -1", &listing), 0);
    EXPECT_NE(listing.find("No errors detected"), std::string::npos) << listing;
    ASSERT_EQ(skeintest::RunCommand("unzip -l '" + Temp() + "/many.zip' | tail -1", &listing), 0);
    EXPECT_NE(listing.find(" " + std::to_string(kFiles + 4) + " files"), std::string::npos) << listing;
}

TEST_F(ZipHelperTest, LinksAreNeverFollowed) {
    // A secret outside the log folder, reachable through links of every kind.
    skeintest::WriteFile((m_dir / "home/.ssh/id_rsa").string(), "PRIVATE KEY");
    skeintest::WriteFile((m_dir / "home/notes/plan.txt").string(), "PRIVATE NOTES");
    const struct {
        const char* link;
        std::string target;
    } links[] = {
        {"id_rsa.log", (m_dir / "home/.ssh/id_rsa").string()},  // a file outside
        {"notes", (m_dir / "home/notes").string()},             // a folder outside
        {"sub/environ", "/proc/self/environ"},                  // a file the kernel makes
        {"relative.log", "../home/.ssh/id_rsa"},                // outside, by a relative path
        {"again.log", "client.log"},                            // inside: packed once, as client.log
        {"loop", "."},                                          // inside, a folder: no endless walk
        {"dangling.log", "no-such-file"},                       // nowhere
    };
    for (const auto& l : links) {
        fs::create_symlink(l.target, Logs() + "/" + l.link);
    }

    testing::internal::CaptureStderr();
    ZipHelper zip;
    ASSERT_TRUE(zip.Run(StringToWString(Logs()), L"links", StringToWString(Temp())));
    const std::string debug = testing::internal::GetCapturedStderr();

    EXPECT_EQ(EntryNames(Temp() + "/links.zip"),
              (std::set<std::string>{"client.log", "sub/\xED\x95\x9C.log", "empty/"}));
    std::set<std::wstring> leftOut;
    for (const std::wstring& name : zip.GetLeftOut()) leftOut.insert(name);
    for (const auto& l : links) {
        EXPECT_NE(debug.find(std::string("skipped the link ") + Logs() + "/" + l.link), std::string::npos)
            << l.link << "\n"
            << debug;
        EXPECT_EQ(leftOut.count(StringToWString(l.link)), 1u) << l.link;
    }
    EXPECT_EQ(leftOut.size(), std::size(links));

    // The log folder itself may be a link: the host decides where its logs are.
    fs::create_symlink(Logs(), (m_dir / "logs-link").string());
    ASSERT_TRUE(zip.Run(StringToWString((m_dir / "logs-link").string()), L"via", StringToWString(Temp())));
    EXPECT_EQ(EntryNames(Temp() + "/via.zip").count("client.log"), 1u);
}

TEST_F(ZipHelperTest, AFolderWithNothingToPackFails) {
    const struct {
        const char* what;
        void (*make)(const std::string& folder);
    } cases[] = {
        {"empty", [](const std::string&) {}},
        {"only empty folders", [](const std::string& folder) { fs::create_directories(folder + "/a/b"); }},
        {"only links",
         [](const std::string& folder) { fs::create_symlink("/etc/hostname", folder + "/h.log"); }},
    };
    for (const auto& c : cases) {
        const std::string folder = (m_dir / "case").string();
        fs::remove_all(folder);
        fs::create_directories(folder);
        c.make(folder);
        testing::internal::CaptureStderr();
        ZipHelper zip;
        EXPECT_FALSE(zip.Run(StringToWString(folder), L"none", StringToWString(Temp()))) << c.what;
        const std::string debug = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(zip.IsValid()) << c.what;
        EXPECT_NE(debug.find("nothing to pack in " + folder), std::string::npos) << c.what << "\n" << debug;
        EXPECT_TRUE(fs::is_empty(Temp())) << c.what << ": no zip, no partial zip";
    }
}

// Runs `packAs` in a child process that has dropped to "nobody" (the tests run as root, which reads
// everything), with its standard error in `debug`. The child's exit status: 0 when it packed.
int RunAsNobody(const std::function<bool()>& packAs, std::string& debug, const std::string& errorFile) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ::dup2(fd, STDERR_FILENO);
        const bool dropped =
            ::getuid() != 0 || (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0);
        ::_exit(dropped && packAs() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    debug = skeintest::ReadFile(errorFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ZipHelperTest, UnreadableFilesAndFoldersAreSkippedAndNamed) {
    skeintest::WriteFile(Logs() + "/locked.log", "no access");
    skeintest::WriteFile(Logs() + "/closed/inner.log", "no access either");
    ::chmod((Logs() + "/locked.log").c_str(), 0);
    ::chmod((Logs() + "/closed").c_str(), 0);
    for (const std::string& folder : {m_dir.Path().string(), Logs(), Logs() + "/sub", Logs() + "/empty"}) {
        ::chmod(folder.c_str(), 0755);
    }
    ::chmod((Logs() + "/client.log").c_str(), 0644);
    ::chmod((Logs() + "/sub/\xED\x95\x9C.log").c_str(), 0644);
    fs::create_directories(Temp());
    ::chmod(Temp().c_str(), 0777);

    std::string debug;
    const int status = RunAsNobody(
        [this] {
            ZipHelper zip;
            const bool packed = zip.Run(StringToWString(Logs()), L"partly", StringToWString(Temp()));
            for (const std::wstring& name : zip.GetLeftOut()) {
                std::cerr << "left out [" << WStringToString(name) << "]\n";
            }
            return packed;
        },
        debug, (m_dir / "stderr.txt").string());
    ASSERT_EQ(status, 0) << debug;
    EXPECT_EQ(EntryNames(Temp() + "/partly.zip"),
              (std::set<std::string>{"client.log", "sub/\xED\x95\x9C.log", "empty/"}));
    EXPECT_NE(debug.find("skipped " + Logs() + "/locked.log"), std::string::npos) << debug;
    EXPECT_NE(debug.find("skipped the folder " + Logs() + "/closed"), std::string::npos) << debug;
    EXPECT_NE(debug.find("left out [locked.log]"), std::string::npos) << debug;
    EXPECT_NE(debug.find("left out [closed/]"), std::string::npos) << debug;
}

TEST_F(ZipHelperTest, FilesRotatedAwayWhilePackingAreLeftOut) {
    // The host rotates its logs while they are packed: some files vanish, some are emptied.
    constexpr int kFiles = 300;
    std::map<std::string, std::string> originals;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "rotating/" + std::to_string(1000 + i) + ".log";
        originals[name] = std::string(40000 + i, static_cast<char>('a' + i % 26));
        skeintest::WriteFile(Logs() + "/" + name, originals[name]);
    }
    std::jthread rotator([&] {
        for (int i = kFiles - 1; i >= 0; --i) {
            const std::string path = Logs() + "/rotating/" + std::to_string(1000 + i) + ".log";
            if (i % 4 == 1) {
                fs::remove(path);
            } else if (i % 4 == 3) {
                fs::resize_file(path, 0);
            }
        }
    });
    ZipHelper zip;
    const bool packed = zip.Run(StringToWString(Logs()), L"rotated", StringToWString(Temp()));
    rotator.join();
    ASSERT_TRUE(packed);

    const std::string path = Temp() + "/rotated.zip";
    std::string test;
    ASSERT_EQ(skeintest::RunCommand("unzip -t '" + path + "'", &test), 0) << test;
    ASSERT_TRUE(ZlibWrapper::UnZip(path, (m_dir / "out").string()));
    const auto unpacked = FilesBelow((m_dir / "out").string());
    std::set<std::string> leftOut;
    for (const std::wstring& name : zip.GetLeftOut()) leftOut.insert(WStringToString(name));
    // What was dropped while packed is named: some of the files touched under the packing's feet.
    for (const std::string& name : leftOut) EXPECT_EQ(unpacked.count(name), 0u) << name;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "rotating/" + std::to_string(1000 + i) + ".log";
        const auto found = unpacked.find(name);
        // Nothing packed is named as left out (a file gone before the listing is neither).
        if (found != unpacked.end()) {
            EXPECT_EQ(leftOut.count(name), 0u) << name;
        }
        if (i % 2 == 0) {
            ASSERT_NE(found, unpacked.end()) << name << " was never touched";
            EXPECT_EQ(found->second, originals[name]) << name;
        } else if (found != unpacked.end()) {
            // Packed before or after its rotation, never a mix of both.
            EXPECT_TRUE(found->second == originals[name] || found->second.empty()) << name;
        }
    }
}

// The threads of this process, as the kernel lists them.
size_t ThreadCount() {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// A cancelled packing stops at the next block: its compression threads are joined, no zip and no
// part of one is left, and the next Run packs again.
TEST_F(ZipHelperTest, CancelledPackingStopsAtOnceAndLeavesNothing) {
    skeintest::WriteFile(Logs() + "/big.log", std::string(size_t{12} << 20, 'x'));  // 12 blocks
    const struct {
        const char* name;
        int answersBeforeCancel;
    } cases[] = {{"before the first block", 0}, {"inside a file", 5}};
    for (const auto& testCase : cases) {
        const size_t threadsBefore = ThreadCount();
        int asked = 0;
        ZipHelper zip;
        const bool packed = zip.Run(StringToWString(Logs()), L"cancelled", StringToWString(Temp()),
                                    [&] { return asked++ >= testCase.answersBeforeCancel; });
        EXPECT_FALSE(packed) << testCase.name;
        EXPECT_FALSE(zip.IsValid()) << testCase.name;
        // Asked once per block until the cancel, then at most once more to tell it from a failure.
        EXPECT_LE(asked, testCase.answersBeforeCancel + 2) << testCase.name;
        EXPECT_TRUE(fs::is_empty(Temp())) << testCase.name;
        EXPECT_EQ(ThreadCount(), threadsBefore) << testCase.name;
    }
    ZipHelper zip;
    ASSERT_TRUE(zip.Run(StringToWString(Logs()), L"whole", StringToWString(Temp()), [] { return false; }));
    EXPECT_EQ(EntryNames(Temp() + "/whole.zip").count("big.log"), 1u);
}

}  // namespace
