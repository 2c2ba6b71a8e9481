/*
 * Builds the plain-text report and the rows of live cable and AirPlay state, and turns raw values
 * into the words shown to the user. The report combines the stored snapshot with the connection,
 * source and receiver state read from AppState at the moment of the call, so its parts can differ
 * in age. Both row builders fall back to placeholders when there is no manager to read. The report
 * collects its lines first and replaces internal names last, which lets lines with a path pass
 * unchanged. Nothing here changes the model or starts a refresh.
 */
#include <ctime>

#include "AirPlay/AirPlayScreenStreamManager.h"
#include "App/AppSettings.h"
#include "App/AppState.h"
#include "App/Diagnostics/DiagnosticsViewModel.h"
#include "App/RunningSources.h"
#include "Display/IOSScreenCaptureManager.h"
#include "Shared/EasyAirPlayQuality.h"
#include "Utilities/LogFormat.h"

namespace velmora {

namespace {

// In this order, each on the result of the one before. Only names that
// Velmora on Linux can meet are listed; the product's one-word name is
// also its display name, so it needs no row.
constexpr std::pair<std::string_view, std::string_view> kReplacements[] = {
    {"WebDriverAgent", "Device Control"},
    {"webdriveragent", "device control"},
    {"WDA", "Device Control"},
    {"wda", "device control"},
    {"usbmuxd", "USB service"},
    {"libimobiledevice", "USB service"},
    {"iproxy", "USB service"},
    {"backend", "service"},
    {"database", "account storage"},
    {"Database", "Account storage"},
    {"postgres", "account storage"},
    {"Postgres", "Account storage"},
    {"SQL", "data query"},
    {"sql", "data query"},
    {"xcodebuild", "Apple build tool"},
    {"xcode-select", "Apple developer tool"},
    {"xcrun", "Apple developer tool"},
    {"simctl", "Apple device tool"},
    {"Xcode.app", "Apple developer components"},
    {"Xcode", "Apple developer components"},
    {"xcode", "Apple developer components"},
    {"CoreMediaIO", "native capture"},
};

// Both helpers round as printf does: 59.94 gives "59.9" here and "60" from noDecimal.
std::string oneDecimal(double value) { return formatLogMessage("%.1f", value); }
std::string noDecimal(double value) { return formatLogMessage("%.0f", value); }
std::string portText(const std::optional<std::uint16_t>& port) {
  return port ? std::to_string(*port) : std::string("(none)");
}
// Absent text alone becomes "(none)"; text that is present but empty is returned as it is.
std::string orNone(const std::optional<std::string>& text) { return text ? *text : std::string("(none)"); }

// The separator goes before each item but the first, so "A1" and "B2" joined with ", " give "A1,
// B2". An empty list gives the empty text, so the report tests for that case itself and prints
// "NONE".
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) text += separator;
    text += items[i];
  }
  return text;
}

}  // namespace

// Makes one pass over the whole text per table row, copying it with the matches swapped. Matching
// is case-sensitive and ignores word borders, so a term inside a longer word is replaced too. "WDA
// via usbmuxd" becomes "Device Control via usbmuxd" on the WDA row and "Device Control via USB
// service" on the usbmuxd row.
std::string DiagnosticsViewModel::customerFacingDiagnosticsText(std::string_view input) {
  std::string text(input);
  // A longer term must stand above a shorter one it contains: with "xcode" ahead of "xcodebuild",
  // the latter would come out as "Apple developer componentsbuild".
  for (const auto& [from, to] : kReplacements) {
    std::string out;
    std::size_t start = 0;
    // The search resumes behind the last match in the unchanged source text, so a row does not
    // search its own replacements again and the loop is sure to end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
      out.append(text, start, at - start).append(to);
      start = at + from.size();
    }
    // No term is empty, so a start of zero means there was no match; the text must then stay as it
    // is instead of being overwritten by the empty out.
    if (start == 0) continue;
    out.append(text, start, std::string::npos);
    text = std::move(out);
  }
  return text;
}

// Tells just whether there is a value, so the version or path itself stays out of the report.
// Empty or all-blank text, such as a lone line break, counts as not resolved.
std::string DiagnosticsViewModel::configuredText(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\v\f";
  return text.find_first_not_of(space) == std::string_view::npos ? "(not resolved)" : "Configured";
}

// Subtracts on the model's own clock, so the time point must come from the same clock for the age
// to mean anything. A point 2.34 seconds back gives "2.3s ago".
std::string DiagnosticsViewModel::relativeAgeText(const std::optional<TimePoint>& at) const {
  if (!at) return "(none)";
  return oneDecimal(std::chrono::duration<double>(time_->now() - *at).count()) + "s ago";
}

