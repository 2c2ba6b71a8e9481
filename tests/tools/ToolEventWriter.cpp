/*
 * Passes JSON lines from callers to one writer thread through a queue under a mutex. A single
 * condition variable works both ways: it wakes the writer for a new line or the stop, and a
 * blocked writeFrame() once the waiting frame is taken.
 */
#include "ToolEventWriter.h"

#include "PixelGrid.h"

#include <iostream>

namespace velmora::tools {

using json = nlohmann::json;

// thread_ is declared last, so the queue, mutex and flags exist before run() uses them.
ToolEventWriter::ToolEventWriter() : thread_([this] { run(); }) {}

ToolEventWriter::~ToolEventWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ToolEventWriter::write(json object) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back({std::move(object), std::nullopt});
  }
  changed_.notify_all();
}

void ToolEventWriter::writeFrame(json object, QImage image) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waitingFrames_ < kWaitingFrames; });
    ++waitingFrames_;
    lines_.push_back({std::move(object), std::move(image)});
  }
  changed_.notify_all();
}

void ToolEventWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !lines_.empty(); });
    if (lines_.empty()) return;  // stopping, and everything is written
    Line line = std::move(lines_.front());
    lines_.pop_front();
    if (line.image) --waitingFrames_;
    lock.unlock();
    // Unlocked from here to the end of the output, so callers can queue lines during the slow
    // work.
    changed_.notify_all();
    if (line.image) {
      line.object["pixels"] = pixelGrid(*line.image);
      line.image.reset();  // the picture goes back to the receiver's pool
    }
    std::cout << line.object.dump() << '\n' << std::flush;
    lock.lock();
  }
}


}  // namespace velmora::tools
