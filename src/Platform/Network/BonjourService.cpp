/*
 * Publishes DNS-SD services through avahi-daemon over one client and one event thread, shared by
 * the services that have called publish(). publish() joins that connection and registers at once
 * if the client is running; otherwise the service waits for clientCallback to register it.
 * Outcomes arrive in groupCallback or clientCallback on Avahi's thread, which move the phase on
 * and post to the service's queue, where the user's callbacks run. State is therefore split in
 * two: the fields for the owner's thread, and those touched under the poll lock.
 */
#include "Platform/Network/BonjourService.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <mutex>
#include <optional>
#include <set>

#include "Platform/Queues/DispatchQueue.h"

namespace velmora {
namespace {

class AvahiConnection;

// AVAHI_ERR_DISCONNECTED counts as missing too, so a daemon that goes away before a service is
// established is reported as worth another try.
BonjourService::Error avahiError(int code) {
  bool missing = code == AVAHI_ERR_NO_DAEMON || code == AVAHI_ERR_DBUS_ERROR || code == AVAHI_ERR_DISCONNECTED;
  return {code, avahi_strerror(code), missing};
}

}  // namespace

struct BonjourService::State {
  // A service goes from idle to waitingForDaemon or registering, then to established; a host
  // rename sends the last two back to waitingForDaemon. Avahi's callbacks leave a service in ended
  // alone.
  enum class Phase { idle, waitingForDaemon, registering, established, ended };

  DispatchQueue* queue = nullptr;
  std::string domain;
  std::string type;
  std::uint16_t port = 0;
  std::map<std::string, Bytes> txtRecord;
  Callbacks callbacks;
  // Weak, since a strong pointer to itself would keep the state alive for good. A queued block
  // that runs after the service is gone fails to lock it and does nothing.
  std::weak_ptr<State> self;

  // The owner's thread.
  std::string name;
  bool publishRequested = false;
  bool ended = false;  // a didStop or didNotPublish has been delivered
  std::shared_ptr<AvahiConnection> connection;

  // Avahi's thread, or any thread holding the poll lock.
  Phase phase = Phase::idle;
  AvahiEntryGroup* group = nullptr;
  // The name being tried with Avahi. Collisions change it on Avahi's thread, so the owner's copy
  // in name catches up later, in the block queued by postPublished().
  std::string registeredName;

  void postPublished(std::string publishedName) {
    queue->async([weak = self, publishedName = std::move(publishedName)] {
      auto state = weak.lock();
      if (!state || state->ended) return;
      state->name = publishedName;
      if (state->callbacks.didPublish) state->callbacks.didPublish(publishedName);
    });
  }
  // An empty error means a stop. The flag is set before the callback runs, so if several ends are
  // queued just the first is delivered.
  void postEnd(std::optional<Error> error) {
    queue->async([weak = self, error = std::move(error)] {
      auto state = weak.lock();
      if (!state || state->ended) return;
      state->ended = true;
      if (error) {
        if (state->callbacks.didNotPublish) state->callbacks.didNotPublish(*error);
      } else if (state->callbacks.didStop) {
        state->callbacks.didStop();
      }
    });
  }
};

namespace {

using State = BonjourService::State;

// The process's one client of avahi-daemon, alive while any service is.
// Every member below the lock functions is used with the poll lock held.
class AvahiConnection {
 public:
  // The static pointer is weak, so the connection goes with the last state holding it and a later
  // publish() builds a new one.
  static std::shared_ptr<AvahiConnection> shared() {
    static std::mutex mutex;
    static std::weak_ptr<AvahiConnection> current;
    std::lock_guard lock(mutex);
    auto connection = current.lock();
    if (!connection) {
      connection = std::shared_ptr<AvahiConnection>(new AvahiConnection());
      current = connection;
    }
    return connection;
  }

  // Stopping the thread first keeps callbacks from running while the client is freed; the poll
  // goes last because the client uses it. Stopping joins Avahi's thread, so this must not run
  // there or with the poll lock held.
  ~AvahiConnection() {
    if (!poll_) return;
    avahi_threaded_poll_stop(poll_);
    if (client_) avahi_client_free(client_);
    avahi_threaded_poll_free(poll_);
  }

