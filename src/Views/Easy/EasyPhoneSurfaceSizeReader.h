#pragma once

#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace velmora {

// Reports the size of a widget's region, at most once per main-queue turn
// and always the latest size measured; an unchanged size is never reported.
class EasyPhoneSurfaceSizeReader : public QObject {
  Q_OBJECT

 public:
  using Callback = std::function<void(QSizeF)>;

  explicit EasyPhoneSurfaceSizeReader(QWidget* target, Callback onSizeChange = {});

  // Replaces the callback and measures again on the next turn.
  void update(Callback onSizeChange);
  void reportSizeIfNeeded(const std::string& reason);

 protected:
  // The control-bar reader measures the same way without a log line.
  EasyPhoneSurfaceSizeReader(QWidget* target, Callback onSizeChange, bool logs);
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void deliver();

  QPointer<QWidget> target_;
  Callback onSizeChange_;
  bool logs_ = true;
  QSizeF lastSize_{0, 0};
  std::optional<QSizeF> pendingSize_;
  bool isReportScheduled_ = false;
};

class EasyControlBarSizeReader : public EasyPhoneSurfaceSizeReader {
  Q_OBJECT
 public:
  explicit EasyControlBarSizeReader(QWidget* target, Callback onSizeChange = {})
      : EasyPhoneSurfaceSizeReader(target, std::move(onSizeChange), false) {}
};

}  // namespace velmora
