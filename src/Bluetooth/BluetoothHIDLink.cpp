/*
 * Keeps the control and the interrupt channel to one tracked phone, whether they are opened from
 * here or brought by the phone. An outgoing link opens control first and interrupt after it;
 * finishConnectionIfReady runs after each step and acts once both are there. Open ids and attempt
 * numbers let late completions and timers see that they are stale, and a reset makes all of them
 * stale at once. Input reports leave through writeInterruptReport, which queues them while the
 * socket is full. The state has no lock, so the calls and channel events must share one thread.
 */
#include "Bluetooth/BluetoothHIDLink.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <span>
#include <tuple>

#include "Bluetooth/BluetoothHIDPanelState.h"
#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/BluetoothRuntime.h"
#include "Bluetooth/HIDInputText.h"
#include "Bluetooth/HIDReports.h"
#include "Bluetooth/InboundHIDPeerBindingPolicy.h"
#include "Platform/Bluetooth/BluetoothL2CAPChannel.h"
#include "Platform/Storage/UserDefaults.h"

namespace velmora {

namespace {

using Color = BluetoothPanelColor;
using hidlog::F;
using hidlog::onMainThread;

// Methods that take a PSM compare it with controlPSM and treat any other value as interrupt, so a
// caller must pass one of these two.
constexpr std::uint16_t controlPSM = BluetoothBackend::hidControlPSM;
constexpr std::uint16_t interruptPSM = BluetoothBackend::hidInterruptPSM;
// Write results are errno values: 0 for success, ENOTCONN without a channel, EAGAIN for a full
// socket.
constexpr int writeSucceeded = 0;
constexpr int writeNoChannel = ENOTCONN;

// The separator is added once there is text before it, so the bytes 0x41 0x01 give "41 01" and an
// empty span gives an empty string.
std::string hexBytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += (out.empty() ? "" : " ") + F("%02X", b);
  return out;
}

// Accepts six hex pairs joined by colons, 6 * 2 + 5 = 17 characters, judged on the first
// normalized form of the address.
bool isDeviceAddress(const std::string& address) {
  auto candidates = btNormalizedAddressCandidates(address);
  if (candidates.empty() || candidates.front().size() != 17) return false;
  const std::string& a = candidates.front();
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Indexes 2, 5, 8, 11 and 14 must be colons and the rest hex digits. The cast is needed
    // because isxdigit is undefined for negative char values.
    if (i % 3 == 2 ? a[i] != ':' : !std::isxdigit(static_cast<unsigned char>(a[i]))) return false;
  }
  return true;
}

}  // namespace

// exists means that the address is well formed, not that the Bluetooth stack knows the phone; for
// an unknown phone the other fields keep their defaults. Malformed addresses return before the
// device list is read.
BluetoothHIDLink::PeerState BluetoothHIDLink::peerState(const std::string& address) const {
  PeerState state;
  if (!isDeviceAddress(address)) return state;
  state.exists = true;
  for (auto& d : ctx_.backend.devices()) {
    if (!btAddressesMatch(d.address, address)) continue;
    state.paired = d.paired;
    state.connected = d.connected;
    state.name = d.name;
    state.deviceClass = d.deviceClass;
  }
  // No separate ACL open exists here: an open channel to the phone is its link.
  if (isTrackedAddress(address) && (hasControlChannel() || hasInterruptChannel())) state.connected = true;
  return state;
}

// False for every address while no phone is tracked, which is how events that arrive after a reset
// are turned away.
bool BluetoothHIDLink::isTrackedAddress(const std::string& address) const {
  return activeAddress_ && btAddressesMatch(*activeAddress_, address);
}

std::string BluetoothHIDLink::trackedName() const {
  if (activeName_) return *activeName_;
  if (activeAddress_) return *activeAddress_;
  return "?";
}

