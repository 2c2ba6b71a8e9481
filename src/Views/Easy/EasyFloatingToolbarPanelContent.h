#pragma once

#include <QPointer>
#include <QToolButton>
#include <QWidget>
#include <map>

#include "App/Easy/EasyFloatingToolbarPanelPort.h"

class QHBoxLayout;
class QMenu;

namespace velmora {

class EasyFloatingToolbarHostWindowDragSurface;

// The unlock feedback: the message with its coloured symbol, 220 wide, in
// a frameless popup at the button it belongs to. Closing it clears the feedback.
class EasyAutoUnlockFeedbackPopover : public QWidget {
  Q_OBJECT
 public:
  EasyAutoUnlockFeedbackPopover(const EasyAutoUnlockFeedback& feedback, bool lightScheme, QWidget* parent = nullptr);
  const EasyAutoUnlockFeedback& feedback() const { return feedback_; }

 signals:
  void dismissed();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  EasyAutoUnlockFeedback feedback_;
  bool light_;
};

// The floating command toolbar: the visible command buttons and the
// overflow menu on the styled rounded background, with the drag surface
// behind them that moves the Easy window. It shows no window buttons.
class EasyFloatingToolbarPanelContent : public QWidget {
  Q_OBJECT
 public:
  explicit EasyFloatingToolbarPanelContent(QWidget* parent = nullptr);
  ~EasyFloatingToolbarPanelContent() override;

  void apply(EasyFloatingToolbarPanelContentValue value);
  const EasyFloatingToolbarPanelContentValue& value() const { return value_; }
  // Follows the page's bindings (the unlock feedback) between syncs.
  void refreshFromBindings();

  QToolButton* commandButton(EasyToolbarCommand command) const;
  QToolButton* overflowButton() const { return overflow_; }
  QMenu* overflowMenu() const { return menu_; }
  EasyAutoUnlockFeedbackPopover* feedbackPopover() const { return popover_; }
  EasyFloatingToolbarHostWindowDragSurface* dragSurface() const { return dragSurface_; }
  bool lightScheme() const { return value_.commands.prefersLightColorScheme(); }
  // What Tab reaches, in the row's order, the overflow menu last.
  std::vector<QWidget*> tabStops() const;
  // The stop Tab (or Shift+Tab) goes to from the focused one: the first
  // (or last) when none is focused, none past either end.
  QWidget* nextTabStop(bool backward) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // Past either end Tab goes round the row again.
  bool focusNextPrevChild(bool next) override;

 private:
  void rebuildRow();
  void restyleButtons();
  void rebuildMenu();
  void refreshAvailability();
  QWidget* feedbackAnchor() const;

  EasyFloatingToolbarPanelContentValue value_;
  QHBoxLayout* row_ = nullptr;
  EasyFloatingToolbarHostWindowDragSurface* dragSurface_ = nullptr;
  std::map<EasyToolbarCommand, QToolButton*> buttons_;
  QToolButton* overflow_ = nullptr;
  QMenu* menu_ = nullptr;
  QPointer<EasyAutoUnlockFeedbackPopover> popover_;
  std::vector<EasyToolbarCommand> shownVisible_, shownOverflow_;
  bool appeared_ = false;
  bool rowBuilt_ = false;
};

}  // namespace velmora
