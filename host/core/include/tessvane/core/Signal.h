#pragma once
// Signals: a list of slots called in connection order when the signal is emitted.
#include <tessvane/core/StandardLibraryMode.h>

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace Tessvane {

/// Handle of one connection; keeping it is optional, it is only needed to disconnect that slot.
struct SignalConnection {
  std::size_t id = 0;  ///< 0: no connection
};

/// Signal with arguments Args. Queued = false: emitSignal runs every slot at once, on the
/// emitting thread, before it returns. The queued form is not part of this host.
template <bool Queued, typename... Args>
class SignalImpl {
  static_assert(!Queued, "only direct (synchronous) signals exist in this host");

 public:
  using Slot = std::function<void(Args...)>;

  SignalImpl() = default;
  // A copied object must not call the slots of its source (they capture the source).
  SignalImpl(const SignalImpl&) : SignalImpl() {}
  SignalImpl& operator=(const SignalImpl&) { return *this; }

  SignalConnection connect(Slot slot) {
    if (!slot) return {};
    m_slots.push_back({++m_lastId, std::move(slot)});
    return {m_lastId};
  }

  void disconnect(SignalConnection connection) {
    for (auto it = m_slots.begin(); it != m_slots.end(); ++it) {
      if (it->first == connection.id) {
        m_slots.erase(it);
        return;
      }
    }
  }

  void disconnectAll() { m_slots.clear(); }

  /// Calls the slots connected when the emission starts; a slot may connect or disconnect meanwhile.
  void emitSignal(Args... args) {
    const auto slots = m_slots;
    for (const auto& entry : slots) entry.second(args...);
  }

  std::size_t slotCount() const { return m_slots.size(); }

 private:
  std::vector<std::pair<std::size_t, Slot>> m_slots;
  std::size_t m_lastId = 0;
};

}  // namespace Tessvane