// Takes the channels and pending opens out of the members first, then publishes, then closes them,
// so the owner's hook already sees a link without channels. The flags choose whether the old
// channels are closed and how the connection is logged; the tracked state is dropped in each case.
void BluetoothHIDLink::resetTrackedConnectionState(const std::string& reason, bool closeChannels,
                                                   bool closeConnection) {
  ctx_.services.log(BluetoothLogCategory::connection,
                    F("[State] resetTrackedConnectionState reason=%@ closeChannels=%@ closeConnection=%@", reason,
                      closeChannels, closeConnection));
  pendingControlOpen_ = pendingInterruptOpen_ = false;
  // Timers already running cannot be withdrawn, so they are outdated instead: one started for
  // attempt 3 finds 4 here and leaves.
  ++controlOpenAttemptID_;
  ++interruptOpenAttemptID_;
  didSendInitialReport_ = false;
  hooks_.setInputControls(false);
  auto control = std::move(controlChannel_), interrupt = std::move(interruptChannel_);
  // The ids are zeroed before the opens are cancelled, so a completion that still arrives no
  // longer matches and is ignored.
  const std::tuple<std::uint64_t, const char*, const char*> pendingOpens[] = {
      {std::exchange(pendingControlOpenID_, 0), "Control", "control"},
      {std::exchange(pendingInterruptOpenID_, 0), "Interrupt", "interrupt"}};
  auto address = std::move(activeAddress_);
  auto name = std::move(activeName_);
  controlChannel_.reset();
  interruptChannel_.reset();
  // Held reports belong to the released channel; a later channel may be
  // given its address.
  heldInterruptReports_.clear();
  heldInterruptChannel_ = nullptr;
  hooks_.publishConnectionStatus("resetTrackedConnectionState " + reason);
  if (closeChannels) {
    for (auto [channel, label] : {std::pair{control.get(), "control"}, std::pair{interrupt.get(), "interrupt"}}) {
      if (!channel) {
        ctx_.services.log(BluetoothLogCategory::connection, F("[State] No tracked %@ channel to close", label));
        continue;
      }
      ctx_.services.log(BluetoothLogCategory::connection,
                        F("[State] Clearing tracked %@ channel %@", label, describeL2CAPChannel(channel)));
      // Disconnected before closing, so that this close does not come back as l2capChannelClosed
      // and report a lost link.
      QObject::disconnect(channel, nullptr, &channelContext_, nullptr);
      channel->close();
      ctx_.services.log(BluetoothLogCategory::connection, F("[State] %@Channel.close() = 0", label));
    }
    // A pending open owns its socket until it completes; cancelling closes it.
    for (auto [openID, label, lower] : pendingOpens) {
      // An id of 0 means that no open was pending; a failed cancel is logged the same way.
      if (openID && ctx_.runtime.cancelOpen(openID)) {
        ctx_.services.log(BluetoothLogCategory::connection,
                          F("[State] Clearing pending %@ channel open=%llu", lower, openID));
        ctx_.services.log(BluetoothLogCategory::connection, F("[State] pending%@Channel.close() = 0", label));
      } else {
        ctx_.services.log(BluetoothLogCategory::connection,
                          F("[State] No separate pending %@ channel to close", lower));
      }
    }
  } else {
    ctx_.services.log(BluetoothLogCategory::connection, "[State] Leaving existing channel objects untouched");
  }
  if (closeConnection) {
    if (address) {
      // The link is the channels; closing them took it down.
      ctx_.services.log(BluetoothLogCategory::connection,
                        F("[State] Tracked device before close = %@ [%@] connected=%@", name.value_or(*address),
                          *address, peerState(*address).connected));
      ctx_.services.log(BluetoothLogCategory::connection,
                        "[State] Tracked device was not ACL-connected; skipping closeConnection()");
    } else {
      ctx_.services.log(BluetoothLogCategory::connection, "[State] No tracked device to close");
    }
  } else {
    ctx_.services.log(BluetoothLogCategory::connection, "[State] Leaving ACL connection untouched");
  }
  // A moved-from optional still holds a value, with unspecified text in it, so it takes this reset
  // for the link to read as tracking no phone.
  activeAddress_.reset();
  activeName_.reset();
}

// Changes the address and name alone; channels, pending opens and attempt numbers of an earlier
// phone are left to resetTrackedConnectionState. The address must give at least one normalized
// candidate, because front() needs one.
void BluetoothHIDLink::trackDevice(const std::string& address, const std::string& name) {
  activeAddress_ = btNormalizedAddressCandidates(address).front();
  activeName_ = name;
}

// Asks the channels themselves for their peer, not the tracked address, so it holds only when both
// really lead to this phone.
bool BluetoothHIDLink::channelsBoundTo(const std::string& address) const {
  return controlChannel_ && interruptChannel_ && btAddressesMatch(controlChannel_->remoteAddress(), address) &&
         btAddressesMatch(interruptChannel_->remoteAddress(), address);
}

// Safe to repeat on a half-built link: with the control channel in place the request moves on to
// the interrupt channel. The request carries references to this channel's slot, pending flag and
// attempt number, so the shared method updates the right set.
void BluetoothHIDLink::requestControlChannelOpen(const std::string& address, const std::string& reason) {
  requestChannelOpen({"Control", "control", controlPSM, controlChannel_, pendingControlOpen_, controlOpenAttemptID_,
                      reason, [this, address] { requestInterruptChannelOpen(address, "control already tracked"); }},
                     address, reason);
}

// With the interrupt channel already in place there is nothing left to open, so it goes straight
// to the final check.
void BluetoothHIDLink::requestInterruptChannelOpen(const std::string& address, const std::string& reason) {
  requestChannelOpen(
      {"Interrupt", "interrupt", interruptPSM, interruptChannel_, pendingInterruptOpen_, interruptOpenAttemptID_,
       "interrupt channel requested: " + reason, [this] { finishConnectionIfReady("interrupt already tracked"); }},
      address, reason);
}

