#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "App/AppSettings.h"
#include "Views/MenuBar/MenuBarPreviewSnapshot.h"
#include "Views/MenuBar/MenuBarThumbnail.h"

class QLabel;
class QPushButton;
class QBoxLayout;
class QFrame;

namespace velmora {

class AppState;

// The menu-bar extra's content: whether mirroring is live, a live thumbnail
// of the active source, its name and "Show Velmora". It only reads shared
// state; its refresh timer runs only while it is shown.
class MenuBarPopoverView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int tickMilliseconds = 125;
  static constexpr int defaultThumbnailWidth = 480;

  // `reopen` runs when "Show Velmora" finds no main window.
  MenuBarPopoverView(AppState& appState, std::function<void()> reopen, QWidget* parent = nullptr);

  // A stored width of 0 or less reads as 480; never wider than the screen.
  static int effectiveWidth(std::int64_t storedWidth, int screenWidth);
  // The tallest a picture or its placeholder is drawn: a thumbnail, not the screen's height.
  static int previewHeightLimit(int screenHeight) { return std::max(160, screenHeight * 2 / 5); }
  int thumbnailWidth() const;

  MenuBarPreviewSnapshot snapshot() const {
    return snapshotSource_ ? snapshotSource_() : MenuBarPreviewSnapshot::of(appState_);
  }
  // Where the state comes from, when not straight from AppState (sources
  // whose managers AppState does not hold yet).
  void setSnapshotSource(std::function<MenuBarPreviewSnapshot()> source) { snapshotSource_ = std::move(source); }
  void updateThumbnail();
  // One timer tick: refresh when shown, else nothing.
  void tick();
  void showApp();
  // The most the whole popover may take, below the screen's free height
  // (the room beside the tray icon it opens from); none: the screen's.
  void setHeightLimit(std::optional<int> limit);

  const QImage& thumbnailImage() const { return thumbnailImage_; }
  const std::optional<std::string>& lastThumbnailSourceID() const { return lastThumbnailSourceID_; }
  bool isPopoverVisible() const { return isVisible_; }
  const MenuBarThumbnail& thumbnailCache() const { return thumbnail_; }
  QTimer& timer() { return timer_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void refreshView();

  AppState& appState_;
  std::function<void()> reopen_;
  std::function<MenuBarPreviewSnapshot()> snapshotSource_;
  AppSettings settings_;
  QImage thumbnailImage_;
  bool isVisible_ = false;
  std::optional<std::string> lastThumbnailSourceID_;
  MenuBarThumbnail thumbnail_;
  QTimer timer_;
  std::optional<int> heightLimit_;

  QBoxLayout* preview_ = nullptr;
  QFrame* divider_ = nullptr;
  QBoxLayout* statusRow_ = nullptr;
  QWidget* connectedPreview_ = nullptr;
  QWidget* loadingPreview_ = nullptr;
  QWidget* disconnectedView_ = nullptr;
  QWidget* indicator_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QLabel* disconnectedReason_ = nullptr;
  QPushButton* showButton_ = nullptr;
};

}  // namespace velmora