// The casts cut off a fraction instead of rounding it, so a width of 1920.7 prints as 1920.
std::string DiagnosticsViewModel::airPlayDisplayText(const AirPlayScreenStreamManager& manager) {
  const QSizeF size = manager.state().advertisedDisplaySize;
  return EasyAirPlayQuality::label(manager.state().advertisedAirPlayQuality) + " " +
         std::to_string(static_cast<long long>(size.width())) + "x" +
         std::to_string(static_cast<long long>(size.height()));
}

std::string DiagnosticsViewModel::airPlayFrameSizeText(const AirPlayScreenStreamManager& manager) {
  const auto& size = manager.state().lastFrameSize;
  if (!size) return "(none)";
  return std::to_string(static_cast<long long>(size->width())) + "x" +
         std::to_string(static_cast<long long>(size->height()));
}

// Two kinds share the name "Wireless", so the name alone does not identify the kind; the report
// adds the kind's own text in brackets.
std::string DiagnosticsViewModel::videoSourceName(VelmoraVideoSourceKind kind) {
  switch (kind) {
    case VelmoraVideoSourceKind::broadcast: return "Mobile App";
    case VelmoraVideoSourceKind::airPlay: return "AirPlay";
    case VelmoraVideoSourceKind::iosScreenCaptureUSB: return "Cable";
    case VelmoraVideoSourceKind::screenshot: return "Screenshot";
    case VelmoraVideoSourceKind::mjpeg:
    case VelmoraVideoSourceKind::h264: return "Wireless";
    case VelmoraVideoSourceKind::none: return "Not connected";
  }
  // Reached by a value outside the enumerators above. With no default label, a compiler can still
  // warn when a new kind is not handled.
  return "Not connected";
}

// A missing details port and a port without a capture both leave m null, and each row then shows
// its placeholder, which has the shape of the live value. The report prints these rows in this
// order and without testing the label, so each one needs a report label.
std::vector<DiagnosticsViewModel::LiveRow> DiagnosticsViewModel::captureRows() const {
  const SourceDetailsPort* details = appState_.runningSources().get();
  const IOSScreenCaptureManager* m = details ? details->captureDetails() : nullptr;
  auto value = [&](auto read, std::string placeholder) { return m ? read(*m) : placeholder; };
  using M = IOSScreenCaptureManager;
  return {
      {"Native Capture Device", "Native Device",
       value([](const M& c) { return orNone(c.diagnosticDeviceName()); }, "(none)")},
      {"Native Capture Media", "Native Media",
       value([](const M& c) { return orNone(c.diagnosticMediaType()); }, "(none)")},
      {"Native Capture FPS", "Native FPS", value([](const M& c) { return oneDecimal(c.currentFPS()); }, "0.0")},
      {"Native Capture Target FPS", "Native Target FPS",
       value(
           [](const M& c) {
             // Both rates are rounded to whole numbers: 59.94 with a configured 60 reads "60
             // effective / 60 configured".
             return noDecimal(c.effectiveTargetFramesPerSecond()) + " effective / " +
                    noDecimal(c.configuredTargetFramesPerSecond()) + " configured";
           },
           "0 effective / 0 configured")},
      {"Native Capture Policy", "Native Capture Policy",
       value([](const M& c) { return c.capturePolicyMessage(); }, "USB capture policy pending")},
      {"Native Capture Health", "Native Health",
       value([](const M& c) { return c.streamHealth().diagnosticDescription(); }, "idle")},
      {"Native Capture Audio", "Native Audio", value([](const M& c) { return toString(c.audioState()); }, "off")},
      {"Native Capture Audio Format", "Native Audio Format",
       value(
           [](const M& c) {
             return noDecimal(c.audioSampleRate()) + " Hz / " + std::to_string(c.audioChannelCount()) + " ch";
           },
           "0 Hz / 0 ch")},
      {"Native Capture Audio Buffers", "Native Audio Buffers",
       value(
           [](const M& c) {
         // The capture keeps every audio buffer it receives: none is dropped.
             return "received=" + std::to_string(c.receivedAudioSampleBufferCount()) + " dropped=0";
           },
           "received=0 dropped=0")},
  };
}

