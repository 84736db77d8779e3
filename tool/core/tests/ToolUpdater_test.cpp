/*
 * Tests ToolUpdater's version comparison, manifest parsing, component-name checks and whole update
 * runs against a local DevServer that serves a packages folder. The fixture builds an installation
 * from this test program and its utilities library plus versioned folders. Each test writes zip
 * packages, manifests and signatures into the server's folder, runs PerformUpdate with a fresh
 * updater, and reads back the installed files and the server's request journal. Failed runs are
 * checked with Untouched. Some tests change shared state, namely the server's faults and
 * SkeinConfiguration's deadlines and local directory, and reset what later steps rely on.
 */
#include "ToolUpdater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "DevServer.h"
#include "ProcessUtil.h"
#include "SkeinConfiguration.h"
#include "StringConvert.h"
#include "support/ToolTestBase.h"
#include "testing/SigningKey.h"
#include "testing/StoredZip.h"

using testsupport::SigningKey;
using testsupport::StoredZip;

namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Reads the whole file as bytes so binaries compare exactly. A file that cannot be opened gives an
// empty string rather than an exception.
std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes the parent folders first, so one call can write a nested path such as locales/version.txt.
// The temporary stream is flushed and closed at the end of the statement.
void WriteFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// This test program with the last number of its version stamp set to `tweak`: a real newer (or older)
// build of the tool as far as every version check can tell.
std::string StampedTool(uint32_t tweak) {
    // Starts from the bytes of the running test program, so the result carries this build's stamp
    // in every other number.
    std::string program = ReadFile(WStringToString(ProcessUtil::GetCurrentModulePath()));
    // The note's header (name size 8, descriptor size 16, type 1) and name, then four 32-bit numbers.
    const std::string header("\x08\0\0\0\x10\0\0\0\x01\0\0\0Kestrel\0", 20);
    const size_t at = program.find(header);
    // If the note is not found, the program is returned unchanged and still carries the build's
    // own stamp.
    if (at != std::string::npos) {
        // The offset skips the 20-byte header and then three of the four numbers (12 bytes), so
        // `tweak` lands at at + 32 and replaces only the fourth number, in native byte order.
        std::memcpy(program.data() + at + header.size() + 12, &tweak, sizeof tweak);
    }
    return program;
}

TEST(ToolUpdaterVersions, IsNewerComparesFourNumbersMostSignificantFirst) {
    const struct {
        const wchar_t* installed;
        const wchar_t* offered;
        bool newer;
    } cases[] = {
        {L"1.2.3.4", L"1.2.3.5", true},
        {L"1.2.3.4", L"1.2.3.4", false},
        {L"1.10.0.0", L"1.9.9.9", false},
        {L"1.9.9.9", L"1.10.0.0", true},
        {L"2.0", L"3.0.0.0", true},  // fewer than four numbers reads as 0.0.0.0
        {L"3.0.0.0", L"2.0", false},
        {L"1, 2, 3, 4", L"1.2.3.5", true},  // runs of ' ', ',' and '.' separate
        {L"1.2.3.4", L"1..2,,3  5", true},
        {L"1.2.3.4", L"1.2.3.4.9", false},  // numbers after the fourth are ignored
        {L"1.2.3.4", L"1.2.3.x", false},    // a token that is not a number reads as 0
        {L"1.2.3.4\r", L"1.2.3.5\r", true},
        {L"", L"0.0.0.1", true},
        {L"0.0.0.1", L"", false},
    };
    // Each row is checked in both columns' order as given; a failure prints the pair so the
    // failing row can be found.
    for (const auto& c : cases) {
        EXPECT_EQ(ToolUpdater::IsNewer(c.installed, c.offered), c.newer)
            << WStringToString(c.installed) << " vs " << WStringToString(c.offered);
    }
}

