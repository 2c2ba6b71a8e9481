/*
 * Runs a GStreamer command-line pipeline as a child process, feeding it AAC access units over a
 * packet socket and turning its standard output into PCM callbacks. submit() starts the child on
 * demand and writes to the socket. Output and exit arrive as QProcess signals, which are handed to
 * the callback queue, where handlePCMOutput() and handleTermination() update the shared state.
 * That state has no lock, so submit(), start() and stop() must not run concurrently with those
 * handlers. An exited child is released and the next submit() starts a new one, while stop() also
 * resets the counters.
 */
#include "AirPlay/AirPlayGStreamerAACELDDecoder.h"
#include "AirPlay/AirPlayLog.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <filesystem>

#include "AirPlay/AirPlayGStreamerAACELDDecoderSupport.h"
#include "AirPlay/AirPlayH264DumpWriter.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Utilities/PeerLogLimit.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

using Support = AirPlayGStreamerAACELDDecoderSupport;

// A child that ignores SIGTERM this long after a stop is killed.
constexpr int kKillGraceMs = 2000;
// Bounds one blocking write so that a child that stops reading cannot hold the queue.
constexpr int kWriteTimeoutMs = 5000;
// Starting blocks the caller, at most for this long.
constexpr int kStartTimeoutMs = 5000;

