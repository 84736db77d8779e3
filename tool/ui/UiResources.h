#pragma once

#include <QFont>
#include <QPixmap>
#include <QString>

// The dialogs' compiled-in images and the font rule they share. Resources are numbered as the
// dialogs refer to them (110 picture, 112 loading animation, 117-119 bar, 121-124 title buttons).
namespace UiResources {

inline constexpr int kPicture = 110;
inline constexpr int kLoadingGif = 112;
inline constexpr int kBarTrack = 117;
inline constexpr int kBarFirst = 118;
inline constexpr int kBarSecond = 119;
inline constexpr int kMinimiseNormal = 121;
inline constexpr int kMinimiseHover = 122;
inline constexpr int kCloseNormal = 123;
inline constexpr int kCloseHover = 124;

// A null pixmap when the resource does not exist; callers then draw nothing.
QPixmap LoadPng(int resourceId);
// The resource path of a GIF, for QMovie; empty for an unknown id.
QString GifPath(int resourceId);

// A font from the dialogs' logical description: `cellHeight` is the height of a character cell in
// pixels (ascent plus descent, as the dialogs' settings give it), `weight` on the 100-900 scale.
QFont MakeFont(const QString& face, int cellHeight, int weight);

}  // namespace UiResources