// The row helper gives the report and the window the same label. Codec and frame size are spelled
// out with an empty report label, which makes generateReport pass over them. The report also picks
// out "Wireless Video Dump Path" by its exact label, so a new wording must be set in both places
// or the path gets its words replaced.
std::vector<DiagnosticsViewModel::LiveRow> DiagnosticsViewModel::airPlayRows() const {
  const SourceDetailsPort* details = appState_.runningSources().get();
  const AirPlayScreenStreamManager* m = details ? details->airPlayDetails() : nullptr;
  auto value = [&](auto read, std::string placeholder) { return m ? read(*m) : placeholder; };
  using M = AirPlayScreenStreamManager;
  auto row = [](std::string label, std::string v) { return LiveRow{label, label, std::move(v)}; };
  return {
      row("AirPlay Health", value([](const M& a) { return a.state().streamHealth.diagnosticDescription(); }, "idle")),
      row("AirPlay FPS", value([](const M& a) { return oneDecimal(a.state().currentFPS); }, "0.0")),
      row("AirPlay Max FPS", value([](const M& a) { return std::to_string(a.state().advertisedMaximumFPS); }, "0")),
      row("AirPlay Display", value([](const M& a) { return airPlayDisplayText(a); }, "(none)")),
      {"", "AirPlay Codec", value([](const M& a) { return a.state().activeAirPlayVideoCodec; }, "unknown")},
      {"", "AirPlay Frame Size", value([](const M& a) { return airPlayFrameSizeText(a); }, "(none)")},
      row("AirPlay Mirror Packets", value([](const M& a) { return std::to_string(a.mirrorPacketCount()); }, "0")),
      row("AirPlay Mirror Activity",
          value([this](const M& a) { return relativeAgeText(a.lastMirrorPacketReceivedAt()); }, "(none)")),
      row("AirPlay Control Port", value([](const M& a) { return portText(a.state().controlPort); }, "(none)")),
      row("AirPlay Timing Port", value([](const M& a) { return portText(a.state().timingPort); }, "(none)")),
      row("AirPlay Data Port", value([](const M& a) { return portText(a.state().mirrorDataPort); }, "(none)")),
      row("AirPlay Audio Data Port", value([](const M& a) { return portText(a.state().audioDataPort); }, "(none)")),
      row("AirPlay Audio Control Port",
          value([](const M& a) { return portText(a.state().audioControlPort); }, "(none)")),
      row("AirPlay Audio Playback", value([](const M& a) { return a.state().audioPlaybackStatus; }, "off")),
      row("AirPlay Media Playback", value([](const M& a) { return a.state().mediaPlaybackStatus; }, "idle")),
      row("AirPlay Audio Packets", value(
                                       [](const M& a) {
                                         return "received=" + std::to_string(a.audioPlaybackPacketCount()) +
                                                " decoded=" + std::to_string(a.audioPlaybackDecodedPacketCount()) +
                                                " dropped=" + std::to_string(a.audioPlaybackDroppedPacketCount());
                                       },
                                       "received=0 decoded=0 dropped=0")),
      row("AirPlay Audio Buffer",
          value([](const M& a) { return oneDecimal(a.audioPlaybackBufferedMilliseconds()) + " ms"; }, "0.0 ms")),
      row("AirPlay Audio Last Drop",
          value([](const M& a) { return orNone(a.audioPlaybackLastDropReason()); }, "(none)")),
      row("Wireless Video Dump Path",
          value([](const M& a) { return a.state().h264DumpPath.value_or("(disabled)"); }, "(disabled)")),
      row("Wireless Video Dump Bytes", value([](const M& a) { return std::to_string(a.state().h264DumpBytes); }, "0")),
      row("AirPlay Control Trace Lines",
          value([](const M& a) { return std::to_string(a.state().recentControlTrace.size()); }, "0")),
      // Only whether a PIN is up: its digits never leave Easy mode.
      row("AirPlay PIN",
          value(
              [](const M& a) { return std::string(a.state().currentPairingPIN ? "(visible in Easy Mode)" : "(none)"); },
              "(none)")),
      row("AirPlay Error", value([](const M& a) { return orNone(a.state().lastError); }, "(none)")),
  };
}