// Sends one access unit as one packet, waiting at most kWriteTimeoutMs for room.
bool sendUnit(int socket, const Bytes& unit) {
  // The deadline is fixed once, so interrupted or early waits shorten the remaining time instead
  // of restarting it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
  while (true) {
    // On a packet socket a send takes the whole unit or nothing, so there is no partial write to
    // resume. MSG_NOSIGNAL turns a vanished child into an EPIPE error instead of a SIGPIPE that
    // would end this process, and MSG_DONTWAIT leaves the waiting to poll(), which has a time
    // limit.
    if (::send(socket, unit.data(), unit.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(unit.size()))
      return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{socket, POLLOUT, 0};
    // A poll that times out returns 0 and falls through to one more send attempt before the
    // deadline check ends the loop.
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

bool isExecutableFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::string joinFirst(const std::vector<std::string>& items, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < items.size() && i < count; ++i) {
    if (i) joined += ',';
    joined += items[i];
  }
  return joined;
}

// Ends a child that is no longer the decoder's and frees it: asked to
// terminate, killed when it ignores that, and waited for briefly so that
// neither the child nor its pipes outlive the decoder. Returns the exit status.
int retire(QProcess* process) {
  // Disconnecting comes first because the waits below can emit finished, which must not be
  // reported as an unexpected exit.
  QObject::disconnect(process, nullptr, nullptr, nullptr);
  process->closeWriteChannel();
  if (process->state() != QProcess::NotRunning) {
    process->terminate();
    // Each wait blocks the calling thread, so a child that ignores SIGTERM can hold it for 2000
    // ms, and up to 2000 ms more after the kill.
    if (!process->waitForFinished(kKillGraceMs)) {
      process->kill();
      process->waitForFinished(kKillGraceMs);
    }
  }
  const int status = process->exitCode();
  // A QObject must be deleted in the thread it belongs to; from another thread the deletion is
  // left to that thread's event loop.
  if (process->thread() == QThread::currentThread()) delete process;
  else process->deleteLater();
  return status;
}

}  // namespace

// Takes the first candidate that is a regular executable file, so the order of the list decides.
// Finding none is logged with at most eight of the paths tried and returns null. The object is
// made as a shared_ptr because start() relies on weak_from_this().
std::shared_ptr<AirPlayGStreamerAACELDDecoder> AirPlayGStreamerAACELDDecoder::makeIfAvailable(
    double sampleRate, long channelCount, DispatchQueue& callbackQueue, OnPCM onPCM) {
  const auto& log = airPlayLog();
  auto candidates = Support::executableCandidates(AirPlayH264DumpWriter::Configuration::processEnvironment());
  for (const auto& candidate : candidates) {
    if (!isExecutableFile(candidate)) continue;
    log.info("[AirPlayGStreamerAACELD] locate branch=FOUND path=%{public}s", candidate);
    return std::make_shared<AirPlayGStreamerAACELDDecoder>(candidate, sampleRate, channelCount, callbackQueue,
                                                           std::move(onPCM));
  }
  log.error("[AirPlayGStreamerAACELD] locate branch=NOT_FOUND candidates=%{public}s", joinFirst(candidates, 8));
  return nullptr;
}

AirPlayGStreamerAACELDDecoder::AirPlayGStreamerAACELDDecoder(std::string executablePath, double sampleRate,
                                                             long channelCount, DispatchQueue& callbackQueue,
                                                             OnPCM onPCM)
    : executablePath_(std::move(executablePath)),
      sampleRate_(sampleRate),
      channelCount_(channelCount),
      callbackQueue_(&callbackQueue),
      onPCM_(std::move(onPCM)) {}

AirPlayGStreamerAACELDDecoder::~AirPlayGStreamerAACELDDecoder() { stop("deinit"); }

// process_ can still be set after its child has exited, until handleTermination() or the next
// start releases it, so the state is checked as well.
bool AirPlayGStreamerAACELDDecoder::isRunning() const { return process_ && process_->state() != QProcess::NotRunning; }

// Launches the child and blocks until it runs or the start fails. process_ and unitSocket_ are
// assigned only after success, so a failed start leaves both empty and a later submit() can try
// again. The submission counters are not reset here; they go on counting across a restart after an
// unexpected exit.
bool AirPlayGStreamerAACELDDecoder::start() {
  const auto& log = airPlayLog();
  if (isRunning()) {
    log.debug("[AirPlayGStreamerAACELD] start branch=ALREADY_RUNNING path=%{public}s", executablePath_);
    return true;
  }
  // Frees a child that has exited but whose termination has not been handled yet.
  stopProcessOnly("restart before start");

  auto environment = AirPlayH264DumpWriter::Configuration::processEnvironment();
  const bool aacparse = Support::useAACParse(environment);
  // These caps strings serve the log line below; Support::arguments() builds its own from the same
  // values.
  const std::string aacCaps = Support::aacELDCaps(sampleRate_, channelCount_);
  const std::string pcmCaps = Support::pcmCaps(sampleRate_, channelCount_);

  // units[0] stays here and units[1] becomes the child's input. SOCK_CLOEXEC keeps the child from
  // inheriting our end, which would stop it from seeing end of input when we close ours.
  int units[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, units) != 0) {
    log.error("[AirPlayGStreamerAACELD] start branch=SPAWN_FAILED path=%{public}s error=%{public}s", executablePath_,
              std::string(std::strerror(errno)));
    return false;
  }
  const int childEnd = units[1];
  auto* process = new QProcess();
  process->setProgram(QString::fromStdString(executablePath_));
  process->setStandardInputFile(QProcess::nullDevice());
  // In the child, between fork and exec: its standard input becomes the
  // packet socket (dup2 leaves the copy open across exec).
  process->setChildProcessModifier([childEnd] { ::dup2(childEnd, STDIN_FILENO); });
  QStringList args;
  for (const auto& arg : Support::arguments(sampleRate_, channelCount_, aacparse)) args << QString::fromStdString(arg);
  process->setArguments(args);
  QProcessEnvironment childEnvironment;
  auto exists = [](const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  };
  // This map becomes the child's complete environment, so the inherited variables reach it only
  // through the copy that spawnEnvironment() makes.
  for (const auto& [key, value] : Support::spawnEnvironment(environment, exists))
    childEnvironment.insert(QString::fromStdString(key), QString::fromStdString(value));
  process->setProcessEnvironment(childEnvironment);

  // The number identifies this child in its exit notice, so that a late notice from an earlier
  // child cannot release a newer one.
  const std::uint64_t generation = ++generation_;
  std::weak_ptr<AirPlayGStreamerAACELDDecoder> weak = weak_from_this();
  DispatchQueue* queue = callbackQueue_;
  // The lambda holds a weak pointer, so a pending signal does not keep the decoder alive. The
  // bytes are copied out and moved to the callback queue, where the decoder's state may be
  // touched.
  QObject::connect(process, &QProcess::readyReadStandardOutput, process, [weak, queue, process] {
    QByteArray chunk = process->readAllStandardOutput();
    // A decoder that is gone may have taken its queue with it.
    if (chunk.isEmpty() || weak.expired()) return;
    Bytes bytes(chunk.begin(), chunk.end());
    queue->async([weak, bytes = std::move(bytes)] {
      if (auto self = weak.lock()) self->handlePCMOutput(bytes);
    });
  });
  QObject::connect(process, &QProcess::readyReadStandardError, process, [process] {
    QByteArray chunk = process->readAllStandardError();
    QString text = QString::fromUtf8(chunk).trimmed();
    // Bytes that are not valid UTF-8, such as a character cut between two reads, decode to the
    // replacement character and are dropped from the log.
    text.remove(QChar::ReplacementCharacter);
    if (!text.isEmpty()) airPlayLog().error("[AirPlayGStreamerAACELD] stderr %{public}s", text.toStdString());
  });
  QObject::connect(process, &QProcess::finished, process,
                   [weak, queue, generation](int exitCode, QProcess::ExitStatus) {
    // exitCode carries the signal number when the child was killed.
                     if (weak.expired()) return;
                     queue->async([weak, exitCode, generation] {
                       if (auto self = weak.lock()) self->handleTermination(exitCode, generation);
                     });
                   });

  process->start(QIODevice::ReadOnly);
  // The parent's copy of the child's end is closed once the start has settled. Were it kept, our
  // socket would still have a peer after the child's exit, and writes would not fail.
  const bool started = process->waitForStarted(kStartTimeoutMs);
  ::close(childEnd);
  if (!started) {
    ::close(units[0]);
    QObject::disconnect(process, nullptr, nullptr, nullptr);
    log.error("[AirPlayGStreamerAACELD] start branch=SPAWN_FAILED path=%{public}s error=%{public}s", executablePath_,
              process->errorString().toStdString());
    // A start that timed out may still have a process behind it, which has to end before its
    // QProcess is deleted.
    if (process->state() != QProcess::NotRunning) {
      process->kill();
      process->waitForFinished(kKillGraceMs);
    }
    delete process;
    return false;
  }
  process_ = process;
  unitSocket_ = units[0];
  pcmRemainder_.clear();
  loggedNoPCMYet_ = false;
  isStopping_ = false;
  log.info("[AirPlayGStreamerAACELD] start branch=STARTED pid=%d path=%{public}s aacparse=%{bool}d aacCaps=%{public}s "
           "pcmCaps=%{public}s",
           static_cast<long long>(process->processId()), executablePath_, aacparse, aacCaps, pcmCaps);
  return true;
}

