#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

class DispatchQueue;

// The groups of watched values, evaluated in this order in every pass.
enum class EasyChangeGroup {
  lifecycle,
  framePreferences,
  inputPreferences,
  toolbarPreferences,
  outputPreferences,
  stream
};

std::string toString(EasyChangeGroup group);

// Watches values of the Easy page and calls a handler with the old and the
// new value whenever one changed. Change signals only schedule: the values
// are compared in one pass on the next turn of the main queue, however many
// signals came before it, group by group in the order the watches were
// added. The value found when a watch starts calls nothing; an unchanged
// value calls nothing; a signal raised during a pass (a handler's own write)
// leads to one more pass. Main thread only.
class EasyChangeEngine {
 public:
  explicit EasyChangeEngine(DispatchQueue& mainQueue);
  ~EasyChangeEngine();
  EasyChangeEngine(const EasyChangeEngine&) = delete;
  EasyChangeEngine& operator=(const EasyChangeEngine&) = delete;

  template <typename T>
  void watch(EasyChangeGroup group, std::string name, std::function<T()> read,
             std::function<void(const T& old, const T& now)> handler) {
    auto last = std::make_shared<std::optional<T>>();
    Entry entry;
    entry.group = group;
    entry.name = std::move(name);
    entry.prime = [last, read] { *last = read(); };
    entry.evaluate = [last, read, handler]() -> std::function<void()> {
      T now = read();
      if (*last && **last == now) return nullptr;
      std::optional<T> old = std::exchange(*last, now);
      if (!old) return nullptr;
      return [handler, old = std::move(*old), now = std::move(now)] { handler(old, now); };
    };
    add(std::move(entry));
  }

  // Starts the watches: every value found now becomes the baseline. Watches
  // added later take their own first value as theirs.
  void attach();
  bool isAttached() const { return attached_; }

  // Any change the watched values may depend on.
  void changeSignalled();

  // Runs after every pass, once the handlers of that pass have run.
  std::function<void()> onPassFinished;

  bool isPassPending() const;
  std::size_t passCount() const { return passCount_; }

 private:
  struct Entry {
    EasyChangeGroup group = EasyChangeGroup::lifecycle;
    std::string name;
    std::function<void()> prime;
    // The handler call for a changed value, or nothing.
    std::function<std::function<void()>()> evaluate;
  };
  struct Pending;

  void add(Entry entry);
  void runPass();

  DispatchQueue& mainQueue_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::shared_ptr<Pending> pending_;
  // False once the engine is gone: a handler may end the page that owns it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool attached_ = false;
  std::size_t passCount_ = 0;
};

}  // namespace velmora
