#pragma once
// Configurable: an object whose settings are parameters, read from and written to Properties.
#include <tessvane/core/Signal.h>

#include <vector>

namespace Tessvane {

class ParameterBase;
class Properties;

class Configurable {
 public:
  Configurable() = default;
  // Parameters register their own address; a copy would own none of them.
  Configurable(const Configurable&) = delete;
  Configurable& operator=(const Configurable&) = delete;

  /// Lets every registered parameter read its value from p, in registration order. Null: nothing.
  virtual void configure(const Properties* p);
  /// Lets every registered parameter write itself into p, in registration order. Null: nothing.
  virtual void configuration(Properties* p) const;
  /// Sets every parameter that has a default back to it (change signals fire as for configure).
  virtual void configureDefaults();
  /// Parameters still registered are told that their owner is gone.
  virtual ~Configurable();

  /// Adds p at the end of the visiting order and makes this its owner; a second call does nothing.
  void registerParameter(ParameterBase* p);
  /// Removes p; its owner becomes null.
  void unregisterParameter(ParameterBase* p);
  const std::vector<ParameterBase*>& parameters() const { return m_parameters; }

  /// Emitted by subclasses once they have been configured.
  SignalImpl<false> configuredSignal;

 private:
  std::vector<ParameterBase*> m_parameters;
};

}  // namespace Tessvane