TEST(ToolUpdaterManifest, OnlyAWellFormedManifestGivesVersionAndComponents) {
    // Each body lacks a needed part: it is empty, not JSON, not an object, has no version, has a
    // non-string version, or has components that are not an array.
    for (const char* body :
         {"", "not json", "[]", R"({"components": []})", R"({"version": 2, "components": []})",
          R"({"version": "1.0.0.2", "components": {}})"}) {
        const ToolManifest manifest = ToolUpdater::ParseManifest(body);
        EXPECT_TRUE(manifest.version.empty()) << body;
        EXPECT_TRUE(manifest.components.empty()) << body;
    }
    // A manifest with a comment and four component entries. The entry with no name and the bare
    // number are dropped, so two remain, and a missing version reads as empty.
    const ToolManifest manifest = ToolUpdater::ParseManifest(R"({
        // comments are allowed
        "version": "1.0.0.2",
        "components": [{"name": "html", "version": "1.0.0.3", "rebootApp": true},
                       {"name": "extra.txt"}, {"version": "9.9.9.9"}, 7]})");
    EXPECT_EQ(manifest.version, L"1.0.0.2");
    // ASSERT rather than EXPECT, so the indexing below never runs past the end.
    ASSERT_EQ(manifest.components.size(), 2u);
    EXPECT_EQ(manifest.components[0].name, L"html");
    EXPECT_EQ(manifest.components[0].version, L"1.0.0.3");
    EXPECT_TRUE(manifest.components[0].rebootApp);
    EXPECT_EQ(manifest.components[1].name, L"extra.txt");
    EXPECT_EQ(manifest.components[1].version, L"");
}

TEST(ToolUpdaterManifest, ComponentNamesMustStayInsideTheInstallationFolder) {
    // Accepted names are relative paths made of non-empty segments that are neither "." nor "..".
    for (const wchar_t* name :
         {L"Skeinery", L"libSkeinUtilities.so", L"html", L"locales/strings.json", L"a.b"}) {
        EXPECT_TRUE(ToolUpdater::IsSafeComponentName(name)) << WStringToString(name);
    }
    // Rejected names: empty, dot segments (also behind backslashes), absolute paths, an empty
    // segment, and a trailing slash.
    for (const wchar_t* name : {L"", L"../x", L"..", L".", L"/etc/passwd", L"html/../../x", L"a//b", L"a/",
                                L"html\\..\\x", L"./Skeinery"}) {
        EXPECT_FALSE(ToolUpdater::IsSafeComponentName(name)) << WStringToString(name);
    }
}

// An installed tool (a versioned executable, the utilities library, texts and pages with their
// version files) and the reference server with a packages folder.
class ToolUpdaterTest : public ToolTestBase {
protected:
    // The installation is rebuilt for every test under the base class's temporary root, which is
    // why each test can change it freely.
    ToolUpdaterTest() {
        fs::create_directories(InstallDir());
        // Both carry the build's version stamp.
        fs::copy_file(WStringToString(ProcessUtil::GetCurrentModulePath()), InstallDir() / "Skeinery");
        fs::copy_file(WStringToString(ProcessUtil::GetModuleDirectory()) + "/libSkeinUtilities.so",
                      InstallDir() / "libSkeinUtilities.so");
        WriteFile(InstallDir() / "locales" / "version.txt", "1.0.0.1\r\nsecond line\r\n");
        WriteFile(InstallDir() / "locales" / "strings.json", "old strings");
        WriteFile(InstallDir() / "html" / "version.txt", "1.0.0.1\n");
        WriteFile(InstallDir() / "html" / "index.html", "old page");
        fs::create_directories(PackagesDir());
        // EXPECT rather than ASSERT, so a failed start still lets the test run; it then fails on
        // its requests.
        EXPECT_TRUE(devServer.Start());
    }

    fs::path InstallDir() const { return root.Path() / "install"; }
    fs::path PackagesDir() const { return root.Path() / "server" / "packages"; }
    // For example, Url("skein.zip") gives the server's base address followed by
    // /skein/packages/skein.zip. Source pairs a package URL with its manifest URL.
    std::string Url(const std::string& name) const { return devServer.BaseUrl() + "/skein/packages/" + name; }
    VersionUrl Source(const std::string& package, const std::string& manifest = "manifest.json") const {
        return VersionUrl{Url(package), Url(manifest)};
    }

