#pragma once

#include <QImage>
#include <QObject>

namespace velmora::test {

// The frame and change signals of a stand-in video source, for stand-ins
// that are not QObjects of their own.
class StandInFrames : public QObject {
  Q_OBJECT
 signals:
  void framePublished(const QImage& frame);
  void changed();
};

}  // namespace velmora::test