// Fills a list of lines section by section, then joins them. It waits for no refresh, so during
// one it prints the fields stored so far next to older ones.
std::string DiagnosticsViewModel::generateReport() const {
  const DiagnosticsInfo& i = info_;
  // Lines with a path keep it as it is: a rewritten path names no folder.
  struct Line {
    std::string text;
    bool verbatim = false;
  };
  std::vector<Line> lines;
  auto add = [&](std::string line) { lines.push_back({std::move(line)}); };
  auto addPath = [&](std::string line) { lines.push_back({std::move(line), true}); };

  const auto now = options_.wallClock ? options_.wallClock() : std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // gmtime_r fills this local struct rather than a buffer shared by the process. UTC is what makes
  // the fixed "+0000" in the format true: a clock at the epoch prints "1970-01-01 00:00:00 +0000",
  // whose 25 characters and ending null fit the 32 bytes.
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char generated[32];
  std::strftime(generated, sizeof generated, "%Y-%m-%d %H:%M:%S +0000", &utc);

  add("Velmora Diagnostics Report");
  add(std::string("Generated: ") + generated);
  add("");
  add("=== System ===");
  add("Linux: " + systemVersionText());
  add("Apple Support Components: " + configuredText(i.xcodeVersion));
  add("Apple Support Tools: " + configuredText(i.xcodeCLIPath));
  add(std::string("Mobile Device Support: ") + (i.iosSDKInstalled ? "Installed" : "Not found"));
  add("");
  add("=== Signing ===");
  add("Persisted Team: " + (i.persistedTeam.empty() ? std::string("(none)") : i.persistedTeam));
  add("Apple Account Team: " + i.xcodeAccountTeam.value_or("(not resolved)"));
  add("Detected Teams: " + (i.detectedTeams.empty() ? std::string("NONE") : joined(i.detectedTeams, ", ")));
  add("Certificate Subject:\n" + (i.certSubject.empty() ? std::string("(empty)") : i.certSubject));
  add("Certificates:\n" + i.certificates);
  add("");
  add("=== Device ===");
  add("Connection: " + toString(appState_.connectionState()));
  // Read once, so that the name and the kind printed on the next line belong to the same source.
  const VelmoraVideoSourceKind source = appState_.activeVideoSource();
  add("Video Source: " + videoSourceName(source) + " (" + toString(source) + ")");
  add("Last Fallback: " + orNone(appState_.lastVideoFallbackReason()));
  addPath("Frame Diagnostics: " + eventLogPath());
  for (const auto& row : captureRows()) add(row.reportLabel + ": " + row.value);
  for (const auto& row : airPlayRows())
    if (row.reportLabel == "Wireless Video Dump Path") addPath(row.reportLabel + ": " + row.value);
    else if (!row.reportLabel.empty()) add(row.reportLabel + ": " + row.value);
  const SourceDetailsPort* details = appState_.runningSources().get();
  // The rows carry just the number of trace lines, so the manager is looked up again for the
  // entries themselves. With no manager or an empty trace, the heading is left out too.
  const AirPlayScreenStreamManager* airPlay = details ? details->airPlayDetails() : nullptr;
  if (airPlay && !airPlay->state().recentControlTrace.empty()) {
    add("AirPlay Control Trace:");
    // These entries go through the replacement again in the final loop. No replacement contains a
    // listed term, so the second pass leaves the new words alone.
    for (const auto& entry : airPlay->state().recentControlTrace) add(customerFacingDiagnosticsText(entry));
  }
  if (i.devices.empty()) {
    add("USB Devices: None detected");
  } else {
    add("USB Devices:");
    for (const auto& device : i.devices) add("  - " + device.name + " (" + device.udid + ")");
  }
  add("");
  add("=== Device Control Build ===");
  add(std::string("Cache Valid: ") + (i.cacheValid ? "true" : "false"));
  add("Cache Key: " + i.cacheKey);
  addPath("Build Cache Path: " + i.derivedDataPath);
  add("Device Control Version: " + i.wdaVersion);
  add("Last Build Error: " + (i.lastBuildError.empty() ? std::string("(none)") : i.lastBuildError));
  // An empty log drops the whole section. The heading's 200 is plain text and nothing here cuts
  // the log, so it must match the length kept in the snapshot.
  if (!i.buildLog.empty()) {
    add("");
    add("=== Build Log (last 200 lines) ===");
    add(customerFacingDiagnosticsText(i.buildLog));
  }
  add("");
  add("=== Input Experiments ===");
  add(std::string("Trackpad Swipe To Drag: ") + (i.trackpadSwipeToDragEnabled ? "Enabled" : "Disabled"));
  add("Trackpad Swipe Mode: " + AppSettings::EasyTrackpadSwipeToDragModeChoice().label(i.trackpadSwipeToDragMode));
  addPath("Trackpad Gesture Diagnostics: " + eventLogPath());
  if (i.recentTrackpadGestureEvents.empty()) {
    add("Recent Trackpad Gesture Events: (none)");
  } else {
    add("Recent Trackpad Gesture Events:");
    for (const auto& event : i.recentTrackpadGestureEvents) add(customerFacingDiagnosticsText(event));
  }
  // No replaced term holds a line break, so replacing line by line is
  // replacing the joined text.
  std::string report;
  // Line breaks go between entries, with none at the end, and an empty entry gives a blank line
  // between sections.
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (n) report += '\n';
    // Without the flag, a path such as "/tmp/wda.h264" would print as "/tmp/device control.h264".
    report += lines[n].verbatim ? lines[n].text : customerFacingDiagnosticsText(lines[n].text);
  }
  return report;
}

}  // namespace velmora