    // The package the server offers: the tool, the utilities library, texts and pages of 1.0.0.2 and a
    // file the installation does not have yet.
    static Entries NewerPackage() {
        // Names ending in "/" are folder entries with no content. The executable's content here is
        // plain text, so Untouched can tell whether it was replaced.
        return {{"Skeinery", "tool 1.0.0.2"},
                {"libSkeinUtilities.so", "utilities 1.0.0.2"},
                {"html/", ""},
                {"html/version.txt", "1.0.0.2\n"},
                {"html/index.html", "new page"},
                {"locales/", ""},
                {"locales/strings.json", "new strings"},
                {"extra.txt", "extra"}};
    }
    void Offer(const std::string& name, const Entries& entries) {
        WriteFile(PackagesDir() / name, StoredZip(entries));
    }
    static std::string ManifestText(const std::string& version,
                                    const std::vector<std::pair<std::string, std::string>>& components) {
        // Builds the JSON by plain concatenation without escaping, so names and versions must
        // contain no quotes or backslashes.
        std::string text = "{\"version\": \"" + version + "\", \"components\": [";
        for (size_t i = 0; i < components.size(); ++i) {
            text += (i ? ", " : "") + std::string("{\"name\": \"") + components[i].first +
                    "\", \"version\": \"" + components[i].second + "\"}";
        }
        return text + "]}";
    }
    void OfferManifest(const std::string& version,
                       const std::vector<std::pair<std::string, std::string>>& components,
                       const std::string& name = "manifest.json") {
        WriteFile(PackagesDir() / name, ManifestText(version, components));
    }
    // Signs `package` as published under its own name with the manifest `manifest` offered now.
    void OfferSignature(const std::string& package, const SigningKey& key,
                        const std::string& version = "1.0.0.2",
                        const std::string& manifest = "manifest.json") {
        // The signature goes next to the package as "<package>.sig". It covers the published name,
        // the version, the manifest text now on disk and the package bytes, so the manifest must
        // be offered before this call.
        WriteFile(PackagesDir() / (package + ".sig"),
                  key.SignPackage(package, version, ReadFile(PackagesDir() / manifest),
                                  ReadFile(PackagesDir() / package)));
    }
    // Writing this file into the installation is what makes the tests below require a valid
    // signature.
    void InstallKey(const SigningKey& key) { key.WritePublicKey(InstallDir() / "package-key.pem"); }

    int Update(const VersionUrl& version, const std::vector<VersionUrl>& fallbacks = {}) {
        // A new updater for each call, so no state carries from one attempt to the next.
        ToolUpdater updater(InstallDir().wstring(), L"Skeinery");
        return updater.PerformUpdate(InstallDir().wstring(), version, fallbacks);
    }
    std::string Installed(const std::string& name) const { return ReadFile(InstallDir() / name); }
    // True only if neither folder's content changed, extra.txt is absent, and the executable is
    // not the package's copy.
    bool Untouched() const {
        return Installed("html/index.html") == "old page" &&
               Installed("locales/strings.json") == "old strings" &&
               !fs::exists(InstallDir() / "extra.txt") && Installed("Skeinery") != "tool 1.0.0.2";
    }
    std::vector<std::string> PackageRequests() {
        std::vector<std::string> paths;
        // Each journal entry is reduced to its last path segment and its status; for example, a
        // 200 answer for /skein/packages/mirror.zip gives "mirror.zip 200".
        for (const DevJournalEntry& entry : devServer.State().Journal()) {
            paths.push_back(entry.path.substr(entry.path.rfind('/') + 1) + " " +
                            std::to_string(entry.status));
        }
        return paths;
    }

    // Initialised after the base class, so root.Path() is already valid when the server folder is
    // chosen.
    DevServer devServer{root.Path() / "server"};
};

TEST_F(ToolUpdaterTest, InstalledComponentsAreTheToolItsLibrariesAndTheVersionedFolders) {
    // Without its version file, html is not reported as a component at all.
    fs::remove(InstallDir() / "html" / "version.txt");
    const ToolUpdater updater(InstallDir().wstring(), L"Skeinery");
    EXPECT_EQ(updater.LocalVersion(), L"1.0.0.1");
    std::map<std::wstring, std::wstring> versions;
    // Components maps each name to a component that carries the same name; every installed one has
    // rebootApp false.
    for (const auto& [name, component] : updater.Components()) {
        EXPECT_EQ(name, component.name);
        EXPECT_FALSE(component.rebootApp);
        versions[name] = component.version;
    }
    // No helper library installed, and a folder without its version file: neither is known.
    EXPECT_EQ(versions, (std::map<std::wstring, std::wstring>{{L"Skeinery", L"1.0.0.1"},
                                                              {L"libSkeinUtilities.so", L"1.0.0.1"},
                                                              {L"locales", L"1.0.0.1"}}));
}