// The order of the checks matters: a stale phone is refused before anything is attached, an
// existing channel moves the sequence on even where outgoing opens are not allowed, and the
// pending flag is set only when an open really starts.
void BluetoothHIDLink::requestChannelOpen(const ChannelOpenRequest& open, const std::string& address,
                                          const std::string& reason) {
  ctx_.services.log(
      BluetoothLogCategory::connection,
      F("[L2CAP] request%@ChannelOpen reason=%@ tracked=%@ pending%@=%@ existing%@=%@", open.title, reason,
        isTrackedAddress(address), open.title, open.pending, open.title, static_cast<bool>(open.channel)));
  if (!isTrackedAddress(address)) {
    ctx_.services.log(BluetoothLogCategory::connection,
                      "[L2CAP] Refusing " + std::string(open.name) + " open for stale device [" + address + "]");
    return;
  }
  // The result is only logged; a phone that could not be attached does not stop the open.
  const bool attached = hooks_.attachPeerDeviceIfAvailable(address, "l2cap-" + std::string(open.name) + "-" + reason);
  ctx_.services.log(BluetoothLogCategory::connection,
                    F("[L2CAP] classic peer attach before %@ open reason=%@ attached=%@", open.name, reason, attached));
  if (open.channel) {
    ctx_.services.log(BluetoothLogCategory::connection,
                      "[L2CAP] " + std::string(open.title) + " channel already tracked; skipping duplicate request");
    open.alreadyTracked();
    return;
  }
  if (!ctx_.runtime.outgoingOpensAllowed()) {
    handleUnsafeOutgoingL2CAPOpenBlocked(open.blockedReason);
    return;
  }
  // The open under way will continue the sequence when it completes, so a second one for the same
  // PSM is not started.
  if (open.pending) {
    ctx_.services.log(BluetoothLogCategory::connection,
                      "[L2CAP] " + std::string(open.title) + " channel open already pending");
    return;
  }
  open.pending = true;
  // The new number separates this open's timer from earlier ones. The first open gets a number one
  // above the last, and so does a retry after a time-out.
  openL2CAPChannel(address, open.psm, ++open.attemptID, reason);
}

// Every open here is asynchronous: a non-blocking connect whose completion
// the runtime delivers once on the main thread.
void BluetoothHIDLink::openL2CAPChannel(const std::string& address, std::uint16_t psm, int attemptID,
                                        const std::string& reason) {
  ctx_.services.log(BluetoothLogCategory::connection,
                    F("[L2CAP] opening PSM %d with public async API attempt=%d reason=%@", psm, attemptID, reason));
  // The completion needs the id, which is known only once the open call has returned. The shared
  // box is captured empty and filled on return, which works because the completion comes on a
  // later turn.
  auto openID = std::make_shared<std::uint64_t>(0);
  *openID = ctx_.runtime.openL2CAPChannel(
      *activeAddress_, psm,
      [weak = ctx_.services.ownerGuard(), this, psm, openID](int status, ChannelPtr channel) {
        if (weak) l2capChannelOpenComplete(psm, *openID, status, std::move(channel));
      },
      ctx_.services.logFunction());
  (psm == controlPSM ? pendingControlOpenID_ : pendingInterruptOpenID_) = *openID;
  ctx_.services.log(BluetoothLogCategory::connection,
                    F("[L2CAP] public async start PSM %d attempt=%d result=0 channel=open#%llu reason=%@", psm,
                      attemptID, *openID, reason));
  ctx_.services.log(BluetoothLogCategory::connection,
                    F("[L2CAP] scheduling open timeout PSM %d attempt=%d delay=%.1fs reason=%@", psm, attemptID,
                      l2capOpenTimeout, reason));
  // Comes after the pending id is stored, because the timer takes its copy from that member.
  scheduleL2CAPOpenTimeout(psm, attemptID, address);
}

// Starts a timer that ends the open if it is still the current one. The id is copied now and
// compared when the timer fires, since a reset, a completion or the phone's own channel may have
// ended the open by then.
void BluetoothHIDLink::scheduleL2CAPOpenTimeout(std::uint16_t psm, int attemptID, const std::string& address) {
  const std::uint64_t openID = psm == controlPSM ? pendingControlOpenID_ : pendingInterruptOpenID_;
  ctx_.services.after(l2capOpenTimeout, [this, psm, attemptID, address, openID] {
    const bool control = psm == controlPSM;
    auto ignored = [&](const std::string& cause) {
      ctx_.services.log(BluetoothLogCategory::connection,
                        F("[L2CAP] timeout ignored PSM %d attempt=%d", psm, attemptID) + cause);
    };
    if (!isTrackedAddress(address)) return ignored(": device is no longer tracked");
    const int current = control ? controlOpenAttemptID_ : interruptOpenAttemptID_;
    // If attempt 1 was reset and a retry is running as a later attempt, the timer of attempt 1
    // sees the higher number and leaves the retry alone.
    if (current != attemptID) return ignored(F(": currentAttempt=%d", current));
    if (!(control ? pendingControlOpen_ : pendingInterruptOpen_)) return ignored(": open no longer pending");
    std::uint64_t& pendingID = control ? pendingControlOpenID_ : pendingInterruptOpenID_;
    if (pendingID != openID) return ignored(": pending channel changed");
    ctx_.services.log(BluetoothLogCategory::connection,
                      F("[L2CAP] TIMEOUT opening PSM %d attempt=%d after %.1fs channel=open#%llu", psm, attemptID,
                        l2capOpenTimeout, openID));
    if (openID)
      ctx_.services.log(BluetoothLogCategory::connection,
                        F("[L2CAP] timeout close PSM %d result=%d", psm, ctx_.runtime.cancelOpen(openID) ? 0 : -1));
    // Just this PSM's pending state is cleared; the other channel stays tracked if it is open.
    // With the id at 0, a late completion of this open is ignored.
    pendingID = 0;
    (control ? pendingControlOpen_ : pendingInterruptOpen_) = false;
    ctx_.panel.setStatus("Bluetooth HID channel timed out", Color::systemOrange);
    ctx_.panel.setInstruction(
        "The Bluetooth link opened, but the HID channel did not finish. You can retry Connect or forget and pair again.");
    ctx_.panel.update([](auto& p) { p.sendEnabled = p.specialKeysEnabled = p.mouseToggleEnabled = false; });
    hooks_.autoConnectFailed("HID channel timed out", F("L2CAP timeout PSM %d attempt=%d", psm, attemptID));
    ctx_.services.log(BluetoothLogCategory::connection,
                      "[L2CAP] Gracefully stopped pending HID channel open; app remains recoverable");
  });
}

