#pragma once

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <string>

#include "Onboarding/TutorialVideoAsset.h"
#include "Views/Tutorial/TutorialPreviewPanel.h"

namespace velmora {

class DispatchQueue;


// Owns the floating window of one player view's large preview: built on the
// first show that finds the file, reused while open, forgotten when closed.
class TutorialVideoLargePreviewController : public QObject {
  Q_OBJECT

 public:
  explicit TutorialVideoLargePreviewController(DispatchQueue* queue = nullptr);
  ~TutorialVideoLargePreviewController() override;

  void show(const TutorialVideoAsset& asset, const std::string& source);
  QSizeF resolvedContentSize(const TutorialVideoAsset& asset, const QRectF& screenFrame) const;
  void windowClosing();
  TutorialPreviewPanel* panel() const { return panel_; }

 private:
  DispatchQueue* queue_;
  QPointer<TutorialPreviewPanel> panel_;
};

}  // namespace velmora
