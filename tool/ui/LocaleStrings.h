#pragma once

#include <json/json.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

// The interface texts of the tool in five languages, read from "locales/strings.json" beside the
// program. The file is one JSON object: each member name is a text key whose value is an object
// from language name ("Korean", "English", "Chinese Simplified", "Chinese Traditional", "Japanese")
// to the UTF-8 text. A key (or a language entry) that the file lacks reads as the key itself.
//
// Thread rules: every method may be called from any thread (the job worker selects the language
// while the UI thread reads texts); one lock guards the state.
class LocaleStrings {
public:
    static constexpr std::array<const char*, 5> kLanguageNames = {"Korean", "English", "Chinese Simplified",
                                                                  "Chinese Traditional", "Japanese"};

    LocaleStrings();
    LocaleStrings(const LocaleStrings&) = delete;
    LocaleStrings& operator=(const LocaleStrings&) = delete;

    // The process-wide instance the tool uses.
    static LocaleStrings& Instance();

    // Sets the text file to `moduleDirectory` + "/locales/strings.json".
    void Init(const std::wstring& moduleDirectory);
    void SetPath(const std::string& path);
    std::string Path() const;

    // Reads and parses the text file: 0 on success; -1 when it cannot be opened or read or does not
    // parse (every text then reads as its key).
    int Load();

    // 1 Korean, 2 Chinese Simplified, 3 Chinese Traditional, 4 Japanese, anything else English.
    void SelectLanguage(int32_t languageId);
    int32_t LanguageId() const;
    std::string LanguageName() const;

    // The text of `key` in the current language, else the key itself (widened).
    std::wstring GetText(const std::string& key) const;

private:
    mutable std::mutex m_mutex;
    std::string m_path;
    int32_t m_languageId = 0;
    std::string m_languageName = "English";
    Json::Value m_texts;
};