// Receives the result of each outgoing open. The id is compared before anything else, so a result
// from an open that has been replaced cannot change the state of the one that replaced it.
void BluetoothHIDLink::l2capChannelOpenComplete(std::uint16_t psm, std::uint64_t openID, int status,
                                                ChannelPtr channel) {
  const bool control = psm == controlPSM;
  std::uint64_t& pendingID = control ? pendingControlOpenID_ : pendingInterruptOpenID_;
  if (openID != pendingID) {
    // Cancelled by a reset or a time-out, or replaced by a newer open.
    ctx_.services.log(
        BluetoothLogCategory::connection,
        F("[L2CAP] openComplete ignored PSM %d open=%llu status=%d: no longer pending", psm, openID, status));
    return;
  }
  // Cleared before the result is looked at, so success, failure and duplicate all leave this PSM
  // free for a new open, and the open's timer finds nothing pending.
  pendingID = 0;
  (control ? pendingControlOpen_ : pendingInterruptOpen_) = false;
  // A failed open may bring no channel; the tracked address then stands in, so the failure still
  // reaches the panel below.
  const std::string address = channel ? channel->remoteAddress() : activeAddress_.value_or("?");
  if (!isTrackedAddress(address)) {
    if (channel) channel->close();
    return;
  }
  if (status != 0) {
    // A failed open would otherwise leave the panel connecting until the time-out.
    ctx_.panel.setStatus("Bluetooth HID channel failed", Color::systemOrange);
    ctx_.panel.setInstruction("The Bluetooth link opened, but the HID channel did not start. You can retry Connect.");
    ctx_.services.log(BluetoothLogCategory::connection,
                      F("[L2CAP] ERROR: public async open failed PSM %d status=%d", psm, status));
    hooks_.autoConnectFailed("HID channel failed", F("public async open failed PSM %d status=%d", psm, status));
    return;
  }
  ChannelPtr& slot = control ? controlChannel_ : interruptChannel_;
  // A channel already in the slot keeps its place and the new one is not adopted.
  if (slot) {
    const bool same = slot == channel;
    ctx_.services.log(
        BluetoothLogCategory::connection,
        F("[L2CAP] openComplete ignored PSM %d", psm) +
            (same ? F(" branch=%@-already-tracked-same channel=%@", control ? "control" : "interrupt",
                      describeL2CAPChannel(channel.get()))
                  : F(" branch=duplicate-%@-open-complete existing=%@ duplicate=%@", control ? "control" : "interrupt",
                      describeL2CAPChannel(slot.get()), describeL2CAPChannel(channel.get()))));
    // A duplicate control channel must not stall the sequence: the interrupt channel is still
    // requested if it is missing.
    if (control && !interruptChannel_)
      requestInterruptChannelOpen(address, "duplicate control openComplete with missing interrupt");
    hooks_.publishConnectionStatus(F("duplicate l2capChannelOpenComplete PSM %d", psm));
    finishConnectionIfReady(F("duplicate l2capChannelOpenComplete PSM %d", psm));
    return;
  }
  // The signals are connected before the channel enters its slot and before the next open is
  // requested, so its later events reach the handlers.
  adoptChannelEvents(channel);
  ctx_.services.log(
      BluetoothLogCategory::connection,
      F("[L2CAP] openComplete PSM %d device=%@ [%@] status=0 setDelegate=0", psm, trackedName(), address));
  slot = channel;
  if (control) {
    ctx_.services.log(BluetoothLogCategory::connection,
                      "[L2CAP] Control channel ready " + describeL2CAPChannel(channel.get()));
    // The interrupt open is requested only once control is up, which keeps the two outgoing opens
    // in sequence.
    requestInterruptChannelOpen(address, "control channel opened");
  } else {
    ctx_.services.log(BluetoothLogCategory::connection,
                      "[L2CAP] Interrupt channel ready " + describeL2CAPChannel(channel.get()));
  }
  hooks_.publishConnectionStatus(F("l2capChannelOpenComplete PSM %d", psm));
  finishConnectionIfReady(F("l2capChannelOpenComplete PSM %d", psm));
}

