#include "UiResources.h"

#include <QFile>
#include <algorithm>
#include <cmath>

namespace UiResources {

QPixmap LoadPng(int resourceId) {
    QPixmap pixmap;
    pixmap.load(QStringLiteral(":/skeinery/%1.png").arg(resourceId), "PNG");
    return pixmap;
}

QString GifPath(int resourceId) {
    const QString path = QStringLiteral(":/skeinery/%1.gif").arg(resourceId);
    return QFile::exists(path) ? path : QString();
}

QFont MakeFont(const QString& face, int cellHeight, int weight) {
    // A cell is ascent plus descent, about 1.117 em for the Arial metrics our faces share; Qt sizes
    // fonts by em.
    constexpr double kCellPerEm = 1.117;
    QFont font(face);
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(std::abs(cellHeight) / kCellPerEm))));
    font.setWeight(static_cast<QFont::Weight>(std::clamp(weight, 100, 900)));
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

}  // namespace UiResources
