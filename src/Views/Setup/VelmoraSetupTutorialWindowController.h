#pragma once

#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <string>

namespace velmora {

class VelmoraSetupTutorialView;

// The floating "Velmora Setup" window: a parentless tool window that stays
// on top, telling its controller when it closes.
class VelmoraSetupTutorialPanel : public QWidget {
 public:
  VelmoraSetupTutorialPanel();
  std::function<void(QObject*)> willClose;

 protected:
  void closeEvent(QCloseEvent* event) override;
};

// Owns the setup guide's window: creates it on the first show(), brings the
// same one forward while it is open, closes it when the guide is done and
// forgets it when it closes. Released, it closes its window.
class VelmoraSetupTutorialWindowController : public QObject {
 public:
  static constexpr double contentWidth = 686.4;
  static constexpr double contentHeight = 702.7605633802816;

  VelmoraSetupTutorialWindowController() = default;
  ~VelmoraSetupTutorialWindowController() override;

  void show();
  // The guide's request to end, with its reason ("not-now", "ready-to-go").
  void close(const std::string& reason);
  // Told by a closing window.
  void windowClosing(QObject* closingWindow);

  QWidget* window() const { return window_; }
  VelmoraSetupTutorialView* guide() const;

 private:
  VelmoraSetupTutorialView* makeHostingView(const QSizeF& size, QWidget* parent);

  QPointer<VelmoraSetupTutorialPanel> window_;
};

}  // namespace velmora
