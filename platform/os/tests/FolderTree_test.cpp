/*
 * Tests os::FolderTree over a temporary tree with files, an empty folder, a nested folder, links
 * to inside and outside folders, and a FIFO. List should return files and empty folders as
 * relative paths in sorted order, leaving out links and special files. OpenFile should open only
 * regular files reached by plain relative paths with no link on the way, even when a folder is
 * swapped for a link after the tree is opened.
 */
#include "os/FolderTree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/TempFolder.h"

using testsupport::TempFolder;

namespace fs = std::filesystem;

namespace {

// Reads from offset 0 into a buffer the size of the file. A failed read gives an empty string, and
// a short read trims the buffer to what came back.
std::string ReadAll(const os::InputFile& file) {
    std::string text(static_cast<size_t>(file.Size()), '\0');
    const auto got = file.ReadAt(0, text.data(), text.size());
    text.resize(got.value_or(0));
    return text;
}

class FolderTreeTest : public testing::Test {
protected:
    FolderTreeTest() {
        fs::create_directories(m_folder / "logs/sub");
        fs::create_directories(m_folder / "logs/empty");
        fs::create_directories(m_folder / "outside");
        std::ofstream(m_folder / "logs/b.log") << "b";
        std::ofstream(m_folder / "logs/a.log") << "a";
        std::ofstream(m_folder / "logs/sub/c.log") << "c";
        std::ofstream(m_folder / "outside/secret") << "secret";
        // An absolute link that leads out of logs; the next line adds a relative link that stays
        // inside it.
        fs::create_symlink(m_folder / "outside", m_folder / "logs/away");
        fs::create_symlink("sub", m_folder / "logs/inside");
        ::mkfifo((m_folder / "logs/pipe").c_str(), 0600);
    }

    TempFolder m_folder;
};

TEST_F(FolderTreeTest, ListsFilesAndEmptyFoldersInOrderWithoutLinksOrSpecialFiles) {
    const auto tree = os::FolderTree::Open(m_folder / "logs");
    ASSERT_TRUE(tree);
    const auto names = [&tree] {
        std::vector<std::string> listed;
        for (const os::FolderEntry& entry : tree->List()) {
            // Folders get a trailing slash, so the expected list can tell them from files. Only
            // the empty folder is expected; sub shows up through its file.
            listed.push_back(entry.relativePath + (entry.isFolder ? "/" : ""));
        }
        return listed;
    };
    const std::vector<std::string> expected = {"a.log", "b.log", "empty/", "sub/c.log"};
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(names(), expected) << "a second listing of the same tree";
    EXPECT_FALSE(os::FolderTree::Open(m_folder / "logs/a.log")) << "not a folder";
    EXPECT_FALSE(os::FolderTree::Open(m_folder / "missing"));
}

TEST_F(FolderTreeTest, OpensOnlyRegularFilesBelowTheRootWithoutLinks) {
    const auto tree = os::FolderTree::Open(m_folder / "logs");
    ASSERT_TRUE(tree);
    const struct {
        const char* path;
        const char* content;  // nullptr: refused
    } cases[] = {
        {"a.log", "a"},
        {"sub/c.log", "c"},
        {"away/secret", nullptr},   // through a link to a folder outside
        {"inside/c.log", nullptr},  // through a link, even one that stays inside
        {"../outside/secret", nullptr},
        {"sub/../a.log", nullptr},
        {"/etc/hostname", nullptr},
        {"sub//c.log", nullptr},
        {"sub", nullptr},   // a folder
        {"pipe", nullptr},  // opened without blocking, then refused
        {"gone.log", nullptr},
    };
    for (const auto& c : cases) {
        const auto file = tree->OpenFile(c.path);
        EXPECT_EQ(file.has_value(), c.content != nullptr) << c.path;
        if (file && c.content != nullptr) {
            EXPECT_EQ(ReadAll(*file), c.content) << c.path;
        }
    }

    // A folder on the path swapped for a link after the listing is not followed either.
    fs::rename(m_folder / "logs/sub", m_folder / "logs/sub-old");
    fs::create_symlink(m_folder / "outside", m_folder / "logs/sub");
    std::ofstream(m_folder / "outside/c.log") << "planted";
    // The planted outside/c.log would be read if the new sub link were followed.
    EXPECT_FALSE(tree->OpenFile("sub/c.log"));
}

}  // namespace
