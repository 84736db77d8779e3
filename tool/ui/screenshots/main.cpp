// Renders what a user sees: each of the tool's five dialogs, in English and in Korean, as PNG files
// (an offscreen grab of the real dialog windows).
//
//     skeinery_ui_screenshots <locales folder> <output folder>
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTest>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>

#include "CDialogWindow.h"
#include "CUIManager.h"
#include "LocaleStrings.h"

namespace {

// Create fails when the window already exists. prepare runs only after the window is shown, so
// values land on the live widgets. The 100 ms wait lets the event loop lay out and paint before
// the grab, and the 10 ms wait lets the destruction be processed before the next dialog is
// rendered.
bool Render(CBaseDialog& dialog, const QString& path, const std::function<void()>& prepare) {
    if (!dialog.Create()) return false;
    dialog.ShowWindow();
    if (prepare) prepare();
    QTest::qWait(100);
    const bool saved = dialog.Window()->grab().save(path, "PNG");
    dialog.DestroyWindow();
    QTest::qWait(10);
    return saved;
}

int Run(int argc, char** argv) {
    // Exit code 2 means wrong usage; 1 means unreadable texts or any failed render.
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <locales folder> <output folder>\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(out);

    struct Language {
        int32_t id;
        const char* suffix;
    };
    bool ok = true;
    // Each language gets a fresh LocaleStrings and CUIManager, so nothing carries over between
    // passes. Ids 0 and 1 map to English and Korean through SelectLanguage.
    for (const Language language : {Language{0, "en"}, Language{1, "ko"}}) {
        LocaleStrings strings;
        strings.SetPath(std::string(argv[1]) + "/strings.json");
        if (strings.Load() != 0) {
            std::fprintf(stderr, "cannot read %s/strings.json\n", argv[1]);
            return 1;
        }
        // The language must be chosen before InitDialogs reads the texts into the dialogs.
        strings.SelectLanguage(language.id);
        CUIManager ui(strings);
        ui.InitDialogs();
        // For example, the progress dialog in Korean becomes "<out>/progress-ko.png".
        const auto file = [&](const char* name) { return out + "/" + name + "-" + language.suffix + ".png"; };
        // `ok &=` keeps going after a failure, so every file is attempted and the exit code still
        // reports it.
        ok &= Render(ui.AgreementDialog(), file("consent"), {});
        ok &= Render(ui.ProgressDialog(), file("progress"), [&] { ui.ProgressDialog().SetValue(60); });
        ok &= Render(ui.CompleteDialog(), file("completion"), {});
        ok &= Render(ui.FailDialog(), file("failure"), {});
        ok &= Render(ui.LoadingDialog(), file("loading"), {});
    }
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Offscreen rendering is used unless the caller already chose a Qt platform.
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "failed\n");
    }
    return 1;
}
