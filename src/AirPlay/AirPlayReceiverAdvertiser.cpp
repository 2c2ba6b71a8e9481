/*
 * Runs the life of one Bonjour publisher at a time as a small state machine. start() creates the
 * publisher, and handle() turns its events into the status, health and errors the session shows. A
 * refresh stops the publisher and leaves a pending reason and port behind; the stop event then
 * passes completeStopAndRepublishIfNeeded(), which asks the session to call restartAfterStop()
 * later. That step clears the old publisher and, if shouldAdvertise_ still holds, calls start()
 * again.
 */
#include "AirPlay/AirPlayReceiverAdvertiser.h"

#include "AirPlay/AirPlayLog.h"
#include "Platform/Core/MissingServiceText.h"

namespace velmora {

namespace {

std::string uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper().toStdString(); }

std::string textOrNil(const std::optional<std::string>& text) { return text.value_or("nil"); }

std::string advertisedPortOrNil(std::optional<std::uint16_t> port) {
  return port ? std::to_string(*port) : std::string("nil");
}

}  // namespace

// Hands out a copy made under the lock, so the caller's value stays whole while the main thread
// replaces the stored one.
std::optional<AirPlayReceiverAdvertiser::Configuration> AirPlayReceiverAdvertiser::publishedConfiguration() const {
  std::lock_guard lock(publishedConfigurationMutex_);
  return publishedConfiguration_;
}

void AirPlayReceiverAdvertiser::setPublishedConfiguration(std::optional<Configuration> configuration) {
  std::lock_guard lock(publishedConfigurationMutex_);
  publishedConfiguration_ = std::move(configuration);
}

// Leaves shouldAdvertise_ alone: unless setShouldAdvertise() or refresh() has set it, a later stop
// of this publisher counts as intended and nothing is republished.
void AirPlayReceiverAdvertiser::start(std::uint16_t controlPort, const std::string& trigger) {
  if (publisher_) {
    // A publisher still announcing a listener that has since been replaced
    // (the old one failed) is refreshed onto the new port; one that is
    // stopping republishes by itself once its services have stopped.
    auto published = publishedConfiguration();
    // With 7000 published and 7001 passed in, this refreshes. The refresh reads its port from the
    // session and not from this argument, so the session must already report the new listener.
    if (!stopRequested_ && published && published->controlPort != controlPort) {
      refresh("control port changed after " + trigger);
      return;
    }
    airPlayLog().info("[AirPlayReceiverAdvertiser] Bonjour start skipped reason=already-present trigger=%{public}s",
                      trigger);
    return;
  }
  auto display = session_.offeredDisplay();
  publisher_ = session_.makeBonjourPublisher();
  // The identifier is kept before the publisher starts, because completeStopAndRepublishIfNeeded()
  // drops a stop whose identifier does not match it.
  publisherID_ = publisher_->identifier();
  stopRequested_ = false;
  waitingForAvahi_ = false;
  auto configuration = session_.receiverConfiguration(controlPort);
  // Stored before the publisher starts, so that handle() finds the service name when the
  // publication events arrive.
  setPublishedConfiguration(configuration);
  airPlayLog().info(
      "[AirPlayReceiverAdvertiser] Bonjour start branch=PUBLISH trigger=%{public}s serviceName=%{public}s port=%hu "
      "display=%{public}s screenMultiCodec=%{bool}d",
      trigger, configuration.serviceName, controlPort, display.diagnosticDescription(),
      configuration.supportsScreenMultiCodec);
  publisher_->start(configuration);
  session_.showAdvertising(true);
  session_.showHealth(AirPlayStreamHealth::advertising());
  session_.showStatus("AirPlay advertising as " + configuration.serviceName);
}

// Matches the whole sentence, so a reason with detail added to it does not count. handle()
// therefore passes these two texts to reportError() unchanged.
bool AirPlayReceiverAdvertiser::isAnnouncementFailure(const std::string& reason) {
  return reason == MissingServiceText::avahi || reason == notAnnouncedText;
}

void AirPlayReceiverAdvertiser::handle(const AirPlayBonjourPublisher::Event& event) {
  using Event = AirPlayBonjourPublisher::Event;
  if (auto* requested = std::get_if<Event::PublishRequested>(&event.value)) {
    std::string keys;
    for (std::size_t i = 0; i < requested->txtKeys.size(); ++i) keys += (i ? "," : "") + requested->txtKeys[i];
    airPlayLog().info(
        "[AirPlayReceiverAdvertiser] Bonjour publish requested type=%{public}s name=%{public}s port=%hu txtKeys=%{public}s",
        requested->type, requested->name, requested->port, keys);
  } else if (auto* published = std::get_if<Event::DidPublish>(&event.value)) {
    airPlayLog().info("[AirPlayReceiverAdvertiser] Bonjour did publish type=%{public}s name=%{public}s port=%ld",
                      published->type, published->name, published->port);
    // A publication that had to wait for Avahi is visible again.
    if (std::exchange(waitingForAvahi_, false)) {
      auto configuration = publishedConfiguration();
      std::string serviceName = configuration ? configuration->serviceName : published->name;
      session_.showAdvertising(true);
      session_.clearShownError();
      session_.showStatus("AirPlay advertising as " + serviceName);
    }
    session_.reportHealth(AirPlayStreamHealth::waitingForPhone(), "Bonjour published " + published->type);
  } else if (auto* refused = std::get_if<Event::DidNotPublish>(&event.value)) {
    // The publisher's line keeps Avahi's detail; the user reads what to do.
    if (refused->daemonMissing) {
      // Makes ensure() leave this publisher alone instead of stopping and replacing it; a
      // publication, a restart or a new start() clears the flag.
      waitingForAvahi_ = true;
      session_.reportError(MissingServiceText::avahi, "Bonjour did not publish");
    } else {
      session_.reportError(notAnnouncedText, "Bonjour did not publish");
    }
    // The receiver is no longer visible, so that a later ensure republishes
    // instead of taking it for advertised.
    session_.showAdvertising(false);
  } else if (auto* stopped = std::get_if<Event::DidStop>(&event.value)) {
    completeStopAndRepublishIfNeeded(stopped->type, stopped->name, stopped->publisherID, stopped->remainingServices);
  }
}

