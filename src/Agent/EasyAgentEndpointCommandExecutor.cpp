/*
 * Carries out a parsed command on the main queue and hands its result to the completion. Commands
 * other than a drag are one call on the panel, whose result is passed straight on. A drag becomes
 * a DragRun that presses, moves through the points and releases, with a timer between the steps.
 * The panel is held weakly and tested again at the start of each queued step, because it may go
 * away in between.
 */
#include "Agent/EasyAgentEndpointCommandExecutor.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "Bluetooth/HIDPorts.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

const Logger& log() { return VelmoraLogger::agent(); }

// Joins several lambdas into one callable for std::visit. There is no catch-all among them, so a
// new Payload alternative without its own lambda does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// One drag from its press to its release; each step holds it alive.
struct DragRun : std::enable_shared_from_this<DragRun> {
  std::vector<QPointF> points;
  int durationMilliseconds = 0;
  std::chrono::nanoseconds interval{0};
  std::string requestID;
  WeakHIDPort<HIDCommandPort> panel;
  // Borrowed: the queue must outlive the run.
  DispatchQueue* queue = nullptr;
  EasyAgentEndpointCommandExecutor::Completion completion;
  std::size_t next = 1;  // the next intermediate point

  // The completion is moved into a local, so what it holds is released when this returns, not when
  // the run ends. An empty one is skipped.
  void finish(EasyAgentCommandResult result) {
    auto done = std::move(completion);
    if (done) done(std::move(result));
  }

  // Waits one interval (none when it is below a nanosecond), then runs `work`.
  void afterInterval(void (DragRun::*work)()) {
    // With a zero duration the steps call each other directly within one turn of the queue; the
    // parser's limit of 240 points bounds that nesting.
    if (interval.count() < 1) {
      (this->*work)();
      return;
    }
    queue->asyncAfter(interval, [self = shared_from_this(), work] { ((*self).*work)(); });
  }

  // Also ends the run with a failure, so a caller that gets true must return at once.
  bool panelGone() {
    if (panel) return false;
    finish({false, "Bluetooth HID input is not ready", {}});
    return true;
  }

  void step() {
    if (panelGone()) return;
    // The last point belongs to release(). With three points only index 1 is a move: index 0 was
    // pressed in runDrag() and index 2 is where the pointer comes up.
    if (next + 1 >= points.size()) {
      release();
      return;
    }
    const QPointF point = points[next++];
    EasyAgentCommandResult result = panel->agentDragStep(point, requestID);
    if (!result.accepted) {
      log().info("[AgentEndpoint] drag step rejected requestID=%{public}s message=%{public}s", requestID,
                 result.message);
      // The pointer is down by now, so it is lifted before the failure is reported; otherwise the
      // press would be left without a release.
      panel->agentPointerUp(point, requestID);
      finish(std::move(result));
      return;
    }
    afterInterval(next + 1 >= points.size() ? &DragRun::release : &DragRun::step);
  }

  void release() {
    if (panelGone()) return;
    EasyAgentCommandResult result = panel->agentPointerUp(points.back(), requestID);
    if (!result.accepted) {
      log().info("[AgentEndpoint] drag up rejected requestID=%{public}s message=%{public}s", requestID, result.message);
      finish(std::move(result));
      return;
    }
    log().info("[AgentEndpoint] drag completed requestID=%{public}s points=%ld", requestID,
               static_cast<long>(points.size()));
    finish({true,
            "Drag completed",
            {{"points", std::to_string(points.size())}, {"durationMs", std::to_string(durationMilliseconds)}}});
  }
};

}  // namespace

void EasyAgentEndpointCommandExecutor::run(const EasyAgentEndpointCommand& command, HIDCommandPort& panel,
                                           DispatchQueue& mainQueue, Completion completion) {
  // The task owns a copy of the command, as the caller's may be gone when it runs. The queue is
  // captured by reference and must outlive the task.
  mainQueue.async([command, panel = WeakHIDPort<HIDCommandPort>(&panel), &mainQueue,
                   completion = std::move(completion)]() mutable {
    if (!panel) {
      completion({false, "Bluetooth HID input is not ready", {}});
      return;
    }
    const std::string& id = command.requestID;
    log().info("[AgentEndpoint] executing command=%{public}s requestID=%{public}s", command.name(), id);
    std::visit(
        Overloaded{
            [&](const EasyAgentEndpointCommand::PointerMove& c) { completion(panel->agentMovePointer(c.point, id)); },
            [&](const EasyAgentEndpointCommand::PointerDown& c) { completion(panel->agentPointerDown(c.point, id)); },
            [&](const EasyAgentEndpointCommand::PointerUp& c) { completion(panel->agentPointerUp(c.point, id)); },
            [&](const EasyAgentEndpointCommand::Click& c) {
              completion(panel->agentClick(c.point, c.holdMilliseconds, id));
            },
            [&](const EasyAgentEndpointCommand::Drag& c) {
              // The one branch that gives the completion away, since a drag reports its result
              // after later steps.
              runDrag(c.points, c.durationMilliseconds, id, *panel, mainQueue, std::move(completion));
            },
            [&](const EasyAgentEndpointCommand::Scroll& c) { completion(panel->agentScroll(c.deltaY, id)); },
            [&](const EasyAgentEndpointCommand::TypeText& c) { completion(panel->agentTypeText(c.text, id)); },
            [&](const EasyAgentEndpointCommand::PressKey& c) {
              completion(panel->agentPressKey(c.hidUsage, c.modifiers, c.holdMilliseconds, id));
            },
        },
        command.payload);
  });
}

// Calls the panel directly, so it must itself be called on the main queue.
void EasyAgentEndpointCommandExecutor::runDrag(std::vector<QPointF> points, int durationMilliseconds,
                                               const std::string& requestID, HIDCommandPort& panel,
                                               DispatchQueue& mainQueue, Completion completion) {
  const long count = static_cast<long>(points.size());
  if (count < 2) {
    log().info("[AgentEndpoint] drag rejected requestID=%{public}s reason=insufficient-points count=%ld", requestID,
               count);
    completion({false, "Drag requires at least two points", {}});
    return;
  }
  auto drag = std::make_shared<DragRun>();
  drag->durationMilliseconds = std::clamp(durationMilliseconds, 0, maximumDragMilliseconds);
  // There are count - 1 gaps between the points: 350 ms over 12 points gives 350000000 / 11 =
  // 31818181 ns. The cast to 64 bits is needed because 10000 * 1000000 does not fit a 32-bit int.
  drag->interval =
      std::chrono::nanoseconds(static_cast<std::int64_t>(drag->durationMilliseconds) * 1000000 / (count - 1));
  drag->points = std::move(points);
  drag->requestID = requestID;
  drag->panel = &panel;
  drag->queue = &mainQueue;
  drag->completion = std::move(completion);
  log().info("[AgentEndpoint] drag start requestID=%{public}s points=%ld durationMs=%ld intervalNs=%llu", requestID,
             count, static_cast<long>(drag->durationMilliseconds),
             static_cast<unsigned long long>(drag->interval.count()));
  EasyAgentCommandResult down = panel.agentPointerDown(drag->points.front(), requestID);
  if (!down.accepted) {
    log().info("[AgentEndpoint] drag down rejected requestID=%{public}s message=%{public}s", requestID, down.message);
    // The press was not accepted, so no release is sent.
    drag->finish(std::move(down));
    return;
  }
  // Two points have nothing in between, so the release follows the press after one interval.
  drag->afterInterval(count == 2 ? &DragRun::release : &DragRun::step);
}

}  // namespace velmora