AirPlayAudioDecoder::Submission AirPlayGStreamerAACELDDecoder::submitPacket(const std::vector<Bytes>& units,
                                                                            std::uint16_t sequenceNumber,
                                                                            std::uint32_t rtpTimestamp,
                                                                            long transportPacketCount) {
  // Success carries no audio, because the PCM arrives later through the callback; a failure
  // becomes a drop with its reason.
  if (!submit(units, sequenceNumber, rtpTimestamp, transportPacketCount))
    return std::unexpected(Drop{"GStreamer AAC-ELD submit failed", "dropped-gstreamer-submit"});
  return std::nullopt;
}

// Writes the units in order, starting the child when none is running. An empty list counts as
// success and starts nothing. A failed write abandons the remaining units and stops the child,
// which also clears the counters.
bool AirPlayGStreamerAACELDDecoder::submit(const std::vector<Bytes>& frames, std::uint16_t sequenceNumber,
                                           std::uint32_t rtpTimestamp, long transportPacketCount) {
  const auto& log = airPlayLog();
  if (frames.empty()) {
    log.debug("[AirPlayGStreamerAACELD] submit branch=NO_FRAMES seq=%hu transportCount=%ld", sequenceNumber,
              transportPacketCount);
    return true;
  }
  if (!isRunning() && !start()) {
    log.error("[AirPlayGStreamerAACELD] submit branch=START_FAILED seq=%hu transportCount=%ld frames=%ld",
              sequenceNumber, transportPacketCount, frames.size());
    return false;
  }
  if (!process_ || unitSocket_ < 0) {
    log.error("[AirPlayGStreamerAACELD] submit branch=NO_STDIN seq=%hu transportCount=%ld", sequenceNumber,
              transportPacketCount);
    return false;
  }
  // Set before the first write with the old unit count, then refreshed after each unit, so the
  // sequence number and timestamp already belong to this packet.
  lastMetadata_ = {sequenceNumber, rtpTimestamp, submittedAccessUnits_};
  long packetBytes = 0;
  for (const auto& frame : frames) {
    if (!sendUnit(unitSocket_, frame)) {
      // The error text is copied at once, because logging and stopping can overwrite errno.
      std::string error = std::strerror(errno);
      log.error("[AirPlayGStreamerAACELD] submit branch=WRITE_FAILED seq=%hu transportCount=%ld error=%{public}s",
                sequenceNumber, transportPacketCount, error);
      stop("stdin write failed");
      return false;
    }
    packetBytes += static_cast<long>(frame.size());
    submittedBytes_ += static_cast<long>(frame.size());
    submittedAccessUnits_ += 1;
    lastMetadata_ = {sequenceNumber, rtpTimestamp, submittedAccessUnits_};
  }
  if (PeerLogLimit::allows(submittedAccessUnits_)) {
    log.info("[AirPlayGStreamerAACELD] submit branch=WROTE seq=%hu timestamp=%u frames=%ld packetBytes=%ld "
             "submittedAUs=%ld submittedBytes=%ld pcmChunks=%ld",
             sequenceNumber, rtpTimestamp, frames.size(), packetBytes, submittedAccessUnits_, submittedBytes_,
             emittedPCMChunks_);
  } else {
    log.debug("[AirPlayGStreamerAACELD] submit branch=WROTE seq=%hu frames=%ld packetBytes=%ld", sequenceNumber,
              frames.size(), packetBytes);
  }
  // Warns once per start when at least 24000 bytes have gone in and no PCM has come out since the
  // counters were last reset. It is only a hint: the child keeps running and the submit still
  // succeeds.
  if (!loggedNoPCMYet_ && submittedBytes_ >= 24000 && emittedPCMChunks_ == 0) {
    loggedNoPCMYet_ = true;
    log.error("[AirPlayGStreamerAACELD] decode branch=NO_PCM_YET submittedBytes=%ld submittedAUs=%ld hint=verify "
              "GStreamer avdec_aac/libav plugin",
              submittedBytes_, submittedAccessUnits_);
  }
  return true;
}