void BluetoothHIDLink::handleUnsafeOutgoingL2CAPOpenBlocked(const std::string& reason) {
  // The hook returns the number that is now current, not the one given up: with attempt 4 running
  // it returns 5, and the timers of 4 find themselves stale.
  const int abandonedAttempt = hooks_.abandonConnectAttempt();
  pendingControlOpen_ = pendingInterruptOpen_ = false;
  ctx_.panel.setStatus("Bluetooth pairing needs refreshing", Color::systemOrange);
  ctx_.panel.setInstruction(
      "On your iPhone, forget Velmora in Settings > Bluetooth, then pair it again. This safely refreshes keyboard and "
      "mouse control.");
  ctx_.services.log(
      BluetoothLogCategory::connection,
      F("[L2CAP] outgoing HID channel open blocked on %@ reason=%@; invalidated pending ACL fallback attempt=%d; "
        "incoming PSM 17/19 listeners remain active for a fresh pairing",
        ctx_.backend.name(), reason, abandonedAttempt));
  // Comes last, after the panel has its instructions for pairing again.
  hooks_.pairingLost();
}

// The object address tells two channels with the same phone and PSM apart in the log, as when one
// replaces the other.
std::string BluetoothHIDLink::describeL2CAPChannel(const BluetoothL2CAPChannel* channel) const {
  if (!channel) return "nil";
  return F("L2CAPChannel[%@] PSM:%d objectID:%p", channel->remoteAddress(), channel->psm(),
           static_cast<const void*>(channel));
}

// Disconnecting first keeps a channel that is adopted twice from delivering each event twice. The
// handlers capture the raw pointer, because a ChannelPtr stored in the channel's own connections
// would keep it alive. Using channelContext_ as the receiver lets other methods cut exactly these
// connections.
void BluetoothHIDLink::adoptChannelEvents(const ChannelPtr& channel) {
  auto* raw = channel.get();
  QObject::disconnect(raw, nullptr, &channelContext_, nullptr);
  QObject::connect(raw, &BluetoothL2CAPChannel::dataReceived, &channelContext_,
                   [this, raw](const QByteArray& data) { l2capChannelData(raw, data); });
  QObject::connect(raw, &BluetoothL2CAPChannel::closed, &channelContext_,
                   [this, raw](int) { l2capChannelClosed(raw); });
  QObject::connect(raw, &BluetoothL2CAPChannel::writeComplete, &channelContext_,
                   [this, raw](int status) { l2capChannelWriteComplete(raw, status); });
  QObject::connect(raw, &BluetoothL2CAPChannel::queueSpaceAvailable, &channelContext_,
                   [this, raw] { l2capChannelQueueSpaceAvailable(raw); });
}

