#pragma once

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <string>

#include "Onboarding/InteractiveTutorialMedia.h"
#include "Views/Tutorial/TutorialPreviewPanel.h"

namespace velmora {


// Owns the floating window that shows a tutorial image large; videos are
// refused. One window at a time, reused while open, forgotten when closed.
class InteractiveTutorialLargeMediaPreviewController : public QObject {
  Q_OBJECT

 public:
  InteractiveTutorialLargeMediaPreviewController();
  ~InteractiveTutorialLargeMediaPreviewController() override;

  void show(const InteractiveTutorialMedia& media, const std::string& title, const std::string& source);
  QSizeF resolvedContentSize(const InteractiveTutorialMedia& media, const QRectF& screenFrame) const;
  void windowClosing();
  TutorialPreviewPanel* panel() const { return panel_; }

 private:
  QPointer<TutorialPreviewPanel> panel_;
};

}  // namespace velmora