// Pipe reads can end in the middle of a sample, so bytes are collected and handed on in whole
// sample frames. With two channels a frame is 8 bytes: 3 bytes left over plus 1000 new ones give
// 125 frames, and 3 bytes stay for the next read.
void AirPlayGStreamerAACELDDecoder::handlePCMOutput(const Bytes& bytes) {
  const auto& log = airPlayLog();
  pcmRemainder_.insert(pcmRemainder_.end(), bytes.begin(), bytes.end());
  const std::size_t frameBytes = 4 * static_cast<std::size_t>(std::max<long>(channelCount_, 1));
  const std::size_t usable = pcmRemainder_.size() / frameBytes * frameBytes;
  if (usable == 0) return;
  Bytes chunk(pcmRemainder_.begin(), pcmRemainder_.begin() + static_cast<std::ptrdiff_t>(usable));
  pcmRemainder_.erase(pcmRemainder_.begin(), pcmRemainder_.begin() + static_cast<std::ptrdiff_t>(usable));
  const long frames = static_cast<long>(usable / frameBytes);
  // PCM is tagged with the most recently submitted packet, not the one it was decoded from, since
  // the child's output carries no such link. The tag therefore runs ahead by whatever the child
  // still buffers.
  const PCMMetadata metadata = lastMetadata_;
  emittedPCMBytes_ += static_cast<long>(usable);
  emittedPCMChunks_ += 1;
  if (!loggedFirstPCM_) {
    loggedFirstPCM_ = true;
    log.info("[AirPlayGStreamerAACELD] decode branch=FIRST_PCM bytes=%ld frames=%ld submittedAUs=%ld seq=%hu "
             "timestamp=%u",
             usable, frames, metadata.submittedAccessUnits, metadata.sequenceNumber, metadata.rtpTimestamp);
  } else if (PeerLogLimit::allows(emittedPCMChunks_)) {
    log.info("[AirPlayGStreamerAACELD] decode branch=PCM bytes=%ld frames=%ld chunks=%ld seq=%hu timestamp=%u", usable,
             frames, emittedPCMChunks_, metadata.sequenceNumber, metadata.rtpTimestamp);
  }
  // The chunk and its metadata are local and the remainder is already trimmed, so the callback
  // sees finished state.
  if (onPCM_) {
    onPCM_(AirPlayDecodedAudioFrame{std::move(chunk), frames}, metadata.sequenceNumber, metadata.rtpTimestamp,
           metadata.submittedAccessUnits);
  }
}