TEST_F(ToolUpdaterTest, CopiesWhatIsNewerOrUnknownAndLeavesNoWorkingFiles) {
    Offer("skein.zip", NewerPackage());
    OfferManifest("1.0.0.2", {{"libSkeinUtilities.so", "1.0.0.1"},
                              {"html", "1.0.0.2"},
                              {"locales", "1.0.0.1"},
                              {"extra.txt", "0.0.0.1"}});
    // Kept to show that the library of the same version is not overwritten with the package's
    // text.
    const std::string utilities = Installed("libSkeinUtilities.so");

    EXPECT_EQ(Update(Source("skein.zip")), ToolUpdater::kUpdated);

    EXPECT_EQ(Installed("Skeinery"), "tool 1.0.0.2");         // the package version is newer
    EXPECT_EQ(Installed("libSkeinUtilities.so"), utilities);  // same version as installed
    EXPECT_EQ(Installed("html/index.html"), "new page");      // newer folder
    EXPECT_EQ(Installed("html/version.txt"), "1.0.0.2\n");
    EXPECT_EQ(Installed("locales/strings.json"), "old strings");  // same version
    EXPECT_EQ(Installed("extra.txt"), "extra");                   // unknown here
    // The working folder under ConfigDir remains after a successful run but holds nothing.
    const fs::path upgrade = ConfigDir() / "upgrade";
    EXPECT_TRUE(fs::is_directory(upgrade));
    EXPECT_TRUE(fs::is_empty(upgrade));
}

TEST_F(ToolUpdaterTest, AManifestThatIsMissingMalformedOrNotNewerCopiesNothingAndCountsAsDone) {
    Offer("skein.zip", NewerPackage());
    WriteFile(PackagesDir() / "broken.json", "{\"version\": ");
    OfferManifest("1.0.0.1", {{"html", "1.0.0.1"}}, "same.json");
    // A 404 manifest, a truncated one, and one whose versions are not newer each end as kUpdated
    // with nothing copied.
    for (const char* manifest : {"missing.json", "broken.json", "same.json"}) {
        SCOPED_TRACE(manifest);
        EXPECT_EQ(Update(Source("skein.zip", manifest)), ToolUpdater::kUpdated);
        EXPECT_TRUE(Untouched());
    }
}

// Each address is tried in order until a package answers. Its manifest is fetched only after the
// package, and later fallbacks are never asked.
TEST_F(ToolUpdaterTest, ThePackageComesFromTheFirstAddressThatAnswersWithItsOwnManifest) {
    Offer("mirror.zip", NewerPackage());
    OfferManifest("1.0.0.2", {{"html", "1.0.0.2"}}, "mirror.json");

    EXPECT_EQ(Update(Source("gone.zip", "gone.json"),
                     {Source("also-gone.zip", "also-gone.json"), Source("mirror.zip", "mirror.json"),
                      Source("never.zip", "never.json")}),
              ToolUpdater::kUpdated);
    // The order shows the package comes first: gone.json and also-gone.json are never requested,
    // and never.zip is not reached.
    EXPECT_EQ(PackageRequests(), (std::vector<std::string>{"gone.zip 404", "also-gone.zip 404",
                                                           "mirror.zip 200", "mirror.json 200"}));
    EXPECT_EQ(Installed("html/index.html"), "new page");
}

TEST_F(ToolUpdaterTest, NoAddressAnsweringFailsWithoutTouchingAnything) {
    // A 503 on the package endpoint answers every package request, so both the primary address and
    // the fallback fail.
    devServer.State().SetFault(DevEndpoint::ToolPackage, DevFault{503, 0, std::nullopt});
    Offer("skein.zip", NewerPackage());
    OfferManifest("1.0.0.2", {{"html", "1.0.0.2"}});
    EXPECT_EQ(Update(Source("skein.zip"), {Source("skein.zip")}), ToolUpdater::kFailed);
    EXPECT_TRUE(Untouched());
}

TEST_F(ToolUpdaterTest, ANameLeavingTheInstallationFolderRefusesTheWholeManifest) {
    Offer("skein.zip", NewerPackage());
    for (const char* name : {"../x", "/tmp/x", "html/../../x"}) {
        SCOPED_TRACE(name);
        // extra.txt is a valid name listed first, but one unsafe name refuses the whole manifest,
        // so it is not copied either.
        OfferManifest("1.0.0.2", {{"extra.txt", "1.0.0.2"}, {name, "1.0.0.2"}});
        EXPECT_EQ(Update(Source("skein.zip")), ToolUpdater::kFailed);
        EXPECT_TRUE(Untouched());
        // Each of the three names would resolve to root/x when taken from the installation folder.
        EXPECT_FALSE(fs::exists(root.Path() / "x"));
    }
}