// Both guards return before anything is changed, so a refresh without a control port or control
// server leaves the shown state, shouldAdvertise_ and the running publisher as they were.
void AirPlayReceiverAdvertiser::refresh(const std::string& reason) {
  auto controlPort = session_.listeningControlPort();
  if (!controlPort) {
    airPlayLog().info(
        "[AirPlayReceiverAdvertiser] Bonjour refresh skipped branch=NO_CONTROL_PORT reason=%{public}s publisherPresent=%{bool}d "
        "isAdvertising=%{bool}d",
        reason, publisher_ != nullptr, session_.shownAsAdvertising());
    return;
  }
  std::uint16_t port = *controlPort;
  if (!controlServerPresent_) {
    airPlayLog().info(
        "[AirPlayReceiverAdvertiser] Bonjour refresh skipped branch=NO_CONTROL_SERVER reason=%{public}s controlPort=%hu "
        "publisherPresent=%{bool}d",
        reason, port, publisher_ != nullptr);
    return;
  }
  airPlayLog().info(
      "[AirPlayReceiverAdvertiser] Bonjour refresh branch=STOP_THEN_REPUBLISH reason=%{public}s controlPort=%hu "
      "publisherPresent=%{bool}d isAdvertising=%{bool}d",
      reason, port, publisher_ != nullptr, session_.shownAsAdvertising());
  // Has to be set before the stop completes, or restartAfterStop() would take the stop for an
  // intended one and not republish.
  shouldAdvertise_ = true;
  session_.showAdvertising(false);
  session_.showStatus("AirPlay refreshing advertisement");
  session_.showHealth(AirPlayStreamHealth::advertising());
  if (publisher_) {
    // Recorded before stop(), so that they are in place whenever the stop is reported. A second
    // refresh during the same stop overwrites both, and the restart uses the latest reason and
    // port.
    pendingRepublishReason_ = reason;
    pendingRepublishControlPort_ = port;
    // The local copy keeps the publisher alive for the calls below, even if publisher_ is reset in
    // the meantime.
    auto publisher = publisher_;
    bool stopRequested = publisher->stop();
    stopRequested_ = true;
    airPlayLog().info(
        "[AirPlayReceiverAdvertiser] Bonjour refresh branch=WAIT_FOR_STOP reason=%{public}s stopRequested=%{bool}d "
        "publisherID=%{public}s",
        reason, stopRequested, uuidText(publisher->identifier()));
    // A false result means there is no service whose stop would be reported, so the completion is
    // run by hand with the publisher's own identifier and zero services left. Without it the
    // refresh would wait for an event that does not come.
    if (!stopRequested) completeStopAndRepublishIfNeeded("none", "no-services", publisher->identifier(), 0);
  } else {
    airPlayLog().info(
        "[AirPlayReceiverAdvertiser] Bonjour refresh branch=NO_EXISTING_PUBLISHER_START reason=%{public}s controlPort=%hu",
        reason, port);
    start(port, "refresh without publisher after " + reason);
  }
}

void AirPlayReceiverAdvertiser::completeStopAndRepublishIfNeeded(const std::string& type, const std::string& name,
                                                                 const QUuid& publisherID, int remainingServices) {
  // Tells a late stop of a replaced publisher from one of the present publisher. With no
  // identifier stored, every stop is stale.
  bool current = publisherID_ && *publisherID_ == publisherID;
  airPlayLog().info(
      "[AirPlayReceiverAdvertiser] Bonjour stopped type=%{public}s name=%{public}s remainingServices=%ld currentPublisher=%{bool}d "
      "shouldAdvertise=%{bool}d controlServerPresent=%{bool}d",
      type, name, remainingServices, current, shouldAdvertise_, controlServerPresent_);
  if (!current) {
    airPlayLog().info(
        "[AirPlayReceiverAdvertiser] Bonjour stop ignored branch=STALE_PUBLISHER type=%{public}s name=%{public}s", type,
        name);
    return;
  }
  // The publisher reports each service's stop by itself. With two services the first report
  // carries 1 and is ignored, and the second carries 0 and goes on.
  if (remainingServices > 0) {
    airPlayLog().info(
        "[AirPlayReceiverAdvertiser] Bonjour stop ignored branch=PARTIAL_STOP type=%{public}s remainingServices=%ld",
        type, remainingServices);
    return;
  }
  // Deferred because restartAfterStop() releases the publisher, which may still be delivering the
  // event that led here.
  session_.restartAdvertiserLater(type, name);
}

