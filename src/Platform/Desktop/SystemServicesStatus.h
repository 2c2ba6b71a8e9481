#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <string>
#include <vector>

class QDBusServiceWatcher;
class QMediaDevices;

namespace velmora {

// Which of the services Velmora's home page relies on are running: Avahi and
// bluetoothd on the system bus, and a sound server with an output. Changes
// arrive as they happen (bus name owners, the output list), with no polling.
class SystemServicesStatus : public QObject {
  Q_OBJECT

 public:
  explicit SystemServicesStatus(QObject* parent = nullptr);
  ~SystemServicesStatus() override;

  bool avahiRunning() const { return avahi_; }
  bool bluetoothRunning() const { return bluetooth_; }
  bool soundServerRunning() const;
  // What the user reads for each missing one, in a fixed order; empty when all run.
  std::vector<std::string> missingTexts() const;

 signals:
  void changed();

 private:
  void watch(const QString& name, bool& running);

  QString connectionName_;
  bool busConnected_ = false;
  bool avahi_ = false;
  bool bluetooth_ = false;
  std::unique_ptr<QMediaDevices> devices_;
};

}  // namespace velmora
