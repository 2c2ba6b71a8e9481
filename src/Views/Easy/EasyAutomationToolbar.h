#pragma once

#include <QLabel>
#include <QToolButton>
#include <QWidget>

#include "App/Easy/EasyFloatingToolbarPanelPort.h"

class QMenu;

namespace velmora {

// The automation toolbar's row: the record toggle, the status of the
// recording, the replay or the last save, the replay menu of the stored
// recordings and the agent endpoint's toggle with its token menu. It reads
// the recorder, the replay engine and the endpoint whenever they change.
class EasyAutomationToolbar : public QWidget {
  Q_OBJECT
 public:
  explicit EasyAutomationToolbar(QWidget* parent = nullptr);

  void apply(EasyAutomationToolbarValue value);
  const EasyAutomationToolbarValue& value() const { return value_; }

  QToolButton* recordToggle() const { return record_; }
  QToolButton* replayMenuButton() const { return replay_; }
  QToolButton* agentToggle() const { return agent_; }
  QMenu* replayMenu() const { return replayMenu_; }
  QMenu* agentContextMenu() const { return agentMenu_; }
  QLabel* statusText() const { return statusText_; }
  // Re-reads the observed objects; also run whenever one of them changes.
  void refresh();
  void rebuildReplayMenu();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void observe();
  void restyleButtons();

  EasyAutomationToolbarValue value_;
  QToolButton* record_ = nullptr;
  QLabel* statusDot_ = nullptr;
  QLabel* statusSymbol_ = nullptr;
  QLabel* statusText_ = nullptr;
  QLabel* statusCount_ = nullptr;
  QLabel* frameSymbol_ = nullptr;
  QToolButton* replay_ = nullptr;
  QMenu* replayMenu_ = nullptr;
  QToolButton* agent_ = nullptr;
  QMenu* agentMenu_ = nullptr;
  std::vector<QMetaObject::Connection> observed_;
};

}  // namespace velmora