// Takes a channel that the phone opened. It is judged by the binding policy and against the
// tracked phone before any state changes, so a refused channel is closed and leaves the current
// link as it was.
void BluetoothHIDLink::handleIncomingHIDChannel(ChannelPtr channel) {
  if (!channel) return;
  const int psm = channel->psm();
  const std::string address = channel->remoteAddress().empty() ? "?" : channel->remoteAddress();
  auto peer = peerState(channel->remoteAddress());
  const std::string name = !peer.name.empty() ? peer.name : activeName_.value_or("?");
  ctx_.services.log(BluetoothLogCategory::connection, F("[L2CAP] incoming channel PSM %d from %@ [%@] mainThread=%@",
                                                        psm, name, address, onMainThread()));
  auto saved = ctx_.defaults.stringForKey("savedDeviceAddress");
  // The policy gets the address as the channel reports it, not the "?" used for the log, together
  // with its paired state and the tracked and saved phones.
  auto decision = InboundHIDPeerBindingPolicy::decide(
      psm, channel->remoteAddress(), ctx_.backend.isPairedAddress(channel->remoteAddress()),
      activeAddress_ ? std::optional<std::string_view>(*activeAddress_) : std::nullopt,
      saved ? std::optional<std::string_view>(*saved) : std::nullopt);
  if (decision != InboundHIDPeerBindingPolicy::Decision::accept) {
    ctx_.services.log(BluetoothLogCategory::connection, F("[L2CAP] incoming PSM %d rejected before binding reason=%@",
                                                          psm, InboundHIDPeerBindingPolicy::name(decision)));
    channel->close();
    return;
  }
  if (activeAddress_) {
    if (!isTrackedAddress(address)) {
      ctx_.services.log(BluetoothLogCategory::connection,
                        F("[L2CAP] incoming PSM %d ignored from untracked device %@ [%@]", psm, name, address));
      channel->close();
      return;
    }
  } else {
    // With no phone tracked, an accepted channel makes its phone the tracked one, so the second
    // channel and all later events pass the address check.
    activeAddress_ = btNormalizedAddressCandidates(address).front();
    activeName_ = name;
    ctx_.services.log(BluetoothLogCategory::connection,
                      F("[L2CAP] incoming PSM %d accepted for the previously saved paired device", psm));
  }
  adoptChannelEvents(channel);
  ctx_.services.log(BluetoothLogCategory::connection, F("[L2CAP] incoming PSM %d setDelegate(self)=0", psm));
  const bool control = psm == controlPSM;
  ChannelPtr& slot = control ? controlChannel_ : interruptChannel_;
  if (slot)
    ctx_.services.log(BluetoothLogCategory::connection,
                      F("[L2CAP] replacing existing %@ channel %@ with incoming %@", control ? "control" : "interrupt",
                        describeL2CAPChannel(slot.get()), describeL2CAPChannel(channel.get())));
  // The data handler checks the address and not the slot, so an old channel from the same phone
  // would still be answered if it stayed connected.
  if (slot) QObject::disconnect(slot.get(), nullptr, &channelContext_, nullptr);
  // The phone's channel wins; an outgoing open of this PSM is abandoned.
  std::uint64_t& pendingID = control ? pendingControlOpenID_ : pendingInterruptOpenID_;
  if (pendingID) ctx_.runtime.cancelOpen(pendingID);
  pendingID = 0;
  (control ? pendingControlOpen_ : pendingInterruptOpen_) = false;
  slot = channel;
  ctx_.services.log(BluetoothLogCategory::connection, (control ? "[L2CAP] Control channel ready from incoming "
                                                               : "[L2CAP] Interrupt channel ready from incoming ") +
                                                          describeL2CAPChannel(channel.get()));
  // A link made only by the phone is published like any other.
  hooks_.publishConnectionStatus(F("incoming L2CAP PSM %d", psm));
  // The phone may bring the two channels in either order; whichever comes second completes the
  // link. No outgoing open is requested here.
  finishConnectionIfReady(F("incoming L2CAP PSM %d", psm));
}

// Drops data from phones that are no longer tracked and empty messages, then answers what came on
// the control channel. Interrupt payloads are just logged.
void BluetoothHIDLink::l2capChannelData(BluetoothL2CAPChannel* channel, const QByteArray& data) {
  const int psm = channel ? channel->psm() : 0;
  logPerMessage("data", F("[L2CAP] l2capChannelData PSM %d length=%d mainThread=%@", psm, data.size(), onMainThread()));
  if (!channel) {
    ctx_.services.log(BluetoothLogCategory::connection, "[L2CAP] ERROR: data callback arrived with nil channel");
    return;
  }
  if (!isTrackedAddress(channel->remoteAddress())) {
    logPerMessage("stale", F("[L2CAP] Ignoring data callback from stale or missing device on PSM %d", psm));
    return;
  }
  // Must come before the header is read, because bytes[0] needs at least one byte.
  if (data.isEmpty()) {
    logPerMessage("empty", F("[L2CAP] Ignoring empty data callback on PSM %d", psm));
    return;
  }
  auto bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(data.constData()), static_cast<std::size_t>(data.size()));
  // The first byte holds the message type in its high four bits and the parameter in its low four:
  // 0x41 gives type 4 and parameter 1, which is answered with an empty keyboard report.
  const std::uint8_t type = bytes[0] >> 4, param = bytes[0] & 0x0F;
  // At most the first eight bytes are logged, however long the message is.
  logPerMessage("recv", F("[L2CAP] Recv PSM %d: type=%d param=%d len=%d bytes=[%@]", psm, type, param, data.size(),
                          hexBytes(bytes.first(std::min<std::size_t>(bytes.size(), 8)))));
  if (psm == controlPSM) respondToControlMessage(channel, type, param);
  else logPerMessage("interrupt", "[L2CAP] Interrupt/data channel payload observed; no control response needed");
}

// The channel's socket never blocks, so the reply is written here, in the
// order the messages arrived, without a queue of its own.
void BluetoothHIDLink::respondToControlMessage(BluetoothL2CAPChannel* channel, std::uint8_t type, std::uint8_t param) {
  // The handshake is the default reply, so a case needs to set one only where the phone expects
  // data back.
  std::vector<std::uint8_t> reply = HIDReports::handshakeSuccessful();
  std::string description;
  switch (type) {
    case 4:
      // The low two bits name the report type and 1 is input; the higher bits are masked off, so
      // parameter 9 (binary 1001) counts as an input request too.
      if ((param & 3) == 1) {
        reply = HIDReports::emptyKeyboard();
        description = "GET_REPORT input request -> empty keyboard report";
      } else {
        description = "GET_REPORT non-input request -> handshake success";
      }
      break;
    case 5: description = "SET_REPORT -> handshake success"; break;
    case 6:
      reply = HIDReports::reportProtocol();
      description = "GET_PROTOCOL -> report protocol";
      break;
    case 7: description = "SET_PROTOCOL -> handshake success"; break;
    // Unknown types are also answered with success, so the phone is not left waiting for a reply.
    default: description = F("Unhandled control type %d -> handshake success", type);
  }
  logPerMessage("respond", "[HID] Responding on control channel: " + description + " bytes=[" + hexBytes(reply) + "]");
  // The write is done while the arguments are evaluated, so it happens for every message even when
  // the log line itself is skipped. It must stay outside whatever decides on logging.
  logPerMessage("written", F("[HID] control writeSync result = %d", channel->write(reply)));
}

