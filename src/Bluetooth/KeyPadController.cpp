/*
 * Loads an SDP record once at construction and registers it with the Bluetooth backend on request,
 * holding callers' callbacks until the backend answers. The flags and the callback queue live in a
 * shared state that the answer reaches through a weak pointer, so an answer arriving after the
 * controller is gone does nothing.
 */
#include "Bluetooth/KeyPadController.h"

#include <QDebug>
#include <QFile>
#include <QXmlStreamReader>

#include "Platform/Bluetooth/BluetoothBackend.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

KeyPadController::KeyPadController(const QString& resource) {
  QFile file(resource);
  if (file.open(QIODevice::ReadOnly)) {
    const QByteArray bytes = file.readAll();
    // Only a well-formed <record> counts as a record.
    QXmlStreamReader reader(bytes);
    bool isRecord = false;
    std::size_t attributes = 0;
    while (!reader.atEnd()) {
      if (reader.readNext() != QXmlStreamReader::StartElement) continue;
      // The first element must be the record root; stopping at any other leaves isRecord false, so
      // nothing is stored.
      if (!isRecord && reader.name() != QStringLiteral("record")) break;
      if (reader.name() == QStringLiteral("record")) isRecord = true;
      else if (reader.name() == QStringLiteral("attribute")) ++attributes;
    }
    if (isRecord && !reader.hasError()) {
      sdpRecord_ = bytes.toStdString();
      attributeCount_ = attributes;
    }
  }
  qDebug().noquote().nospace() << "KeyPadController.init() sdpDict=" << attributeCount_ << " keys";
}

void KeyPadController::publishSDPWithoutHostLookup(BluetoothBackend& backend, std::function<void(bool)> done) {
  if (state_->published) return done(true);
  if (!sdpRecord_) return done(false);
  state_->waiting.push_back(std::move(done));
  if (state_->publishing) return;
  state_->publishing = true;
  backend.registerServiceRecord(
      *sdpRecord_, [weak = std::weak_ptr<State>(state_)](const std::optional<BluetoothBackend::Error>& error) {
        auto state = weak.lock();
        if (!state) return;
        state->publishing = false;
        state->published = !error;
        if (error) VelmoraLogger::input().error("KeyPadController publish failed: %{public}s", error->text());
        // The queue is emptied and publishing cleared before the callbacks run, so a callback may
        // call publishSDPWithoutHostLookup again without changing the vector being walked.
        auto waiting = std::move(state->waiting);
        state->waiting.clear();
        for (auto& callback : waiting) callback(!error);
      });
}

}  // namespace velmora