TEST_F(ToolUpdaterTest, APackageWithEntriesOutsideItsFolderInstallsNothing) {
    Entries entries = NewerPackage();
    // The extra entry climbs two levels out of the extraction folder. Both of those levels are
    // checked below so that no file appears there.
    entries.emplace_back("../../x", "escaped");
    Offer("skein.zip", entries);
    OfferManifest("1.0.0.2", {{"html", "1.0.0.2"}});
    EXPECT_EQ(Update(Source("skein.zip")), ToolUpdater::kFailed);
    EXPECT_TRUE(Untouched());
    EXPECT_FALSE(fs::exists(ConfigDir() / "x"));
    EXPECT_FALSE(fs::exists(ConfigDir().parent_path() / "x"));
}

TEST_F(ToolUpdaterTest, AFailedCopyStopsTheUpdateAndUndoesWhatWasCopiedBefore) {
    Entries entries = NewerPackage();
    entries.emplace_back("locales/added.txt", "added");
    Offer("skein.zip", entries);
    // Left from an attempt that was stopped: never taken for the new package's files.
    WriteFile(ConfigDir() / "upgrade" / "InstallPackage" / "stale.txt", "stale");
    // The manifest lists locales and extra.txt before stale.txt. stale.txt exists only in the
    // leftover working folder and not in the package, so its copy fails after the first two were
    // copied.
    OfferManifest("1.0.0.1",
                  {{"locales", "1.0.0.2"}, {"extra.txt", "1"}, {"stale.txt", "1"}, {"html", "1.0.0.2"}});

    EXPECT_EQ(Update(Source("skein.zip")), ToolUpdater::kFailed);
    EXPECT_TRUE(Untouched());
    EXPECT_FALSE(fs::exists(InstallDir() / "stale.txt"));
    // The folder as it was, without the files the package added to it.
    EXPECT_EQ(Installed("locales/version.txt"), "1.0.0.1\r\nsecond line\r\n");
    EXPECT_EQ(Installed("locales/strings.json"), "old strings");
    // Exactly version.txt and strings.json: added.txt from the package was removed by the undo.
    EXPECT_EQ(std::distance(fs::directory_iterator(InstallDir() / "locales"), fs::directory_iterator()), 2);
    // Both the leftover file and the new extraction are cleared from the working folder after the
    // failure.
    EXPECT_TRUE(fs::is_empty(ConfigDir() / "upgrade"));
}

// The executable's version tells an update done from one still to do: it is replaced last, so an update
// that failed, or was killed before its end, is finished by the same signed package.
TEST_F(ToolUpdaterTest, AnUpdateStoppedHalfWayIsFinishedByTheSamePackage) {
    const SigningKey key;
    InstallKey(key);
    Entries entries = NewerPackage();
    // A copy of this program whose fourth number is 2, so after installing it LocalVersion reads
    // 1.0.0.2.
    entries.front().second = StampedTool(2);
    Offer("skein.zip", entries);
    OfferManifest("1.0.0.2", {{"html", "1.0.0.2"}, {"extra.txt", "1.0.0.2"}});
    OfferSignature("skein.zip", key);
    const std::string oldTool = Installed("Skeinery");
    const auto installedVersion = [this] {
        return ToolUpdater(InstallDir().wstring(), L"Skeinery").LocalVersion();
    };

    // Something in the way of the second component stops the copy.
    fs::create_directories(InstallDir() / "extra.txt" / "in the way");
    EXPECT_EQ(Update(Source("skein.zip")), ToolUpdater::kFailed);
    EXPECT_EQ(installedVersion(), L"1.0.0.1");
    EXPECT_EQ(Installed("html/index.html"), "old page");  // undone

    // With the obstruction gone, the same signed package and manifest install fully.
    fs::remove_all(InstallDir() / "extra.txt");
    EXPECT_EQ(Update(Source("skein.zip")), ToolUpdater::kUpdated);
    EXPECT_EQ(installedVersion(), L"1.0.0.2");
    EXPECT_EQ(Installed("html/index.html"), "new page");
    EXPECT_EQ(Installed("extra.txt"), "extra");

    // As a run killed just before the executable leaves it: every component new, the tool still old.
    WriteFile(InstallDir() / "Skeinery", oldTool);
    EXPECT_EQ(Update(Source("skein.zip")), ToolUpdater::kUpdated);
    EXPECT_EQ(installedVersion(), L"1.0.0.2");
}

