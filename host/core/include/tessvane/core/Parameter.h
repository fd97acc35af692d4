#pragma once
// Typed parameters: a named value with an optional default, a widget type tag and string
// attributes (user-interface hints), kept in Properties under the parameter's name.
#include <tessvane/core/Configurable.h>
#include <tessvane/core/Log.h>
#include <tessvane/core/Properties.h>
#include <tessvane/core/Signal.h>

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Tessvane {

class ParameterBase {
 public:
  explicit ParameterBase(std::string name);
  /// Disconnects every slot of the changed signal. It does not unregister: Parameter does.
  virtual ~ParameterBase();
  ParameterBase(const ParameterBase&) = delete;
  ParameterBase& operator=(const ParameterBase&) = delete;

  /// Reads the value from p (not null): the name first, then the deprecated names in order.
  virtual void configure(const Properties* p) = 0;
  /// Writes value, default, type tag and attributes into p (not null).
  virtual void configuration(Properties* p) const = 0;
  virtual const std::string& name() const;

  void setAttribute(const std::string& key, const std::string& value);
  /// Value of an attribute; empty optional when it was never set.
  std::optional<std::string> attribute(const std::string& key) const;
  const std::map<std::string, std::string>& attributes() const { return m_attributes; }

  /// Earlier keys still accepted when reading, tried in the order added.
  void addDeprecatedName(std::string oldName);
  const std::vector<std::string>& deprecatedNames() const { return m_deprecatedNames; }

  Configurable* owner() const { return m_owner; }

  /// Emitted once for every real change of the value.
  SignalImpl<false> changedSignal;

 protected:
  /// Logs that oldName was used instead of the name, when the log's gates accept it.
  void warnDeprecatedName(const std::string& oldName) const;

 private:
  friend class Configurable;
  Configurable* m_owner = nullptr;
  std::string m_name;
  std::vector<std::string> m_deprecatedNames;
  std::map<std::string, std::string> m_attributes;
};

namespace internal {

// How a value type travels through Properties: enumerations as int, everything else as itself.
template <typename T, bool = std::is_enum_v<T>>
struct ParameterStorage {
  using Stored = T;
  static Stored toStored(const T& value) { return value; }
  static T fromStored(const Stored& stored) { return stored; }
};

template <typename E>
struct ParameterStorage<E, true> {
  using Stored = int;
  static Stored toStored(E value) { return static_cast<int>(value); }
  // Through the underlying type, so that every int is a valid value of an enumeration with a
  // fixed underlying type int (any value read from outside is accepted unchanged).
  static E fromStored(Stored stored) { return static_cast<E>(static_cast<std::underlying_type_t<E>>(stored)); }
};

}  // namespace internal

template <typename T>
class Parameter : public ParameterBase {
  using Storage = internal::ParameterStorage<T>;

 public:
  /// Registers with owner (when not null) once built.
  Parameter(std::string name, T value, std::optional<T> defaultValue, Configurable* owner = nullptr)
      : ParameterBase(std::move(name)), m_value(std::move(value)), m_default(std::move(defaultValue)) {
    if (owner != nullptr) owner->registerParameter(this);
  }

  ~Parameter() override {
    if (owner() != nullptr) owner()->unregisterParameter(this);
  }

  const T& value() const { return m_value; }
  /// Stores v; emits the changed signal when v differs from the previous value.
  void setValue(T v) {
    const bool changed = !(v == m_value);
    m_value = std::move(v);
    if (changed) changedSignal.emitSignal();
  }

  const std::optional<T>& defaultValue() const { return m_default; }
  int paramType() const { return m_paramType; }
  void setParamType(int type) { m_paramType = type; }

  void configure(const Properties* p) override {
    if (p == nullptr) return;
    {
      typename Storage::Stored read{};
      if (p->param(name(), read)) {
        setValue(Storage::fromStored(read));
        return;
      }
    }
    for (const std::string& oldName : deprecatedNames()) {
      typename Storage::Stored read{};
      if (p->param(oldName, read)) {
        setValue(Storage::fromStored(read));
        warnDeprecatedName(oldName);
        return;
      }
    }
  }

  void configuration(Properties* p) const override {
    if (p == nullptr) return;
    if (m_default)
      p->setParam(name(), Storage::toStored(m_value), Storage::toStored(*m_default));
    else
      p->setParam(name(), Storage::toStored(m_value));
    if (m_paramType != PropertiesDetail::None) p->setParamType(name(), m_paramType);
    const std::vector<PropertiesDetail::Attribute> list(attributes().begin(), attributes().end());
    p->setParamAttributes(name(), list);
  }

 private:
  T m_value;
  std::optional<T> m_default;
  int m_paramType = PropertiesDetail::None;
};

// Instances compiled once in the host.
extern template class Parameter<int>;
extern template class Parameter<bool>;
extern template class Parameter<float>;
extern template class Parameter<double>;
extern template class Parameter<std::string>;

}  // namespace Tessvane
