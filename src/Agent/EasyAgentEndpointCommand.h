#pragma once

#include <QPointF>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Agent/EasyAgentEndpointError.h"
#include "Agent/EasyAgentStatusSnapshot.h"
#include "Platform/Core/Bytes.h"

namespace velmora {

enum class EasyAgentCoordinateSpace { normalized, phone };

// One parsed agent command; points are in phone points.
struct EasyAgentEndpointCommand {
  struct PointerMove {
    QPointF point;
  };
  struct PointerDown {
    QPointF point;
  };
  struct PointerUp {
    QPointF point;
  };
  struct Click {
    QPointF point;
    int holdMilliseconds = 50;
  };
  struct Drag {
    std::vector<QPointF> points;
    int durationMilliseconds = 350;
  };
  struct Scroll {
    double deltaY = 0;
  };
  struct TypeText {
    std::string text;
  };
  struct PressKey {
    std::uint8_t hidUsage = 0;
    std::uint8_t modifiers = 0;
    int holdMilliseconds = 50;
  };
  using Payload = std::variant<PointerMove, PointerDown, PointerUp, Click, Drag, Scroll, TypeText, PressKey>;

  // Why a body was refused: a refusal of ours, or the JSON reader's error.
  struct Failure {
    std::optional<EasyAgentEndpointError> refusal;
    std::string readerError;
  };

  static constexpr int maximumDragPoints = 240;
  // keyboard.type takes at most this many characters (graphemes).
  static constexpr std::size_t maximumTypeCharacters = 4096;

  Payload payload;
  std::string requestID;

  std::string name() const;  // "mouse.move" ...

  // `path` without its query; `status` is taken just before the call, for
  // the pointer surface that normalized points scale onto.
  static std::expected<EasyAgentEndpointCommand, Failure> makeCommand(std::string_view path, ByteSpan body,
                                                                      const EasyAgentStatusSnapshot& status);
  static bool isCommandPath(std::string_view path);
  static std::optional<std::uint8_t> namedHIDUsage(std::string_view name);
};

}  // namespace velmora
