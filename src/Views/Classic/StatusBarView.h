#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include "Shared/DisplayMode.h"
#include "Shared/VelmoraVideoSourceKind.h"

class QLabel;

namespace velmora {

// The small bar over the bottom of the classic mirror view: a dot and label
// for the video source, its latency and whether the input socket is up.
class StatusBarView : public QWidget {
  Q_OBJECT

 public:
  explicit StatusBarView(QWidget* parent = nullptr);

  void setValues(double latency, DisplayMode mode, VelmoraVideoSourceKind source, bool inputWSConnected,
                 bool keyboardExtConnected);

  static QString sourceLabel(VelmoraVideoSourceKind source, DisplayMode mode);
  static QColor sourceColor(VelmoraVideoSourceKind source);
  // Whole milliseconds, truncated toward zero; a value that is not finite shows as 0.
  static QString latencyText(double latency);

  QString labelText() const;
  QString latencyDisplayed() const;
  bool showsInputConnected() const { return inputWSConnected_; }
  QColor dotColor() const { return dotColor_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* dot_;
  QLabel* label_;
  QLabel* latency_;
  QLabel* ws_;
  QColor dotColor_;
  bool inputWSConnected_ = false;
  bool keyboardExtConnected_ = false;
};

}  // namespace velmora
