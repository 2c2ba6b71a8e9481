#pragma once

#include <QWidget>
#include <optional>
#include <vector>

#include "Views/Settings/EasyToolbarDropTarget.h"
#include "Views/Settings/EasyToolbarOrderModel.h"

class QDropEvent;
class QLabel;

namespace velmora {

class AppSettings;
class EasyToolbarOrderChip;

// The toolbar order editor: the "Always Visible" and "Collapsible Menu" rows
// of chips, arranged by dragging. The rows are drawn again from the stored
// strings whenever one of them changes; the model does the work.
class EasyToolbarOrderSettingsView : public QWidget {
  Q_OBJECT

 public:
  EasyToolbarOrderSettingsView(AppSettings& settings, long long maximumVisibleCommandCount, QWidget* parent = nullptr);

  EasyToolbarOrderModel& model() { return model_; }
  void setMaximumVisibleCommandCount(long long limit) { model_.setMaximumVisibleCommandCount(limit); }
  const std::optional<EasyToolbarDropTarget>& targetedDrop() const { return targetedDrop_; }
  // The chips of a row, in row order.
  std::vector<EasyToolbarOrderChip*> chips(EasyToolbarSettingsBucket bucket) const;
  // A row's chip area, the drop zone for its end.
  QWidget* rowArea(EasyToolbarSettingsBucket bucket) const;

  // What the drop zones report.
  void dragEntered(const EasyToolbarDropTarget& target);
  void dragLeft(const EasyToolbarDropTarget& target);
  bool dropped(const EasyToolbarDropTarget& target, QDropEvent* event);
  void dragStarted() { dragging_ = true; }
  void dragFinished();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  struct Row;
  void scheduleRebuild();
  void repaintTargets();
  void rebuild();

  EasyToolbarOrderModel model_;
  AppSettings& settings_;
  std::optional<EasyToolbarDropTarget> targetedDrop_;
  std::vector<Row*> rows_;
  bool dragging_ = false;
  bool rebuildPending_ = false;
  bool appeared_ = false;
};

}  // namespace velmora