void AirPlayReceiverAdvertiser::restartAfterStop(const std::string& type, const std::string& name) {
  session_.showAdvertising(false);
  // The old publisher must be gone before start() is reached, which would otherwise return early
  // because one is already present.
  publisher_.reset();
  publisherID_.reset();
  stopRequested_ = false;
  waitingForAvahi_ = false;
  setPublishedConfiguration(std::nullopt);
  // Taken out even when no restart follows, so that a later stop the advertiser did not ask for
  // cannot reuse an old reason or port.
  auto pendingReason = std::exchange(pendingRepublishReason_, std::nullopt);
  auto pendingPort = std::exchange(pendingRepublishControlPort_, std::nullopt);
  if (!shouldAdvertise_) {
    airPlayLog().info(
        "[AirPlayReceiverAdvertiser] Bonjour restart skipped branch=INTENTIONAL_STOP type=%{public}s name=%{public}s",
        type, name);
    return;
  }
  // A refresh has stored its port already; only a stop that nobody asked for has to look up the
  // current one.
  auto port = pendingPort ? pendingPort : session_.listeningControlPort();
  // Checked again although refresh() did so, since the control server can go away while the stop
  // is under way.
  if (!controlServerPresent_ || !port) {
    airPlayLog().error(
        "[AirPlayReceiverAdvertiser] Bonjour restart skipped branch=NO_CONTROL_LISTENER type=%{public}s pendingReason=%{public}s "
        "controlPort=%{public}s",
        type, textOrNil(pendingReason), advertisedPortOrNil(port));
    session_.showStatus("AirPlay advertisement stopped");
    session_.showHealth(AirPlayStreamHealth::disconnected("AirPlay advertisement stopped"));
    return;
  }
  std::string branch = pendingReason ? "PENDING_REPUBLISH" : "AUTO_REPUBLISH";
  std::string trigger = pendingReason ? "Bonjour stopped after " + *pendingReason : "Bonjour stopped " + type;
  airPlayLog().info(
      "[AirPlayReceiverAdvertiser] Bonjour restart branch=%{public}s type=%{public}s name=%{public}s controlPort=%hu "
      "pendingReason=%{public}s",
      branch, type, name, *port, textOrNil(pendingReason));
  session_.showStatus("AirPlay restarting advertisement");
  session_.showHealth(AirPlayStreamHealth::advertising());
  start(*port, trigger);
}

void AirPlayReceiverAdvertiser::stopForShutdown() {
  // Cleared first, together with the pending republish, so that the stop event still to come ends
  // in restartAfterStop() without a new start.
  shouldAdvertise_ = false;
  pendingRepublishReason_.reset();
  pendingRepublishControlPort_.reset();
  if (publisher_) {
    std::string id = uuidText(publisher_->identifier());
    airPlayLog().info("[AirPlayReceiverAdvertiser] stop branch=STOP_BONJOUR_ASYNC publisherID=%{public}s", id);
    bool stopping = publisher_->stop();
    stopRequested_ = true;
    // With services still stopping, the publisher is kept until its last stop event arrives and
    // restartAfterStop() releases it. With none, no event would do that, so the state is cleared
    // here.
    if (!stopping) {
      airPlayLog().info("[AirPlayReceiverAdvertiser] stop branch=CLEAR_EMPTY_BONJOUR_PUBLISHER publisherID=%{public}s",
                        id);
      publisher_.reset();
      publisherID_.reset();
      stopRequested_ = false;
      setPublishedConfiguration(std::nullopt);
    }
  } else {
    airPlayLog().info("[AirPlayReceiverAdvertiser] stop branch=NO_BONJOUR_PUBLISHER");
    setPublishedConfiguration(std::nullopt);
  }
}

void AirPlayReceiverAdvertiser::ensure(const std::string& source) {
  bool advertising = session_.shownAsAdvertising();
  airPlayLog().info(
      "[AirPlayReceiverAdvertiser] ensure advertising check source=%{public}s publisherPresent=%{bool}d isAdvertising=%{bool}d "
      "controlPort=%{public}s",
      source, publisher_ != nullptr, advertising, advertisedPortOrNil(session_.listeningControlPort()));
  // Both are needed: after a refused publication the publisher still exists but is no longer shown
  // as advertising, and the call goes on to the refresh.
  if (advertising && publisher_) {
    airPlayLog().info(
        "[AirPlayReceiverAdvertiser] ensure advertising skipped source=%{public}s reason=already-advertising", source);
    return;
  }
  // Republishing would only restart the publisher's back-off.
  if (waitingForAvahi_ && publisher_) return;
  refresh("ensure advertising " + source);
}

}  // namespace velmora
