#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "App/Diagnostics/DiagnosticsViewModel.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velmora {

class SystemServicesStatus;

class AppState;

// The content of the diagnostics window: the snapshot and the live
// receiver and capture state as labelled rows, refreshed when first shown
// and on Refresh, and the report for Copy All and Save. `onClose` closes
// the window that hosts it.
class DiagnosticsView : public QWidget {
  Q_OBJECT

 public:
  DiagnosticsView(AppState& appState, std::function<void()> onClose, QWidget* parent = nullptr);
  DiagnosticsView(AppState& appState, std::function<void()> onClose, DiagnosticsInfo info, bool isRefreshing,
                  DiagnosticsViewModel::Options options, QWidget* parent = nullptr);
  ~DiagnosticsView() override;

  DiagnosticsViewModel& model() { return *model_; }
  void refresh() { model_->refresh(); }
  std::string generateReport() const { return model_->generateReport(); }

  QSize sizeHint() const override { return {520, 560}; }

 protected:
  void showEvent(QShowEvent* event) override;

 private slots:
  // Redraws the rows once the current event is handled.
  void scheduleRebuild();

 private:
  void copyAll();
  void saveToFile();
  void rebuild();

  QVBoxLayout* section(const QString& title);
  void row(QVBoxLayout* section, const QString& label, const std::string& value);
  QLabel* caption(QVBoxLayout* section, const QString& text);
  QLabel* monospaced(QVBoxLayout* section, const std::string& text, const QString& description);
  void textBlock(QVBoxLayout* section, const std::string& text, const QString& description);

  AppState& appState_;
  std::unique_ptr<SystemServicesStatus> services_;
  bool secretServiceReachable_ = false;  // read on opening and on each refresh
  std::function<void()> onClose_;
  DiagnosticsViewModel* model_;
  QPushButton* refreshButton_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  bool appeared_ = false;
  bool rebuildPending_ = false;
};

}  // namespace velmora
