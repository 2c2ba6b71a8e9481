/*
 * Turns a command path and its JSON body into one typed command. makeCommand() decodes the body,
 * finds the path's number in a table and lets that number choose which fields are read and which
 * Payload alternative is filled. Normalized points are scaled to phone points here, with the
 * surface size from the caller's status snapshot, so later stages see one unit only. Each failure
 * comes back as a value: either a refusal with its HTTP status or the reader's error text.
 */
#include "Agent/EasyAgentEndpointCommand.h"

#include <QString>
#include <QUuid>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "Agent/EasyAgentHTTPRequest.h"
#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Bluetooth/HIDInputText.h"
#include "Bluetooth/HIDReports.h"
#include "Platform/Storage/JsonNesting.h"

namespace velmora {

namespace {

using json = nlohmann::json;
using Failure = EasyAgentEndpointCommand::Failure;

// Deeper bodies are refused before the reader builds them: no command nests
// more than three levels.
constexpr int maximumNesting = 32;

// Leaves readerError empty; callers tell the two kinds of failure apart by whether `refusal` is
// set.
std::unexpected<Failure> refuse(int status, std::string message) {
  return std::unexpected(Failure{EasyAgentEndpointError{status, std::move(message)}, {}});
}

// The numbers are the case labels of the switch in makeCommand(). Number 7 is handled by its
// default branch, so a new path without a case of its own would be read as a key press.
const std::map<std::string_view, int>& commandPaths() {
  static const std::map<std::string_view, int> paths{{"/agent/v1/mouse/move", 0},    {"/agent/v1/mouse/down", 1},
                                                     {"/agent/v1/mouse/up", 2},      {"/agent/v1/mouse/click", 3},
                                                     {"/agent/v1/mouse/drag", 4},    {"/agent/v1/mouse/scroll", 5},
                                                     {"/agent/v1/keyboard/type", 6}, {"/agent/v1/keyboard/key", 7}};
  return paths;
}

// An empty body or a JSON array gets a refusal with its own message. Bad syntax, deep nesting or a
// bare value such as 5 fills readerError instead.
std::expected<json, Failure> parseJSONObject(ByteSpan body) {
  if (body.empty()) return refuse(400, "JSON body is required");
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (!jsonNestsWithin(text, maximumNesting)) return std::unexpected(Failure{std::nullopt, "nesting too deep"});
  // With exceptions turned off by the last argument, a syntax error comes back as a discarded
  // value, which is tested next.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(Failure{std::nullopt, "not valid JSON"});
  if (!value.is_object() && !value.is_array()) return std::unexpected(Failure{std::nullopt, "JSON text is a fragment"});
  if (!value.is_object()) return refuse(400, "JSON body must be an object");
  return value;
}

// The result points into `object` and is valid only as long as that is. A key whose value is null
// gives a pointer to a JSON null, not a null pointer, so callers still check the type.
const json* member(const json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Integers pass through; a finite fraction rounds half away from zero;
// values beyond the 64-bit range are clamped to it. Anything else: the default.
std::int64_t parseInt(const json* value, std::int64_t defaultValue) {
  if (!value) return defaultValue;
  // The library counts unsigned numbers as integers too; they are left to the next branch, which
  // clamps those above the signed maximum.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (value->is_number_float()) {
    const double d = value->get<double>();
    if (!std::isfinite(d)) return defaultValue;
    const double r = std::round(d);
    // The limit is 2^63, because a double cannot hold the signed maximum 2^63 - 1 exactly. Casting
    // a double at or above 2^63 to a signed 64-bit integer would be undefined behaviour.
    if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
  }
  return defaultValue;
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647. Negative values pass through.
int clampedInt(std::int64_t value) {
  return static_cast<int>(
      std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Takes integers as well as fractions, but does not convert a string such as "0.5".
std::optional<double> parseDouble(const json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::expected<EasyAgentCoordinateSpace, Failure> parseCoordinateSpace(const json& object) {
  const json* value = member(object, "coordinateSpace");
  if (!value || !value->is_string()) return refuse(400, "coordinateSpace is required");
  const auto& text = value->get_ref<const std::string&>();
  if (text == "normalized") return EasyAgentCoordinateSpace::normalized;
  if (text == "phone") return EasyAgentCoordinateSpace::phone;
  return refuse(400, "coordinateSpace must be normalized or phone");
}

// Phone points are taken as they are, with no range check and no need of a surface. Normalized
// ones are checked for range before the surface is looked at, so a value of 1.5 gives 400 even
// while the surface is not ready.
std::expected<QPointF, Failure> parsePointFields(const json& object, EasyAgentCoordinateSpace space,
                                                 const EasyAgentStatusSnapshot& status) {
  auto x = parseDouble(member(object, "x"));
  if (!x) return refuse(400, "Point requires numeric x and y");
  auto y = parseDouble(member(object, "y"));
  if (!y) return refuse(400, "Point requires numeric x and y");
  if (!std::isfinite(*x) || !std::isfinite(*y)) return refuse(400, "Point coordinates must be finite");
  if (space == EasyAgentCoordinateSpace::phone) return QPointF(*x, *y);
  if (*x < 0 || *x > 1 || *y < 0 || *y > 1) return refuse(400, "Normalized coordinates must be between 0 and 1");
  const double width = status.input.pointerSurfaceWidth, height = status.input.pointerSurfaceHeight;
  // The negated comparisons also refuse a NaN size, which `width <= 0` would let through.
  if (!(width > 0) || !(height > 0)) return refuse(409, "Pointer surface is not ready");
  // On a surface of 400 by 800, the point (0.5, 0.25) becomes (200, 200).
  return QPointF(*x * width, *y * height);
}

std::expected<QPointF, Failure> parsePoint(const json& object, const EasyAgentStatusSnapshot& status) {
  auto space = parseCoordinateSpace(object);
  if (!space) return std::unexpected(space.error());
  return parsePointFields(object, *space, status);
}

// An array of objects in `points` wins over from/to. If `points` is missing, is no array or holds
// anything but objects, it is ignored and from/to is tried. An empty array passes the test for
// objects and is then refused as too short.
std::expected<std::vector<QPointF>, Failure> parseDragPoints(const json& object,
                                                             const EasyAgentStatusSnapshot& status) {
  auto space = parseCoordinateSpace(object);
  if (!space) return std::unexpected(space.error());
  const json* points = member(object, "points");
  if (points && points->is_array() &&
      std::all_of(points->begin(), points->end(), [](const json& p) { return p.is_object(); })) {
    if (points->size() < 2) return refuse(400, "Drag points must include at least two points");
    if (points->size() > EasyAgentEndpointCommand::maximumDragPoints)
      return refuse(400, "Drag points exceed maximum step count");
    std::vector<QPointF> list;
    // The space is read once from the body, so a coordinateSpace inside a single point has no
    // effect.
    for (const json& p : *points) {
      auto point = parsePointFields(p, *space, status);
      if (!point) return std::unexpected(point.error());
      list.push_back(*point);
    }
    return list;
  }
  const json* from = member(object, "from");
  const json* to = member(object, "to");
  if (!from || !to || !from->is_object() || !to->is_object()) return refuse(400, "Drag requires points or from/to");
  auto start = parsePointFields(*from, *space, status);
  if (!start) return std::unexpected(start.error());
  auto end = parsePointFields(*to, *space, status);
  if (!end) return std::unexpected(end.error());
  // At least two steps keep the division by steps - 1 below from being a division by zero. The
  // upper limit is the one an explicit list has.
  const auto steps =
      std::clamp<std::int64_t>(parseInt(member(object, "steps"), 12), 2, EasyAgentEndpointCommand::maximumDragPoints);
  std::vector<QPointF> list;
  list.reserve(static_cast<std::size_t>(steps));
  for (std::int64_t i = 0; i < steps; ++i) {
    // t runs from 0 to 1, so both ends are in the list: 5 steps from x 0 to x 100 give 0, 25, 50,
    // 75 and 100.
    const double t = static_cast<double>(i) / static_cast<double>(steps - 1);
    list.emplace_back(start->x() + (end->x() - start->x()) * t, start->y() + (end->y() - start->y()) * t);
  }
  return list;
}

// A modifierByte from 0 to 255 wins over the names, and 0 counts as given. The default of -1 and
// values out of range lead on to the `modifiers` list.
std::expected<std::uint8_t, Failure> parseModifiers(const json& object) {
  const std::int64_t byte = parseInt(member(object, "modifierByte"), -1);
  if (byte >= 0 && byte <= 255) return static_cast<std::uint8_t>(byte);
  const json* names = member(object, "modifiers");
  // A missing list, or one with anything but strings in it, means no modifiers; an unknown name in
  // a proper list is an error.
  if (!names || !names->is_array() ||
      !std::all_of(names->begin(), names->end(), [](const json& n) { return n.is_string(); }))
    return 0;
  static const std::map<std::string, std::uint8_t> bits{{"control", 0x01}, {"ctrl", 0x01}, {"shift", 0x02},
                                                        {"option", 0x04},  {"alt", 0x04},  {"command", 0x08},
                                                        {"cmd", 0x08},     {"meta", 0x08}};
  std::uint8_t modifiers = 0;
  for (const json& n : *names) {
    const auto& raw = n.get_ref<const std::string&>();
    const std::string name = QString::fromStdString(raw).toLower().toStdString();
    auto found = bits.find(name);
    if (found == bits.end()) return refuse(400, "Unsupported modifier: " + name);
    // Repeats and aliases do no harm: "shift", "cmd" and "shift" again give 0x02 | 0x08 = 0x0A.
    modifiers |= found->second;
  }
  return modifiers;
}

// Tries hidUsage first, then a key name, then a single character. The hold time stays at its
// default here; makeCommand() sets it afterwards.
std::expected<EasyAgentEndpointCommand::PressKey, Failure> parseKey(const json& object) {
  auto modifiers = parseModifiers(object);
  if (!modifiers) return std::unexpected(modifiers.error());
  EasyAgentEndpointCommand::PressKey key;
  key.modifiers = *modifiers;
  // Zero means "no key" in a HID report, so it is treated like a missing value and `key` is read
  // instead.
  const std::int64_t usage = parseInt(member(object, "hidUsage"), -1);
  if (usage >= 1 && usage <= 255) {
    key.hidUsage = static_cast<std::uint8_t>(usage);
    return key;
  }
  const json* name = member(object, "key");
  if (!name || !name->is_string() || name->get_ref<const std::string&>().empty())
    return refuse(400, "keyboard.key requires key or hidUsage");
  const auto& sent = name->get_ref<const std::string&>();
  const std::string lowered =
      QString::fromUtf8(trimmedWhitespace(sent).data(), static_cast<qsizetype>(trimmedWhitespace(sent).size()))
          .toLower()
          .toStdString();
  if (auto named = EasyAgentEndpointCommand::namedHIDUsage(lowered)) {
    key.hidUsage = *named;
    return key;
  }
  // Uses the text as sent, since trimming would leave nothing of a lone space. UTF-32 makes one
  // code point one element; a letter followed by a separate combining mark counts as two and is
  // refused.
  const std::u32string character = QString::fromStdString(sent).toStdU32String();
  if (character.size() == 1) {
    if (auto mapped = HIDReports::charToHID(character)) {
      key.hidUsage = mapped->first;
      // The character's own modifier bits are added to those the client asked for, so neither set
      // is lost.
      key.modifiers |= mapped->second;
      return key;
    }
  }
  return refuse(400, "Unsupported key");
}

std::string newRequestID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(); }

}  // namespace

// The names stand in the order of the Payload alternatives; changing one without the other would
// put wrong names into replies and log lines.
std::string EasyAgentEndpointCommand::name() const {
  static constexpr const char* names[] = {"mouse.move", "mouse.down",   "mouse.up",      "mouse.click",
                                          "mouse.drag", "mouse.scroll", "keyboard.type", "keyboard.key"};
  return names[payload.index()];
}

bool EasyAgentEndpointCommand::isCommandPath(std::string_view path) { return commandPaths().contains(path); }

// The match is exact, so callers pass lower case, as parseKey() does. "delete" is the same key as
// "backspace"; deleting forward has names of its own.
std::optional<std::uint8_t> EasyAgentEndpointCommand::namedHIDUsage(std::string_view name) {
  static const std::map<std::string_view, std::uint8_t> usages{
      {"return", 0x28},    {"enter", 0x28},         {"escape", 0x29},         {"esc", 0x29},        {"delete", 0x2A},
      {"backspace", 0x2A}, {"tab", 0x2B},           {"space", 0x2C},          {"home", 0x4A},       {"pageup", 0x4B},
      {"page-up", 0x4B},   {"forwarddelete", 0x4C}, {"forward-delete", 0x4C}, {"end", 0x4D},        {"pagedown", 0x4E},
      {"page-down", 0x4E}, {"right", 0x4F},         {"arrowright", 0x4F},     {"rightarrow", 0x4F}, {"left", 0x50},
      {"arrowleft", 0x50}, {"leftarrow", 0x50},     {"down", 0x51},           {"arrowdown", 0x51},  {"downarrow", 0x51},
      {"up", 0x52},        {"arrowup", 0x52},       {"uparrow", 0x52}};
  auto found = usages.find(name);
  if (found == usages.end()) return std::nullopt;
  return found->second;
}

std::expected<EasyAgentEndpointCommand, EasyAgentEndpointCommand::Failure> EasyAgentEndpointCommand::makeCommand(
    std::string_view path, ByteSpan body, const EasyAgentStatusSnapshot& status) {
  // The body is decoded before the path is looked up, so a bad body on an unknown path reports the
  // body.
  auto decoded = parseJSONObject(body);
  if (!decoded) return std::unexpected(decoded.error());
  const json& object = *decoded;
  EasyAgentEndpointCommand command;
  const json* id = member(object, "requestID");
  // A missing, empty or non-string ID is replaced by a new one, so that log lines and the reply
  // can still be matched.
  command.requestID =
      id && id->is_string() && !id->get_ref<const std::string&>().empty() ? id->get<std::string>() : newRequestID();
  auto found = commandPaths().find(path);
  if (found == commandPaths().end()) return refuse(404, "Unknown command endpoint");
  // Shared by the four commands with a single point; the payload is set only once that point has
  // parsed.
  auto withPoint = [&](auto make) -> std::expected<EasyAgentEndpointCommand, Failure> {
    auto point = parsePoint(object, status);
    if (!point) return std::unexpected(point.error());
    command.payload = make(*point);
    return command;
  };
  switch (found->second) {
    case 0: return withPoint([](QPointF p) { return PointerMove{p}; });
    case 1: return withPoint([](QPointF p) { return PointerDown{p}; });
    case 2: return withPoint([](QPointF p) { return PointerUp{p}; });
    case 3: return withPoint([&](QPointF p) { return Click{p, clampedInt(parseInt(member(object, "holdMs"), 50))}; });
    case 4: {
      auto points = parseDragPoints(object, status);
      if (!points) return std::unexpected(points.error());
      // Only the int range limits the duration here; the executor limits it further when the drag
      // runs.
      command.payload = Drag{std::move(*points), clampedInt(parseInt(member(object, "durationMs"), 350))};
      return command;
    }
    case 5: {
      auto deltaY = parseDouble(member(object, "deltaY"));
      if (!deltaY) return refuse(400, "mouse.scroll requires numeric deltaY");
      command.payload = Scroll{*deltaY};
      return command;
    }
    case 6: {
      const json* text = member(object, "text");
      if (!text || !text->is_string()) return refuse(400, "keyboard.type requires text");
      // Typed at 80 ms a character, a longer text would hold the keyboard for minutes.
      if (hidlog::userCharacters(text->get_ref<const std::string&>()).size() >
          EasyAgentEndpointCommand::maximumTypeCharacters)
        return refuse(413, "Text exceeds maximum character count");
      command.payload = TypeText{text->get<std::string>()};
      return command;
    }
    default: {
      auto key = parseKey(object);
      if (!key) return std::unexpected(key.error());
      key->holdMilliseconds = clampedInt(parseInt(member(object, "holdMs"), 50));
      command.payload = *key;
      return command;
    }
  }
}

}  // namespace velmora