// Limits lines that could appear for every message: each kind has its own count, and nothing is
// logged when next returns no number.
void BluetoothHIDLink::logPerMessage(std::string_view kind, const std::string& line) {
  if (auto count = messageLines_.next(kind))
    ctx_.services.log(BluetoothLogCategory::connection, line + " count=" + std::to_string(*count));
}

// May be called after any step, as it does nothing until both channels are there. The status and
// the input controls are set again on each call; the part below the flag runs once per full link.
void BluetoothHIDLink::finishConnectionIfReady(const std::string&) {
  if (!controlChannel_ || !interruptChannel_) return;
  ctx_.panel.setStatus("Connected", Color::systemGreen);
  ctx_.panel.setInstruction(
      "Return to the Easy screen. Keyboard and mouse input are active whenever that window has focus.");
  hooks_.setInputControls(true);
  if (didSendInitialReport_) return;
  // Set before the write and the success hook, so a call that comes back in here from either one
  // stops at the check above.
  didSendInitialReport_ = true;
  ctx_.services.log(BluetoothLogCategory::steps, "=== CONNECTED — KEYBOARD READY! ===");
  // An empty keyboard report has no key pressed, so the phone starts from a state with every key
  // up.
  const int result = writeInterruptReport(HIDReports::emptyKeyboard(), "Initial empty HID report");
  ctx_.services.log(BluetoothLogCategory::connection,
                    F("[L2CAP] Sent initial empty HID report on PSM 19 result=%d", result));
  // Falls back from a non-empty name to the address and then to a fixed text, so the success
  // message has something to show.
  std::string detail = activeName_ && !activeName_->empty() ? *activeName_
                       : activeAddress_                     ? *activeAddress_
                                                            : "Bluetooth input ready";
  hooks_.autoConnectSucceeded(detail);
}

// Clears whichever slot holds the closed channel. Losing either one ends the input side, since
// both are needed, but the other channel stays tracked.
void BluetoothHIDLink::l2capChannelClosed(BluetoothL2CAPChannel* channel) {
  ctx_.services.log(BluetoothLogCategory::connection,
                    F("[L2CAP] l2capChannelClosed PSM %d mainThread=%@", channel ? channel->psm() : 0, onMainThread()));
  // The channel is still emitting its closed signal: release it on a later turn.
  ChannelPtr keep = controlChannel_.get() == channel     ? controlChannel_
                    : interruptChannel_.get() == channel ? interruptChannel_
                                                         : nullptr;
  // The queued empty lambda holds a reference until the event loop runs it, so clearing the slot
  // below cannot destroy the channel inside its own signal.
  if (keep)
    QMetaObject::invokeMethod(
        &channelContext_, [keep] {}, Qt::QueuedConnection);
  if (controlChannel_.get() == channel) {
    ctx_.services.log(BluetoothLogCategory::connection, "[L2CAP] Clearing tracked control channel after close");
    controlChannel_.reset();
  }
  if (interruptChannel_.get() == channel) {
    ctx_.services.log(BluetoothLogCategory::connection, "[L2CAP] Clearing tracked interrupt channel after close");
    interruptChannel_.reset();
    // Held reports were meant for this channel; sent later over a new one, they could replay old
    // key presses.
    heldInterruptReports_.clear();
    heldInterruptChannel_ = nullptr;
  }
  hooks_.publishConnectionStatus(F("l2capChannelClosed PSM %d", channel ? channel->psm() : 0));
  // Both are still there when the closed channel was in neither slot, and the link then goes on as
  // before.
  if (controlChannel_ && interruptChannel_) return;
  // Lets the next full link send its empty report and announce success again, as when the
  // interrupt channel drops and a new one joins the remaining control channel.
  didSendInitialReport_ = false;
  hooks_.setInputControls(false);
  ctx_.panel.update([](auto& p) {
    p.mouseStatusText = "Mouse passthrough: not connected";
    p.mouseStatusColor = Color::secondaryLabel;
  });
  ctx_.services.log(BluetoothLogCategory::connection, "[L2CAP] Connection no longer fully open after close");
}

