#pragma once

#include <QLabel>
#include <QMovie>
#include <memory>

// Plays a GIF resource frame by frame inside a static control. A resource that cannot be loaded
// leaves the control empty. UI thread only.
class CGifEx : public QLabel {
public:
    CGifEx(const QString& windowText, QWidget* parent);
    ~CGifEx() override;

    // False when the id names no GIF resource or the data does not decode.
    bool Load(int resourceId);
    void Start();
    void Stop();
    bool IsPlaying() const;
    QSize FrameSize() const;

private:
    std::unique_ptr<QMovie> m_movie;
};
