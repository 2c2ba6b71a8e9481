/*
 * Ties the Bluetooth panel's widgets, pairing prompt, restart alert and tutorial overlay to one
 * window bound to one controller. The window owns the three helpers through unique pointers, while
 * the widgets are held as plain pointers that own nothing. The accessors hand those same pointers
 * out, so what a caller receives is valid no longer than the window itself.
 */
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace velmora {

class BluetoothHIDPanelController;
class BluetoothHIDPanelPort;
class BluetoothPanelPairingPrompt;
class BluetoothRestartMessageBox;
class InteractiveTutorialBluetoothPanelOverlayController;

// The Bluetooth panel: draws the HID link's panel model and calls its
// actions. Built on the first show, hidden (never closed) by its close
// button, reused by every later show.
class BluetoothHIDPanelWindow final : public QWidget {
  Q_OBJECT
 public:
  explicit BluetoothHIDPanelWindow(BluetoothHIDPanelController& controller);
  // Declared here and defined elsewhere because the unique_ptr members point to types that are
  // only forward-declared in this header; deleting them needs the complete types.
  ~BluetoothHIDPanelWindow() override;

  // Makes the controller's show() open this window (one per controller).
  static void installPresenter();
  static BluetoothHIDPanelWindow* existing(const BluetoothHIDPanelController& controller);

  // Writes the log atomically in UTF-8; a failure reaches the status line.
  bool saveLogsTo(const QString& path);
  void saveLogs();  // asks where, as a sheet on the panel
  void copyLogs();

  QPushButton* prepareButton() const { return prepare_; }
  QPushButton* resetButton() const { return reset_; }
  QPushButton* reconnectButton() const { return reconnect_; }
  QPushButton* forgetButton() const { return forget_; }
  QPushButton* chooseButton() const { return choose_; }
  QPushButton* sendButton() const { return send_; }
  QPushButton* mouseToggleButton() const { return mouseToggle_; }
  // Returns a reference to the window's own list, so it must not be kept beyond the window's life.
  const QList<QPushButton*>& specialKeyButtons() const { return specialKeyButtons_; }
  QLabel* statusLabel() const { return status_; }
  QLabel* instructionLabel() const { return instruction_; }
  QLabel* deviceInfoLabel() const { return deviceInfo_; }
  QCheckBox* advancedLogCheckBox() const { return advancedLogs_; }
  QPlainTextEdit* logView() const { return logView_; }
  QWidget* logActions() const { return logActions_; }
  QProgressBar* progress() const { return progress_; }
  bool usesLightAppearance() const { return light_; }
  // Dereferences overlay_ unchecked: call it only while the window holds an overlay.
  InteractiveTutorialBluetoothPanelOverlayController& tutorialOverlay() const { return *overlay_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void present(bool reused);
  void placeBesideOpeningWindow();
  void build();
  void applyAppearance();
  void refresh();
  void elideDeviceInfo();
  void fitHeightToContent();
  static constexpr int baseMinimumHeight = 360;
  void refreshVisibleLogView();
  void appendLogEntry(const std::string& entry);
  QFrame* card(const QList<QWidget*>& views, int spacing);
  QLabel* label(const QString& text, int pointSize, int weight, bool primary);

  // Not owned, and a reference cannot be reseated, so the port must stay alive for as long as the
  // window uses it.
  BluetoothHIDPanelPort& controller_;
  // These three are destroyed before the QWidget base deletes the child widgets, so their
  // destructors can still reach the panel's children.
  std::unique_ptr<BluetoothPanelPairingPrompt> prompt_;
  std::unique_ptr<BluetoothRestartMessageBox> restartAlert_;
  std::unique_ptr<InteractiveTutorialBluetoothPanelOverlayController> overlay_;
  QList<QLabel*> primaryLabels_, secondaryLabels_;
  QList<QFrame*> cards_;
  // Null until assigned, and the accessors above pass that null on unchanged.
  QPushButton *prepare_ = nullptr, *reset_ = nullptr, *reconnect_ = nullptr, *forget_ = nullptr, *choose_ = nullptr;
  QPushButton *send_ = nullptr, *mouseToggle_ = nullptr;
  QList<QPushButton*> specialKeyButtons_;  // consumer-key buttons: none are made
  QLineEdit* sendField_ = nullptr;
  QLabel *status_ = nullptr, *instruction_ = nullptr, *deviceInfo_ = nullptr;
  QLabel *keystrokeStatus_ = nullptr, *mouseStatus_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QCheckBox* advancedLogs_ = nullptr;
  QPlainTextEdit* logView_ = nullptr;
  QWidget* logActions_ = nullptr;
  // Starts false, so usesLightAppearance() reports dark until an appearance has been applied.
  bool light_ = false;
};

}  // namespace velmora
