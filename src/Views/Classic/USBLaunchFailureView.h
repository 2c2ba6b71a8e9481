#pragma once

#include <QString>
#include <QWidget>
#include <optional>

class QLabel;
class QPushButton;

namespace velmora {

// The USB connection screen's error block after a failed launch: the
// failure text exactly as the launch phase carries it, a fix button when
// the owner has one for it, and "Retry". The owner decides what the
// presses do.
class USBLaunchFailureView : public QWidget {
  Q_OBJECT

 public:
  explicit USBLaunchFailureView(QWidget* parent = nullptr);

  // No fix label: no fix button.
  void setFailure(const QString& message, const std::optional<QString>& fixLabel = std::nullopt);
  QString message() const;
  std::optional<QString> fixLabel() const;

 signals:
  void retryPressed();
  void fixPressed();

 private:
  QLabel* message_;
  QPushButton* fix_;
  QPushButton* retry_;
};

}  // namespace velmora