  bool usable() const { return poll_ != nullptr; }
  void lock() { avahi_threaded_poll_lock(poll_); }
  void unlock() { avahi_threaded_poll_unlock(poll_); }

  void add(State* state) { services_.insert(state); }

  // May be called twice for one service, as when the destructor follows stop(): the group is null
  // by then and the erase finds nothing.
  void remove(State* state) {
    if (state->group) {
      avahi_entry_group_free(state->group);
      state->group = nullptr;
    }
    services_.erase(state);
  }

  // Connects to the daemon unless a working client exists.
  std::optional<BonjourService::Error> ensureClient() {
    if (client_ && clientFailed_) {
      // Freeing a client frees its entry groups as well, so the services' pointers are cleared
      // first and cannot be freed again by remove().
      for (State* state : services_) {
        if (state->group) avahi_entry_group_free(state->group);
        state->group = nullptr;
      }
      avahi_client_free(client_);
      client_ = nullptr;
    }
    clientFailed_ = false;
    if (client_) return std::nullopt;
    int error = 0;
    // Without flags this fails at once when no daemon runs, instead of waiting for one. The
    // callback can run before it returns, while the new service is still idle, so publish() checks
    // clientRunning() afterwards.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), clientCallback, this, &error);
    if (!client_) return avahiError(error);
    return std::nullopt;
  }

  bool clientRunning() const { return client_ && avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING; }

  // Needs a client and the poll lock. A successful commit means just that the request was
  // accepted; groupCallback later tells whether the name was free on the network.
  void registerService(State& state) {
    if (!state.group) {
      state.group = avahi_entry_group_new(client_, groupCallback, &state);
      if (!state.group) {
        fail(state, avahi_client_errno(client_));
        return;
      }
    }
    std::string domain = state.domain;
    // "local." is passed on as "local".
    if (domain.ends_with('.')) domain.pop_back();
    // A collision with a service on this host is returned by the add itself, so up to 100 names
    // are tried here. One found on the network comes later through groupCallback and starts a new
    // count.
    for (int attempt = 0; attempt < 100; ++attempt) {
      AvahiStringList* txt = nullptr;
      for (const auto& [key, value] : state.txtRecord) {
        txt = avahi_string_list_add_pair_arbitrary(txt, key.c_str(), value.data(), value.size());
      }
      int result = avahi_entry_group_add_service_strlst(state.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                        AvahiPublishFlags(0), state.registeredName.c_str(),
                                                        state.type.c_str(), domain.c_str(), nullptr, state.port, txt);
      avahi_string_list_free(txt);
      if (result == AVAHI_ERR_COLLISION) {
        takeAlternativeName(state);
        continue;
      }
      if (result >= 0) result = avahi_entry_group_commit(state.group);
      if (result < 0) {
        fail(state, result);
        return;
      }
      state.phase = State::Phase::registering;
      return;
    }
    fail(state, AVAHI_ERR_COLLISION);
  }

 private:
  AvahiConnection() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ && avahi_threaded_poll_start(poll_) < 0) {
      avahi_threaded_poll_free(poll_);
      poll_ = nullptr;
    }
  }

  // Avahi derives the next name from the current one: "Printer" becomes "Printer #2", then
  // "Printer #3". The reset empties the group so that the service can be added again.
  static void takeAlternativeName(State& state) {
    char* alternative = avahi_alternative_service_name(state.registeredName.c_str());
    state.registeredName = alternative;
    avahi_free(alternative);
    avahi_entry_group_reset(state.group);
  }

  static void fail(State& state, int code) {
    state.phase = State::Phase::ended;
    state.postEnd(avahiError(code));
  }