TEST_F(ToolUpdaterTest, WorkingFilesOnlyInAFolderOfThisUserAlone) {
    Offer("skein.zip", NewerPackage());
    OfferManifest("1.0.0.2", {{"html", "1.0.0.2"}});
    // A config folder that its group can write to is refused before any working folder is made in
    // it.
    fs::permissions(ConfigDir(), fs::perms::group_write, fs::perm_options::add);
    EXPECT_EQ(Update(Source("skein.zip")), ToolUpdater::kFailed);
    EXPECT_TRUE(Untouched());
    EXPECT_FALSE(fs::exists(ConfigDir() / "upgrade"));
    fs::permissions(ConfigDir(), fs::perms::group_write, fs::perm_options::remove);

    // No folder of this user known: the shared fall-back under /tmp is refused, not used.
    SkeinConfiguration::SetLocalDirectory(L"");
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(Update(Source("skein.zip")), ToolUpdater::kFailed);
    EXPECT_TRUE(Untouched());
    // A path under /tmp that is set explicitly is refused as well.
    SkeinConfiguration::SetLocalDirectory(L"/tmp/kestrel/Skein/");  // as the helper hands it on then
    EXPECT_EQ(Update(Source("skein.zip")), ToolUpdater::kFailed);
    EXPECT_TRUE(Untouched());
    // None of the three refusals reached the server, so the folder check comes before any
    // download.
    EXPECT_TRUE(PackageRequests().empty());
}

TEST_F(ToolUpdaterTest, WithAKeyInstalledOnlyAPackageWithAValidSignatureIsInstalled) {
    const SigningKey key;
    const SigningKey otherKey;
    InstallKey(key);
    Offer("skein.zip", NewerPackage());
    OfferManifest("1.0.0.2", {{"html", "1.0.0.2"}});

    const struct {
        const char* name;
        // Each case prepares one way for the signature check to fail; all share the key installed
        // above.
        std::function<void()> prepare;
    } refusals[] = {
        {"no signature", [] {}},
        {"signed by another key", [&] { OfferSignature("skein.zip", otherKey); }},
        {"signature of other bytes",
         [&] { WriteFile(PackagesDir() / "skein.zip.sig", key.Sign("another package")); }},
        {"signature of the bare package, as signed before manifests were",
         [&] {
             WriteFile(PackagesDir() / "skein.zip.sig", key.Sign(ReadFile(PackagesDir() / "skein.zip")));
         }},
        {"signature cut short",
         [&] {
             OfferSignature("skein.zip", key);
             WriteFile(PackagesDir() / "skein.zip.sig",
                       ReadFile(PackagesDir() / "skein.zip.sig").substr(0, 40));
         }},
        {"unreadable key",
         [&] {
             OfferSignature("skein.zip", key);
             WriteFile(InstallDir() / "package-key.pem", "-----BEGIN PUBLIC KEY-----\nnonsense\n");
         }},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        // The previous case's signature is removed and the key rewritten first, since "unreadable
        // key" overwrites it.
        fs::remove(PackagesDir() / "skein.zip.sig");
        InstallKey(key);
        refusal.prepare();
        EXPECT_EQ(Update(Source("skein.zip")), ToolUpdater::kFailed);
        EXPECT_TRUE(Untouched());
        // The refused download is not left behind in the working folder.
        EXPECT_FALSE(fs::exists(ConfigDir() / "upgrade" / "skeinInstallPackage.zip"));
    }

    // A signed mirror after a refused first address.
    InstallKey(key);
    // skein.zip now has no signature and is refused, so only the signed fallback can install.
    fs::remove(PackagesDir() / "skein.zip.sig");
    Offer("signed.zip", NewerPackage());
    OfferSignature("signed.zip", key);
    EXPECT_EQ(Update(Source("skein.zip"), {Source("signed.zip")}), ToolUpdater::kUpdated);
    EXPECT_EQ(Installed("html/index.html"), "new page");
}

