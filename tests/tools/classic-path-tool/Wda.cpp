// classic-path-tool wda URL COMMAND...: runs the commands in order on one
// automation-server client and prints one JSON line for each.
#include <QCoreApplication>
#include <QUrl>
#include <cstdio>
#include <optional>

#include <QCoreApplication>

#include "ClassicPathSupport.h"
#include "ClassicPathTool.h"
#include "WDA/WDAClient.h"

namespace classic_path_tool {

using velmora::WDAClient;
using Json = nlohmann::ordered_json;

namespace {

// Waits for one operation; its line holds "ok" and either the result's
// members or "error".
template <typename T>
bool await(const std::string& command, std::function<void(WDAClient::Completion<T>)> start,
           std::function<void(Json&, const std::conditional_t<std::is_void_v<T>, int, T>&)> describe = {}) {
  // The outer optional tells whether an answer came, the inner result whether the operation
  // succeeded. Each has its own error text below.
  std::optional<WDAClient::Result<T>> result;
  // start receives the completion and passes it on to the client call. The answer is stored here,
  // and the wait below watches for it.
  start([&](WDAClient::Result<T> r) { result = std::move(r); });
  waitFor([&] { return result.has_value(); }, 60);
  Json line = {{"command", command}};
  if (!result) {
    line["ok"] = false;
    line["error"] = "no answer";
  } else if (!*result) {
    line["ok"] = false;
    line["error"] = result->error().localizedDescription();
  } else {
    line["ok"] = true;
    // A void result has no value to pass on, so this branch is left out at compile time. For the
    // same reason the signature uses int in place of void, as a reference to void is not a valid
    // type.
    if constexpr (!std::is_void_v<T>)
      if (describe) describe(line, **result);
  }
  printLine(line);
  // True only when an answer came and it was a success.
  return result && *result;
}

// Reads "X,Y", so "120,300.5" becomes the point (120, 300.5). Text without a comma, or with a part
// that is not a number, gives nothing, which is also how drag finds the end of its points.
std::optional<QPointF> point(const std::string& text) {
  auto comma = text.find(',');
  if (comma == std::string::npos) return std::nullopt;
  auto x = number(text.substr(0, comma)), y = number(text.substr(comma + 1));
  if (!x || !y) return std::nullopt;
  return QPointF(*x, *y);
}

}  // namespace

namespace {

// Runs the commands one after the other, each waiting for its answer before the next starts. A
// failed command does not stop the later ones but turns the exit status from 0 to 1. An unknown
// one stops at once with 2.
int wda(const Args& args) {
  if (args.size() < 2) return 2;
  QUrl url(QString::fromStdString(args[0]), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != "http") return 2;
  auto client = std::make_shared<WDAClient>(url);
  bool allOK = true;
  std::size_t i = 1;
  // Counts from i, which is already past the command name. It must be asked before numberAt, which
  // does no bounds check.
  auto need = [&](std::size_t n) { return i + n <= args.size(); };
  while (i < args.size()) {
    const std::string command = args[i++];
    // Refers to i itself, not to a copy, so values have to be read before i moves on.
    auto numberAt = [&](std::size_t k) { return number(args[i + k]); };
    bool ok = false;
    if (command == "session") {
      // The result type is named because it cannot be deduced from the generic lambda. The second
      // lambda adds the result's members to the line and runs only on success.
      ok = await<std::string>(
          command, [&](auto done) { client->createSession(done); },
          [](Json& line, const std::string& id) { line["sessionId"] = id; });
    } else if (command == "status") {
      ok = await<velmora::WDAStatus>(
          command, [&](auto done) { client->status(done); },
          [](Json& line, const velmora::WDAStatus& s) { line["status"] = s.toJSON(); });
    } else if (command == "size") {
      ok = await<QSizeF>(
          command, [&](auto done) { client->windowSize(done); },
          [](Json& line, const QSizeF& s) {
            line["width"] = s.width();
            line["height"] = s.height();
          });
    } else if (command == "locked") {
      // Here ok means that the question was answered. A phone that is not locked still gives ok
      // true, with "locked" false.
      ok = await<bool>(
          command, [&](auto done) { client->isLocked(done); },
          [](Json& line, const bool& locked) { line["locked"] = locked; });
    } else if (command == "source") {
      ok = await<std::string>(
          command, [&](auto done) { client->accessibilityTree(done); },
          [](Json& line, const std::string& xml) { line["source"] = xml; });
    } else if (command == "tap" && need(2) && numberAt(0) && numberAt(1)) {
      // Both values are copied before i moves, since numberAt(0) would then read the argument
      // after the pair.
      double x = *numberAt(0), y = *numberAt(1);
      i += 2;
      ok = await<void>(command, [&](auto done) { client->tap(x, y, done); });
    } else if (command == "drag" && need(1) && numberAt(0)) {
      int ms = static_cast<int>(*numberAt(0));
      ++i;
      // Takes arguments for as long as they read as points. In "drag 500 10,20 30,40 status" it
      // collects two points and leaves i at "status", which becomes the next command.
      std::vector<QPointF> points;
      while (i < args.size() && point(args[i])) points.push_back(*point(args[i++]));
      ok = await<void>(command, [&](auto done) { client->drag(points, ms, done); });
    } else if (command == "swipe" && need(5) && numberAt(0) && numberAt(1) && numberAt(2) && numberAt(3) &&
               numberAt(4)) {
      double x1 = *numberAt(0), y1 = *numberAt(1), x2 = *numberAt(2), y2 = *numberAt(3);
      int ms = static_cast<int>(*numberAt(4));
      i += 5;
      ok = await<void>(command, [&](auto done) { client->swipe(x1, y1, x2, y2, ms, done); });
    } else if (command == "type" && need(1)) {
      // The text is taken as it stands, even when it equals a command name: "type tap" types the
      // word tap.
      std::string text = args[i++];
      ok = await<void>(command, [&](auto done) { client->typeText(text, done); });
    } else if (command == "key" && need(2) && numberAt(1)) {
      std::string key = args[i];
      int flags = static_cast<int>(*numberAt(1));
      i += 2;
      ok = await<void>(command, [&](auto done) { client->typeKeyWithModifiers(key, flags, done); });
    } else if (command == "button" && need(1)) {
      std::string name = args[i++];
      ok = await<void>(command, [&](auto done) { client->pressButton(name, done); });
    } else {
      // Also reached by a known command whose arguments are missing or not numeric. Lines printed
      // for earlier commands remain, and the 2 makes run add the usage text.
      printLine({{"command", command}, {"ok", false}, {"error", "unknown command or missing arguments"}});
      return 2;
    }
    // The command has already run at this point, so an earlier failure does not keep later
    // commands from running.
    allOK = allOK && ok;
  }
  return allOK ? 0 : 1;
}

int run(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int code = wda(Args(argv + 1, argv + argc));
  // Covers both a bad URL, where nothing was sent, and an unknown command after others have
  // already run.
  if (code == 2)
    std::fputs(
        "usage: classic-path-tool wda URL COMMAND... (session|status|size|locked|source|tap X Y|drag MS X,Y X,Y...|swipe X1 Y1 X2 Y2 MS|type TEXT|key NAME FLAGS|button NAME)\n",
        stderr);
  return code;
}

// Runs during static initialisation and fills the list that main searches. The registry is a
// static inside a function, so it exists on first use, whichever file is initialised first.
const bool registered = velmora::tool::registerSubcommand(
    {"wda",
     "URL COMMAND... (session|status|size|locked|source|tap X Y|drag MS X,Y X,Y...|swipe X1 Y1 X2 Y2 MS|type TEXT|key NAME FLAGS|button NAME)",
     run});

}  // namespace

}  // namespace classic_path_tool