  static void clientCallback(AvahiClient* client, AvahiClientState clientState, void* userdata) {
    auto* self = static_cast<AvahiConnection*>(userdata);
    // Called from inside avahi_client_new before client_ is set.
    self->client_ = client;
    switch (clientState) {
      case AVAHI_CLIENT_S_RUNNING:
        // registerService() changes phases and posts blocks but leaves services_ as it is, so the
        // loop stays valid.
        for (State* state : self->services_) {
          if (state->phase == State::Phase::waitingForDaemon) self->registerService(*state);
        }
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is renaming its host; records are added again once it runs.
        for (State* state : self->services_) {
          if (state->phase != State::Phase::registering && state->phase != State::Phase::established) continue;
          if (state->group) avahi_entry_group_reset(state->group);
          // Going through registering again means that didPublish is called once more when the
          // group is re-established.
          state->phase = State::Phase::waitingForDaemon;
        }
        break;
      case AVAHI_CLIENT_FAILURE: {
        int error = avahi_client_errno(client);
        for (State* state : self->services_) {
          if (state->phase == State::Phase::ended) continue;
          bool wasPublished = state->phase == State::Phase::established;
          state->phase = State::Phase::ended;
          state->postEnd(wasPublished ? std::nullopt : std::optional(avahiError(error)));
        }
        // The client cannot be freed from its own callback; the next publish replaces it.
        self->clientFailed_ = true;
        break;
      }
      case AVAHI_CLIENT_CONNECTING: break;
    }
  }

  static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState groupState, void* userdata) {
    auto& state = *static_cast<State*>(userdata);
    // A group may still report after its service has ended, and must not revive it.
    if (state.phase == State::Phase::ended) return;
    switch (groupState) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        state.phase = State::Phase::established;
        state.postPublished(state.registeredName);
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        // Another host holds the name: try Avahi's next alternative.
        takeAlternativeName(state);
        state.connection->registerService(state);
        break;
      case AVAHI_ENTRY_GROUP_FAILURE: fail(state, avahi_client_errno(avahi_entry_group_get_client(group))); break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING: break;
    }
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  bool clientFailed_ = false;
  // Raw pointers, so a state must be removed, by stop() or the service's destructor, before it is
  // freed.
  std::set<State*> services_;
};

}  // namespace

BonjourService::BonjourService(DispatchQueue& queue, std::string domain, std::string type, std::string name,
                               std::uint16_t port, std::map<std::string, Bytes> txtRecord, Callbacks callbacks)
    : state_(std::make_shared<State>()) {
  state_->self = state_;
  state_->queue = &queue;
  state_->domain = std::move(domain);
  state_->type = std::move(type);
  state_->name = name;
  state_->registeredName = std::move(name);
  state_->port = port;
  state_->txtRecord = std::move(txtRecord);
  state_->callbacks = std::move(callbacks);
}

BonjourService::~BonjourService() {
  if (!state_->connection || !state_->connection->usable()) return;
  AvahiConnection& connection = *state_->connection;
  connection.lock();
  connection.remove(state_.get());
  state_->phase = State::Phase::ended;
  connection.unlock();
}

void BonjourService::publish() {
  State& state = *state_;
  // The flag is not cleared again, so an object publishes once: publish() after stop() does
  // nothing.
  if (state.publishRequested) return;
  state.publishRequested = true;
  state.connection = AvahiConnection::shared();
  if (!state.connection->usable()) {
    state.phase = State::Phase::ended;
    state.postEnd(avahiError(AVAHI_ERR_NO_MEMORY));
    return;
  }
  AvahiConnection& connection = *state.connection;
  connection.lock();
  connection.add(&state);
  if (auto error = connection.ensureClient()) {
    state.phase = State::Phase::ended;
    state.postEnd(*error);
  } else if (connection.clientRunning()) {
    connection.registerService(state);
  } else {
    state.phase = State::Phase::waitingForDaemon;
  }
  connection.unlock();
}

void BonjourService::stop() {
  State& state = *state_;
  if (!state.publishRequested || !state.connection || !state.connection->usable()) return;
  AvahiConnection& connection = *state.connection;
  connection.lock();
  // Read before the phase is overwritten: a service that already failed has posted its end, and
  // stop() must not post another.
  bool running = state.phase != State::Phase::ended;
  connection.remove(&state);
  state.phase = State::Phase::ended;
  connection.unlock();
  // Avahi withdraws the records without a callback of its own.
  if (running) state.postEnd(std::nullopt);
}

const std::string& BonjourService::domain() const { return state_->domain; }
const std::string& BonjourService::type() const { return state_->type; }
const std::string& BonjourService::name() const { return state_->name; }
std::uint16_t BonjourService::port() const { return state_->port; }

}  // namespace velmora
