/*
 * Tests LocaleStrings: choosing a language by id, loading a JSON file of texts looked up by key
 * and then by language, and falling back to the key itself whenever a text is missing or has the
 * wrong shape. Data files come from KESTREL_TEST_DATA, and the shipped file comes from
 * KESTREL_UI_LOCALES.
 */
#include "LocaleStrings.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QStringList>
#include <cstdlib>
#include <string>

namespace {

std::string DataFile(const char* name) { return std::string(std::getenv("KESTREL_TEST_DATA")) + "/" + name; }

TEST(LocaleStrings, LanguageIdSelectsTheLanguageName) {
    // Ids 0 to 4 name five languages; 7 and -1 fall back to English, while LanguageId still
    // returns the id exactly as given.
    const std::pair<int32_t, const char*> cases[] = {
        {0, "English"},  {1, "Korean"},  {2, "Chinese Simplified"}, {3, "Chinese Traditional"},
        {4, "Japanese"}, {7, "English"}, {-1, "English"},
    };
    LocaleStrings strings;
    EXPECT_EQ(strings.LanguageName(), "English");
    for (const auto& [id, name] : cases) {
        strings.SelectLanguage(id);
        EXPECT_EQ(strings.LanguageName(), name) << id;
        EXPECT_EQ(strings.LanguageId(), id);
    }
}

TEST(LocaleStrings, MissingKeyOrLanguageOrWrongShapeReadsAsTheKey) {
    LocaleStrings strings;
    strings.SetPath(DataFile("strings_partial.json"));
    ASSERT_EQ(strings.Load(), 0);
    struct Case {
        int32_t language;
        const char* key;
        std::wstring expected;
    };
    // Language 7 reads the English text because its language is English; language 1 lacks
    // btn_cancel, so the key comes back and not the English text.
    const Case cases[] = {
        {0, "btn_cancel", L"Cancel"},       {1, "btn_cancel", L"btn_cancel"},
        {1, "btn_done", L"완료"},           {7, "btn_done", L"Done"},
        {0, "no_such_key", L"no_such_key"}, {0, "not_an_object", L"not_an_object"},
        {0, "number", L"number"},
    };
    for (const Case& c : cases) {
        strings.SelectLanguage(c.language);
        EXPECT_EQ(strings.GetText(c.key), c.expected) << c.key << " in " << c.language;
    }
}

TEST(LocaleStrings, UnreadableFilesFailAndLeaveTheKeys) {
    // A missing file and a malformed one both make Load return -1, and every lookup then answers
    // with its key.
    for (const char* name : {"no_such_file.json", "strings_broken.json"}) {
        LocaleStrings strings;
        strings.SetPath(DataFile(name));
        EXPECT_EQ(strings.Load(), -1) << name;
        EXPECT_EQ(strings.GetText("btn_done"), L"btn_done");
    }
    LocaleStrings strings;
    // A top-level array parses but has the wrong shape; Load's result is not checked here, only
    // that lookups still fall back to keys.
    strings.SetPath(DataFile("strings_array.json"));
    strings.Load();
    EXPECT_EQ(strings.GetText("btn_cancel"), L"btn_cancel");
}

TEST(LocaleStrings, PathIsBesideTheProgram) {
    LocaleStrings strings;
    strings.Init(L"/opt/kestrel/Skein");
    // The path is the given location with locales/strings.json appended.
    EXPECT_EQ(strings.Path(), "/opt/kestrel/Skein/locales/strings.json");
}

// The shipped file: every text in every language, and fonts that this machine has.
TEST(LocaleStrings, ShippedFileHasEveryTextInEveryLanguage) {
    LocaleStrings strings;
    strings.SetPath(std::string(std::getenv("KESTREL_UI_LOCALES")) + "/strings.json");
    ASSERT_EQ(strings.Load(), 0);
    const char* keys[] = {"skein_send_log_alert",
                          "setting_log_send_button",
                          "cancel btn title",
                          "btn_cancel",
                          "btn_done",
                          "setting_log_send_confirm_alert_success",
                          "setting_log_send_confirm_alert_fail",
                          "SYNC_alert_ok",
                          "font"};
    const QStringList families = QFontDatabase::families();
    // 0..4 covers every id that has its own language name above.
    for (int32_t language = 0; language <= 4; ++language) {
        strings.SelectLanguage(language);
        for (const char* key : keys) {
            const std::wstring text = strings.GetText(key);
            // A text equal to its key means the lookup fell back; the key is widened byte by byte,
            // which matches only for ASCII keys.
            EXPECT_NE(text, std::wstring(key, key + std::char_traits<char>::length(key)))
                << key << " in " << strings.LanguageName();
        }
        // Each language's font entry must name a font family installed on this machine.
        EXPECT_TRUE(families.contains(QString::fromStdWString(strings.GetText("font"))))
            << "font of " << strings.LanguageName();
    }
}

}  // namespace
