/*
 * Wraps a QMovie in a label. Load replaces any current movie with the GIF for a resource id, set
 * on its first frame. Start, Stop, IsPlaying and FrameSize act on that movie, and do nothing or
 * report empty when none is loaded.
 */
#include "CGifEx.h"

#include "UiResources.h"

CGifEx::CGifEx(const QString& windowText, QWidget* parent) : QLabel(parent) {
    setWindowTitle(windowText);
    // Mouse events pass through to the dialog underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

CGifEx::~CGifEx() {
    if (m_movie) m_movie->stop();
}

bool CGifEx::Load(int resourceId) {
    Stop();
    // The label is detached before the old movie is freed, so it never points at a deleted movie.
    // A failed load leaves neither attached.
    setMovie(nullptr);
    m_movie.reset();
    const QString path = UiResources::GifPath(resourceId);
    if (path.isEmpty()) return false;
    auto movie = std::make_unique<QMovie>(path, QByteArray("gif"));
    // Jumping to frame 0 makes currentImage, and so FrameSize, valid before playback starts.
    if (!movie->isValid() || !movie->jumpToFrame(0)) return false;
    m_movie = std::move(movie);
    setMovie(m_movie.get());
    return true;
}

void CGifEx::Start() {
    if (m_movie) m_movie->start();
}

void CGifEx::Stop() {
    if (m_movie) m_movie->stop();
}

bool CGifEx::IsPlaying() const { return m_movie && m_movie->state() == QMovie::Running; }

QSize CGifEx::FrameSize() const { return m_movie ? m_movie->currentImage().size() : QSize(); }
