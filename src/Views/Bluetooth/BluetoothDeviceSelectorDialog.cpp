/*
 * Lets the user pick one Bluetooth device from a live list and hands the choice to a callback.
 * beginSheet() stores the callback, starts discovery and opens the dialog, and back-end signals
 * rebuild the list through refresh(). The buttons, a double click, Escape and the close button all
 * lead to finish(), which stops discovery, hides the dialog and runs the callback. A stored
 * callback marks a running sheet.
 */
#include "Views/Bluetooth/BluetoothDeviceSelectorDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora {

namespace {
constexpr int addressRole = Qt::UserRole;
constexpr int nameRole = Qt::UserRole + 1;
}  // namespace

BluetoothDeviceSelectorDialog::BluetoothDeviceSelectorDialog(std::shared_ptr<BluetoothBackend> backend, QWidget* panel)
    : QDialog(panel), backend_(std::move(backend)) {
  setWindowModality(Qt::WindowModal);
  resize(420, 320);
  auto* layout = new QVBoxLayout(this);
  auto* hint = new QLabel("Pair the iPhone from its Bluetooth settings, then select it here.", this);
  hint->setWordWrap(true);
  layout->addWidget(hint);
  list_ = new QListWidget(this);
  list_->setAccessibleName("Bluetooth devices");
  layout->addWidget(list_, 1);
  auto* buttons = new QDialogButtonBox(this);
  select_ = buttons->addButton("Select", QDialogButtonBox::AcceptRole);
  select_->setEnabled(false);
  buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  layout->addWidget(buttons);
  connect(select_, &QPushButton::clicked, this, [this] { finish(successCode); });
  connect(buttons, &QDialogButtonBox::rejected, this, [this] { finish(0); });
  connect(list_, &QListWidget::currentRowChanged, this, [this](int row) { select_->setEnabled(row >= 0); });
  connect(list_, &QListWidget::itemDoubleClicked, this, [this] { finish(successCode); });
  // Escape and the close button end the dialog without a choice.
  connect(this, &QDialog::rejected, this, [this] {
    if (didEnd_) finish(0);
  });
  connect(backend_.get(), &BluetoothBackend::deviceAdded, this, [this] { refresh(); });
  connect(backend_.get(), &BluetoothBackend::deviceChanged, this, [this] { refresh(); });
  connect(backend_.get(), &BluetoothBackend::deviceRemoved, this, [this] { refresh(); });
}

BluetoothDeviceSelectorDialog::~BluetoothDeviceSelectorDialog() {
  if (discovering_) backend_->setDiscovering(false, nullptr);
}

// The dialog has two owners, the panel as its parent and the shared pointer, so both are watched:
// no selector is made once the panel is gone, and the deleter does nothing if the panel already
// destroyed the dialog. deleteLater() allows the last owner to let go inside one of the dialog's
// own signals.
BluetoothDeviceSelectorFactory BluetoothDeviceSelectorDialog::factory(std::shared_ptr<BluetoothBackend> backend,
                                                                      QWidget* panel) {
  QPointer<QWidget> weakPanel(panel);
  return [backend, weakPanel]() -> std::shared_ptr<BluetoothDeviceSelector> {
    if (!weakPanel) return nullptr;
    auto* dialog = new BluetoothDeviceSelectorDialog(backend, weakPanel);
    QPointer<BluetoothDeviceSelectorDialog> weak(dialog);
    return std::shared_ptr<BluetoothDeviceSelector>(dialog, [weak](BluetoothDeviceSelector*) {
      if (weak) weak->deleteLater();
    });
  };
}

void BluetoothDeviceSelectorDialog::setTitle(const std::string& title) {
  setWindowTitle(QString::fromStdString(title));
}

// Gives -1 while a sheet is running or without a parent. 0 means only that the dialog is open,
// since open() does not wait for the choice.
int BluetoothDeviceSelectorDialog::beginSheet(DidEnd didEnd) {
  if (didEnd_ || !parentWidget()) return -1;
  didEnd_ = std::move(didEnd);
  discovering_ = true;
  backend_->setDiscovering(true, nullptr);
  refresh();
  open();
  return 0;
}

// Clearing the list also drops the current row, which disables Select. It is enabled again when a
// device with the remembered address is still listed.
void BluetoothDeviceSelectorDialog::refresh() {
  const QString current = list_->currentItem() ? list_->currentItem()->data(addressRole).toString() : QString();
  list_->clear();
  for (auto& device : backend_->devices()) {
    const QString name = QString::fromStdString(device.name.empty() ? "Unnamed device" : device.name);
    const QString address = QString::fromStdString(device.address);
    auto* item = new QListWidgetItem(name + "  \u2014  " + address + (device.paired ? "  (paired)" : ""), list_);
    item->setData(addressRole, address);
    // Kept as reported, even when empty, so the placeholder shown in the list stays out of the
    // result.
    item->setData(nameRole, QString::fromStdString(device.name));
    if (address == current) list_->setCurrentItem(item);
  }
}

// The callback is moved out first, so a second call returns at once, and runs last, so it may
// begin a new sheet. A cancel passes no results, while successCode without a current item passes
// an empty vector.
void BluetoothDeviceSelectorDialog::finish(int code) {
  if (!didEnd_) return;
  auto didEnd = std::move(didEnd_);
  didEnd_ = nullptr;
  std::optional<std::vector<Device>> results;
  if (code == successCode) {
    results.emplace();
    if (auto* item = list_->currentItem())
      results->push_back(
          {item->data(addressRole).toString().toStdString(), item->data(nameRole).toString().toStdString()});
  }
  if (discovering_) backend_->setDiscovering(false, nullptr);
  discovering_ = false;
  hide();
  didEnd(code, results);
}

}  // namespace velmora