// A server in an attacker's hands can still only hand out what the maker signed: the signature ties the
// package to its name and manifest, and the manifest must offer a newer tool than the installed one.
TEST_F(ToolUpdaterTest, ASignedPackageIsTakenOnlyUnderItsNameWithItsManifestAndANewerVersion) {
    const SigningKey key;
    InstallKey(key);
    // One component for all cases, so each signed manifest differs from the served one only in its
    // version.
    const std::vector<std::pair<std::string, std::string>> components = {{"html", "1.0.0.2"}};
    const struct {
        const char* name;
        const char* servedVersion;  // the manifest the server answers with
        const char* signedVersion;  // the manifest the maker signed
        const char* signedName;     // the name the maker published the package under
    } refusals[] = {
        {"replayed package of the installed version", "1.0.0.1", "1.0.0.1", "skein.zip"},
        {"replayed older package", "1.0.0.0", "1.0.0.0", "skein.zip"},
        {"manifest version edited after signing", "1.0.0.2", "1.0.0.1", "skein.zip"},
        {"package published under another name", "1.0.0.2", "1.0.0.2", "skein-beta.zip"},
    };
    Offer("skein.zip", NewerPackage());
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        OfferManifest(refusal.servedVersion, components);
        WriteFile(PackagesDir() / "skein.zip.sig",
                  key.SignPackage(refusal.signedName, refusal.signedVersion,
                                  ManifestText(refusal.signedVersion, components),
                                  ReadFile(PackagesDir() / "skein.zip")));
        EXPECT_EQ(Update(Source("skein.zip")), ToolUpdater::kFailed);
        EXPECT_TRUE(Untouched());
        EXPECT_FALSE(fs::exists(ConfigDir() / "upgrade" / "skeinInstallPackage.zip"));
    }

    // The package as its maker published it.
    OfferManifest("1.0.0.2", components);
    // Signed under its own name with the manifest now served, at version 1.0.0.2.
    OfferSignature("skein.zip", key);
    EXPECT_EQ(Update(Source("skein.zip")), ToolUpdater::kUpdated);
    EXPECT_TRUE(Installed("Skeinery") == "tool 1.0.0.2");  // a mismatch would print the whole binary
    EXPECT_EQ(Installed("html/index.html"), "new page");
}

TEST_F(ToolUpdaterTest, WithoutAKeyAnUnsignedPackageIsInstalled) {
    // No package-key.pem is in the installation, so no signature is asked for.
    Offer("skein.zip", NewerPackage());
    OfferManifest("1.0.0.2", {{"html", "1.0.0.2"}});
    EXPECT_EQ(Update(Source("skein.zip")), ToolUpdater::kUpdated);
    EXPECT_EQ(Installed("html/index.html"), "new page");
    EXPECT_EQ(Installed("Skeinery"), "tool 1.0.0.2");
}

TEST_F(ToolUpdaterTest, ADownloadOverItsLimitIsAbandonedAndLeavesNoFile) {
    // StoredZip does not compress, so this package is over 300000 bytes: above the first limit and
    // below the second.
    Offer("skein.zip", {{"big.bin", std::string(300000, 'x')}});
    const ToolUpdater updater(InstallDir().wstring(), L"Skeinery");
    const fs::path target = root.Path() / "download.zip";
    // Over its limit the download fails and leaves no file at the target.
    EXPECT_FALSE(updater.Download(Url("skein.zip"), target.wstring(), 100000));
    EXPECT_FALSE(fs::exists(target));
    // Within the limit the saved file matches the served package byte for byte.
    EXPECT_TRUE(updater.Download(Url("skein.zip"), target.wstring(), 400000));
    EXPECT_EQ(ReadFile(target), ReadFile(PackagesDir() / "skein.zip"));
    // An empty URL fails, here with the default limit.
    EXPECT_FALSE(updater.Download("", target.wstring()));
}

