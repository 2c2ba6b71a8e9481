#include "App/Easy/EasyChangeEngine.h"

#include <algorithm>

#include "Platform/Queues/DispatchQueue.h"

namespace velmora {

std::string toString(EasyChangeGroup group) {
  switch (group) {
    case EasyChangeGroup::lifecycle: return "lifecycle";
    case EasyChangeGroup::framePreferences: return "framePreferences";
    case EasyChangeGroup::inputPreferences: return "inputPreferences";
    case EasyChangeGroup::toolbarPreferences: return "toolbarPreferences";
    case EasyChangeGroup::outputPreferences: return "outputPreferences";
    case EasyChangeGroup::stream: return "stream";
  }
  return "lifecycle";
}

// The scheduled pass; the engine drops it when it goes away first.
struct EasyChangeEngine::Pending {
  EasyChangeEngine* engine = nullptr;
};

EasyChangeEngine::EasyChangeEngine(DispatchQueue& mainQueue) : mainQueue_(mainQueue) {}

EasyChangeEngine::~EasyChangeEngine() {
  *alive_ = false;
  if (pending_) pending_->engine = nullptr;
}

void EasyChangeEngine::add(Entry entry) {
  auto shared = std::make_shared<Entry>(std::move(entry));
  if (attached_) shared->prime();
  // Stable within a group: watches keep the order they were added in.
  auto at = std::upper_bound(entries_.begin(), entries_.end(), shared->group,
                             [](EasyChangeGroup group, const auto& e) { return group < e->group; });
  entries_.insert(at, std::move(shared));
}

void EasyChangeEngine::attach() {
  if (attached_) return;
  attached_ = true;
  for (const auto& entry : entries_) entry->prime();
}

bool EasyChangeEngine::isPassPending() const { return pending_ != nullptr; }

void EasyChangeEngine::changeSignalled() {
  if (!attached_ || pending_) return;
  pending_ = std::make_shared<Pending>();
  pending_->engine = this;
  mainQueue_.async([pending = pending_] {
    if (pending->engine) pending->engine->runPass();
  });
}

void EasyChangeEngine::runPass() {
  // Cleared first, so that a signal raised by a handler schedules the next pass.
  pending_.reset();
  ++passCount_;
  auto entries = entries_;  // a handler may add watches
  auto alive = alive_;
  for (const auto& entry : entries) {
    if (auto call = entry->evaluate()) {
      call();
      if (!*alive) return;
    }
  }
  if (onPassFinished) onPassFinished();
}

}  // namespace velmora