void AirPlayGStreamerAACELDDecoder::handleTermination(int status, std::uint64_t generation) {
  const auto& log = airPlayLog();
  // The notice is queued, so a stop may have finished before it runs, with isStopping_ false
  // again. The missing process_ or the newer generation then marks it as stale.
  if (isStopping_ || generation != generation_ || !process_) {
    // A child this decoder already let go of.
    log.info("[AirPlayGStreamerAACELD] process branch=EXIT_DURING_STOP status=%d", status);
    return;
  }
  log.error("[AirPlayGStreamerAACELD] process branch=EXITED status=%d hadPCM=%{bool}d submittedAUs=%ld "
            "submittedBytes=%ld pcmChunks=%ld",
            status, emittedPCMChunks_ > 0, submittedAccessUnits_, submittedBytes_, emittedPCMChunks_);
  // Counters survive here, so the next submit() starts a new child and continues the totals.
  releaseProcess();
}

// Closes the input first so the child can finish by itself, then retires it. Returns 0 when there
// is no child, which callers cannot tell from a clean exit.
int AirPlayGStreamerAACELDDecoder::releaseProcess() {
  if (unitSocket_ >= 0) {
    ::close(unitSocket_);  // the child reads its end of input
    unitSocket_ = -1;
  }
  if (!process_) return 0;
  QProcess* process = process_;
  // Cleared before the blocking retire, so isRunning() is already false while the old child is
  // ending.
  process_ = nullptr;
  return retire(process);
}

// Ends the child but keeps the counters and metadata, which is why start() can use it for cleanup.
// Output is disconnected before the input is shut down, so PCM flushed by the ending pipeline is
// not delivered.
void AirPlayGStreamerAACELDDecoder::stopProcessOnly(std::string_view reason) {
  const auto& log = airPlayLog();
  isStopping_ = true;
  if (process_) {
    QObject::disconnect(process_, &QProcess::readyReadStandardOutput, nullptr, nullptr);
    QObject::disconnect(process_, &QProcess::readyReadStandardError, nullptr, nullptr);
    if (unitSocket_ >= 0) ::shutdown(unitSocket_, SHUT_WR);
    // Read before the release, because afterwards process_ is null and the exit could not be
    // logged.
    const bool running = process_->state() != QProcess::NotRunning;
    if (running) {
      log.info("[AirPlayGStreamerAACELD] process branch=TERMINATE reason=%{public}s pid=%d", reason,
               static_cast<long long>(process_->processId()));
    }
    const int status = releaseProcess();
    if (running) log.info("[AirPlayGStreamerAACELD] process branch=EXIT_DURING_STOP status=%d", status);
  }
  isStopping_ = false;
}

void AirPlayGStreamerAACELDDecoder::stop(std::string_view reason) {
  const auto& log = airPlayLog();
  // The totals are logged before the reset below wipes them.
  log.info("[AirPlayGStreamerAACELD] stop requested reason=%{public}s running=%{bool}d submittedAUs=%ld "
           "submittedBytes=%ld pcmChunks=%ld pcmBytes=%ld",
           reason, isRunning(), submittedAccessUnits_, submittedBytes_, emittedPCMChunks_, emittedPCMBytes_);
  stopProcessOnly(reason);
  lastMetadata_ = {};
  emittedPCMBytes_ = 0;
  emittedPCMChunks_ = 0;
  submittedAccessUnits_ = 0;
  submittedBytes_ = 0;
  loggedFirstPCM_ = false;
  loggedNoPCMYet_ = false;
  pcmRemainder_.clear();
}

}  // namespace velmora
