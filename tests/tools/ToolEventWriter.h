#pragma once

#include <QImage>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

namespace velmora::tools {

// Writes the receiver tool's event lines to standard output in the order
// they are given, on a thread of its own. A frame's "pixels" grid (the mean
// luma of each cell of a 4x4 grid, row by row) is computed there too, so
// that the main thread that publishes frames does no per-frame work of the
// tool's and the tool measures the receiver rather than itself.
//
// The images are the receiver's pooled pictures: at most one frame waits
// for the writer besides the one it works on; the caller of a further frame
// waits until the writer takes one.
class ToolEventWriter {
 public:
  ToolEventWriter();
  // Writes every line still queued, then stops.
  ~ToolEventWriter();
  ToolEventWriter(const ToolEventWriter&) = delete;
  ToolEventWriter& operator=(const ToolEventWriter&) = delete;

  void write(nlohmann::json object);
  // The line gets the image's grid as "pixels".
  void writeFrame(nlohmann::json object, QImage image);

 private:
  struct Line {
    nlohmann::json object;
    std::optional<QImage> image;
  };
  void run();

  static constexpr int kWaitingFrames = 1;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Line> lines_;
  int waitingFrames_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velmora::tools
