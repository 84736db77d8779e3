/*
 * Keeps the JSON text table, the chosen language and the file path behind one mutex. Load copies
 * the path, then reads and parses the file without holding the lock, and swaps the parsed tree in
 * under the lock only on success, so a failed Load keeps whatever table was stored before. Init or
 * SetPath must come before Load. SelectLanguage may come at any time, and GetText reflects both
 * the newest table and the newest language.
 */
#include "LocaleStrings.h"

#include <fstream>
#include <memory>
#include <sstream>

#include "StringConvert.h"

LocaleStrings::LocaleStrings() = default;

LocaleStrings& LocaleStrings::Instance() {
    // A function-local static is built once, on the first call, and the language makes that
    // construction thread-safe.
    static LocaleStrings instance;
    return instance;
}

void LocaleStrings::Init(const std::wstring& moduleDirectory) {
    SetPath(WStringToString(moduleDirectory) + "/locales/strings.json");
}

void LocaleStrings::SetPath(const std::string& path) {
    std::lock_guard lock(m_mutex);
    m_path = path;
}

std::string LocaleStrings::Path() const {
    std::lock_guard lock(m_mutex);
    return m_path;
}

int LocaleStrings::Load() {
    // The path is copied under the lock through Path(), so a concurrent SetPath cannot change the
    // file while this load runs.
    const std::string path = Path();
    std::string content;
    try {
        std::ifstream file(path, std::ios::binary);
        // A missing or unopenable file returns -1 before the lock is taken, leaving m_texts
        // untouched.
        if (!file) return -1;
        std::ostringstream buffer;
        buffer << file.rdbuf();
        if (file.bad()) return -1;
        content = buffer.str();
    } catch (const std::exception&) {
        return -1;
    }
    Json::Value root;
    try {
        Json::CharReaderBuilder builder;  // comments allowed, as the text file may carry them
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        // Parse errors are collected into `errors` but discarded; the caller only sees -1.
        if (!reader->parse(content.data(), content.data() + content.size(), &root, &errors)) return -1;
    } catch (const std::exception&) {
        return -1;
    }
    // The lock is taken only after the whole file has been read and parsed. Moving the tree in
    // avoids copying it while other threads wait.
    std::lock_guard lock(m_mutex);
    m_texts = std::move(root);
    return 0;
}

void LocaleStrings::SelectLanguage(int32_t languageId) {
    const char* name = "English";
    // The id is stored as given even when unknown. For example, 7 keeps LanguageId() at 7 while
    // the name falls back to "English"; 4 selects "Japanese".
    switch (languageId) {
        case 1:
            name = "Korean";
            break;
        case 2:
            name = "Chinese Simplified";
            break;
        case 3:
            name = "Chinese Traditional";
            break;
        case 4:
            name = "Japanese";
            break;
        default:
            break;
    }
    std::lock_guard lock(m_mutex);
    m_languageId = languageId;
    m_languageName = name;
}

int32_t LocaleStrings::LanguageId() const {
    std::lock_guard lock(m_mutex);
    return m_languageId;
}

std::string LocaleStrings::LanguageName() const {
    std::lock_guard lock(m_mutex);
    return m_languageName;
}

std::wstring LocaleStrings::GetText(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    // Any shape other than object -> object -> string falls back to the key.
    if (m_texts.isObject()) {
        // find looks the member up without creating it and yields null when absent. For example, a
        // key whose object has only a "Korean" member, read while English is selected, falls
        // through to return the key itself.
        const Json::Value* entry = m_texts.find(key.data(), key.data() + key.size());
        if (entry && entry->isObject()) {
            const Json::Value* text =
                entry->find(m_languageName.data(), m_languageName.data() + m_languageName.size());
            if (text && text->isString()) return StringToWString(text->asString());
        }
    }
    return StringToWString(key);
}
