#include <gtest/gtest.h>

#include <cstdlib>

#include "SkeinHelper.h"
#include "SkeinHelperImp.h"
#include "testing/HelperSession.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

namespace {

using namespace testsupport;

// A firmware tree as the system shows it, with the structure table of a raw-table fixture.
fs::path MakeFirmwareTree(const TempFolder& folder, const std::string& name, const std::string& fixture) {
    const fs::path root = folder.Make(name);
    const fs::path tables = root / "sys/firmware/dmi/tables";
    fs::create_directories(tables);
    std::string entry = "_SM3_";
    entry.resize(24, '\0');
    entry[6] = 24;  // entry point length
    entry[7] = 3;   // major
    entry[8] = 4;   // minor
    WriteText(tables / "smbios_entry_point", entry);
    const char* data = std::getenv("KESTREL_TEST_DATA");
    const std::string raw = ReadText(fs::path(data ? data : ".") / fixture);
    EXPECT_GT(raw.size(), 8u) << fixture;
    WriteText(tables / "DMI", raw.substr(8));
    // Readable by every user, as a table that decides the device id must be.
    for (const char* file : {"smbios_entry_point", "DMI"}) {
        fs::permissions(tables / file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                        fs::perm_options::replace);
    }
    return root;
}

// One process, one helper: the device id is cached once found, so the order of the steps matters.
TEST(DeviceIdTest, BlankFirmwareUuidFailsInitializeUntilARealOneIsFound) {
    TempFolder folder;
    IsolateEnvironment(folder.Path());
    auto* imp = CSingleton<Skein::SkeinHelperImp>::Instance();
    const auto configuration = MakeConfiguration(folder.Make("root"), folder.Make("config"));

    for (const char* blank : {"smbios_all_ff.bin", "smbios_no_type1.bin"}) {
        const fs::path tree = MakeFirmwareTree(folder, std::string("fw-") + blank, blank);
        // A machine id is there, but a firmware table is too: the table decides.
        fs::create_directories(tree / "etc");
        WriteText(tree / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
        imp->SetFirmwareTable(os::FirmwareTable(tree.string()));
        EXPECT_EQ(Skein::GetDeviceID(), L"") << blank;
        EXPECT_FALSE(Skein::Initialize(configuration)) << blank;
        // The new startup record stays, without identity.
        EXPECT_EQ(imp->GetStartupRecord()["userNo"], "123") << blank;
        EXPECT_FALSE(imp->GetStartupRecord().isMember("deviceId")) << blank;
        EXPECT_FALSE(imp->IsInitialized()) << blank;
    }

    // Neither a table nor a machine id.
    imp->SetFirmwareTable(os::FirmwareTable(folder.Make("bare").string()));
    EXPECT_EQ(Skein::GetDeviceID(), L"");

    imp->SetFirmwareTable(
        os::FirmwareTable(MakeFirmwareTree(folder, "fw-normal", "smbios_normal.bin").string()));
    EXPECT_EQ(Skein::GetDeviceID(), L"33221100-5544-7766-8899-AABBCCDDEEFF");
    EXPECT_TRUE(Skein::Initialize(configuration));
    EXPECT_EQ(imp->GetStartupRecord()["deviceId"], "33221100-5544-7766-8899-AABBCCDDEEFF");

    // Found once, kept: the firmware is not read again.
    imp->SetFirmwareTable(os::FirmwareTable(folder.Make("bare").string()));
    EXPECT_EQ(Skein::GetDeviceID(), L"33221100-5544-7766-8899-AABBCCDDEEFF");
    Skein::UnInitialize();
}

}  // namespace