// A hostile package server: a gzip body that expands a thousandfold is cut at the package's limit as
// written (no partial file stays), a trickling one ends by the configured deadline, and a finishing
// tool's cancel ends the update's requests at once.
TEST_F(ToolUpdaterTest, AHostileServerCanNeitherFillTheDiskNorHoldTheUpdate) {
    using namespace std::chrono_literals;
    Offer("skein.zip", NewerPackage());
    OfferManifest("1.0.0.2", {{"extra.txt", "1.0.0.2"}});
    const fs::path target = root.Path() / "download.zip";
    // Runs a request and returns its result together with how long it took.
    const auto timed = [](const std::function<bool()>& request) {
        const auto start = std::chrono::steady_clock::now();
        const bool done = request();
        return std::make_pair(done, std::chrono::steady_clock::now() - start);
    };

    DevFault bomb;
    // The body expands to 1 GiB (1 << 30) while the limit below is 4 MiB (4 << 20).
    bomb.gzipBombBytes = int64_t{1} << 30;
    devServer.State().SetFault(DevEndpoint::ToolPackage, bomb);
    {
        ToolUpdater updater(InstallDir().wstring(), L"Skeinery");
        EXPECT_FALSE(updater.Download(Url("skein.zip"), target.wstring(), int64_t{4} << 20));
        EXPECT_FALSE(fs::exists(target));
        EXPECT_FALSE(fs::exists(target.string() + ".part"));
        // The manifest fetch under the same fault also gives no body.
        EXPECT_FALSE(updater.FetchManifestBody(Url("manifest.json")).has_value());
    }

    DevFault trickle;
    trickle.trickle = true;
    devServer.State().SetFault(DevEndpoint::ToolPackage, trickle);
    RequestDeadlines deadlines;
    deadlines.manifest = 1s;
    deadlines.transfer = 1s;
    // A one-second deadline for manifests and transfers, with a floor of 1024 bytes per second for
    // transfer speed.
    deadlines.transferFloorBytesPerSecond = 1024;
    SkeinConfiguration::SetRequestDeadlines(deadlines);
    {
        ToolUpdater updater(InstallDir().wstring(), L"Skeinery");
        const auto [downloaded, downloadTook] =
            timed([&] { return updater.Download(Url("skein.zip"), target.wstring()); });
        EXPECT_FALSE(downloaded);
        // The 5-second bound leaves room above the one-second deadlines.
        EXPECT_LT(downloadTook, 5s);
        const auto [fetched, fetchTook] =
            timed([&] { return updater.FetchManifestBody(Url("manifest.json")).has_value(); });
        EXPECT_FALSE(fetched);
        EXPECT_LT(fetchTook, 5s);
        EXPECT_FALSE(fs::exists(target.string() + ".part"));
    }
    // Restoring the default deadlines leaves only the cancel flag able to end the next trickle
    // soon.
    SkeinConfiguration::SetRequestDeadlines(RequestDeadlines());
    {
        // Shared with the thread below, which sets it after 500 ms, while PerformUpdate is still
        // waiting on the trickle.
        auto finishing = std::make_shared<std::atomic<bool>>(false);
        ToolUpdater updater(InstallDir().wstring(), L"Skeinery");
        updater.SetCancelFlag(finishing);
        std::thread finish([finishing] {
            std::this_thread::sleep_for(500ms);
            finishing->store(true);
        });
        // The trickle goes on, with the deployed deadlines: only the cancel can end it soon.
        const auto [updated, took] = timed([&] {
            return updater.PerformUpdate(InstallDir().wstring(), Source("skein.zip"), {}) ==
                   ToolUpdater::kUpdated;
        });
        finish.join();
        EXPECT_FALSE(updated);
        // The 4-second bound is far below what the default deadlines would allow.
        EXPECT_LT(took, 4s);
        // The flag stays set, so a later download on the same updater fails as well.
        EXPECT_FALSE(updater.Download(Url("skein.zip"), target.wstring()));
    }
    devServer.State().ClearFaults();
    EXPECT_TRUE(Untouched());
    // The server well again, the same package installs.
    EXPECT_EQ(Update(Source("skein.zip")), ToolUpdater::kUpdated);
    EXPECT_EQ(Installed("extra.txt"), "extra");
}

TEST_F(ToolUpdaterTest, CopyComponentNeedsEveryArgument) {
    const ToolUpdater updater(InstallDir().wstring(), L"Skeinery");
    WriteFile(root.Path() / "package" / "extra.txt", "extra");
    const std::wstring package = (root.Path() / "package").wstring();
    // Each call leaves one argument empty: the package folder, the installation folder, then the
    // component name.
    EXPECT_FALSE(updater.CopyComponent(L"", InstallDir().wstring(), L"extra.txt"));
    EXPECT_FALSE(updater.CopyComponent(package, L"", L"extra.txt"));
    EXPECT_FALSE(updater.CopyComponent(package, InstallDir().wstring(), L""));
    EXPECT_TRUE(updater.CopyComponent(package, InstallDir().wstring(), L"extra.txt"));
    EXPECT_EQ(Installed("extra.txt"), "extra");
}

}  // namespace