// Lowers the in-flight count for interrupt writes. Completions on other channels change no
// counter, though a failed status is logged for them as well.
void BluetoothHIDLink::l2capChannelWriteComplete(BluetoothL2CAPChannel* channel, int status) {
  const bool interrupt = channel && channel == interruptChannel_.get();
  if (interrupt) {
    // Held at 0, so a completion without a counted write cannot make the count negative.
    interruptWritesInFlight_ = std::max(0, interruptWritesInFlight_ - 1);
    ++mouseWriteCompletionCount_;
  }
  // Failures are logged each time; successful interrupt writes are logged for counts 1 to 5 and
  // then at 250, 500 and so on, as there may be very many.
  if (status != 0)
    ctx_.services.log(BluetoothLogCategory::connection,
                      F("[L2CAP] l2capChannelWriteComplete PSM %d status=%d", channel ? channel->psm() : 0, status));
  else if (interrupt && (mouseWriteCompletionCount_ <= 5 || mouseWriteCompletionCount_ % 250 == 0))
    ctx_.services.log(BluetoothLogCategory::connection, F("[L2CAP] interrupt writeComplete count=%d inFlight=%d",
                                                          mouseWriteCompletionCount_, interruptWritesInFlight_));
  if (interrupt) {
    // Called after the count is lowered, and for failed writes too, so the input side can go on in
    // both cases.
    hooks_.interruptWriteCompleted();
  }
}

void BluetoothHIDLink::l2capChannelQueueSpaceAvailable(BluetoothL2CAPChannel* channel) {
  if (channel && channel == interruptChannel_.get()) {
    // Held reports go out before the hook tells the input side that there is room, so older
    // reports keep their place ahead of new ones.
    sendHeldInterruptReports();
    ++queueSpaceAvailableCount_;
    if (queueSpaceAvailableCount_ <= 5 || queueSpaceAvailableCount_ % 250 == 0)
      ctx_.services.log(BluetoothLogCategory::connection,
                        F("[L2CAP] interrupt queue space available count=%d inFlight=%d", queueSpaceAvailableCount_,
                          interruptWritesInFlight_));
    hooks_.interruptQueueSpaceAvailable();
  } else {
    ctx_.services.log(BluetoothLogCategory::connection,
                      F("[L2CAP] l2capChannelQueueSpaceAvailable PSM %d", channel ? channel->psm() : 0));
  }
}

// Sends one input report, or queues it while the socket is full. A result of 0 therefore means
// accepted, not yet sent; any other value means that the report was dropped and is no longer
// counted.
int BluetoothHIDLink::writeInterruptReport(std::span<const std::uint8_t> report, const std::string& source) {
  if (!interruptChannel_) {
    ctx_.services.log("[HIDWrite] " + source + " ignored: no interrupt channel");
    return writeNoChannel;
  }
  // Reports held back for a full socket belong to the channel they were
  // written to; they keep their order ahead of this one.
  if (heldInterruptChannel_ != interruptChannel_.get()) {
    heldInterruptReports_.clear();
    heldInterruptChannel_ = interruptChannel_.get();
  }
  // Counted before the write, so a completion that came from within it would find the report in
  // the count.
  ++interruptWritesInFlight_;
  // While older reports wait, the write is not even tried: a key release that got through ahead of
  // its held press would leave the key down on the phone.
  const int status = heldInterruptReports_.empty() ? interruptChannel_->write(report) : EAGAIN;
  if (status == writeSucceeded) return writeSucceeded;
  // A full socket is back-pressure, not a failure: the report waits (counted
  // in flight, so motion coalesces meanwhile) and goes out when there is
  // room, so that no press or release is lost.
  if (status == EAGAIN && heldInterruptReports_.size() < heldInterruptReportLimit) {
    // The bytes are copied because the span points to the caller's memory, which need not last
    // until the socket has room.
    heldInterruptReports_.emplace_back(report.begin(), report.end());
    return writeSucceeded;
  }
  // Reached on a real write error, or on EAGAIN once the queue has reached its limit. The report
  // will have no completion, so its count is taken back here.
  interruptWritesInFlight_ = std::max(0, interruptWritesInFlight_ - 1);
  ctx_.services.log(
      F("[HIDWrite] %@ writeAsync failed result=%d inFlight=%d", source, status, interruptWritesInFlight_));
  return status;
}

// Sends waiting reports in order until the queue is empty or the socket is full again. They were
// counted when they were queued, so a successful write here leaves the count for its completion to
// lower.
void BluetoothHIDLink::sendHeldInterruptReports() {
  // Reports queued for a channel that has since gone or been replaced are discarded, not sent to
  // its successor.
  if (!interruptChannel_ || heldInterruptChannel_ != interruptChannel_.get()) {
    heldInterruptReports_.clear();
    return;
  }
  while (!heldInterruptReports_.empty()) {
    const int status = interruptChannel_->write(heldInterruptReports_.front());
    if (status == EAGAIN) return;  // queueSpaceAvailable follows again
    // Removed only after the EAGAIN check, so a report that did not fit stays at the front for the
    // next round.
    heldInterruptReports_.pop_front();
    // A report that fails for another reason is dropped and uncounted, and the loop goes on with
    // the next one, so it cannot block the queue.
    if (status != writeSucceeded) {
      interruptWritesInFlight_ = std::max(0, interruptWritesInFlight_ - 1);
      ctx_.services.log(
          F("[HIDWrite] held report writeAsync failed result=%d inFlight=%d", status, interruptWritesInFlight_));
    }
  }
}

}  // namespace velmora
