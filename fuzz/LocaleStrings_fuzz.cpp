// "strings.json" as the tool reads it, and the texts it gives for the keys the dialogs ask for in
// every language.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "LocaleStrings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::Scratch() / "strings.json";
    fuzz::WriteInput(path, data, size);
    LocaleStrings strings;
    strings.SetPath(path);
    if (strings.Load() != 0) {
        return 0;
    }
    for (int32_t language = 0; language <= 5; ++language) {
        strings.SelectLanguage(language);
        for (const char* key : {"IDS_TITLE", "IDS_AGREE", "", "a"}) {
            strings.GetText(key);
        }
    }
    return 0;
}
