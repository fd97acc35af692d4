#pragma once
// Algorithm factories: named registries of algorithm descriptors, each with a creator and a
// compatibility test over a data list.
#include <tessvane/core/Data.h>
#include <tessvane/core/Properties.h>
#include <tessvane/lib/Algorithm.h>
#include <tessvane/lib/Filesystem.h>
#include <tessvane/lib/Flags.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace Tessvane {

class AlgorithmFactory {
 public:
  struct Descriptor {
    enum AlgorithmAttributes : unsigned {
      NoAttributes = 0,
    };

    std::string id;    ///< full id, prefixed with the factory name and "."
    std::string name;  ///< as registered; ";" separates menu levels
    Flags<AlgorithmAttributes> flags;
    bool ioAlgorithm = false;  ///< listed by the I/O queries instead of the plain ones
    std::function<std::unique_ptr<Algorithm>(const DataList&)> creator;
    std::function<bool(const DataList&)> compatible;
  };

  explicit AlgorithmFactory(std::string name);
  virtual ~AlgorithmFactory();
  AlgorithmFactory(const AlgorithmFactory&) = delete;
  AlgorithmFactory& operator=(const AlgorithmFactory&) = delete;

  /// Creates the algorithm registered under id on data; null for an unknown id or when the creator declines.
  virtual std::unique_ptr<Algorithm> instantiateAlgorithm(const std::string& id, const DataList& data) const;
  /// As instantiateAlgorithm, for I/O algorithms only.
  virtual std::unique_ptr<IoAlgorithm> instantiateIoAlgorithm(const std::string& id, const DataList& data) const;
  /// Plain descriptors whose compatibility test accepts data, in registration order.
  virtual std::vector<Descriptor> compatibleDescriptors(const DataList& data) const;
  /// I/O descriptors whose compatibility test accepts data.
  virtual std::vector<Descriptor> compatibleIoDescriptors(const DataList& data) const;
  /// I/O descriptors that can read path; this host reads no files, so none.
  virtual std::vector<Descriptor> compatibleIoDescriptors(const Filesystem::Path& path) const;
  /// Descriptor registered under id; null when there is none.
  virtual const Descriptor* algorithmDescriptor(const std::string& id) const;
  virtual std::vector<Descriptor> algorithmDescriptors() const;
  virtual std::vector<Descriptor> ioAlgorithmDescriptors() const;
  /// Puts the descriptors of other before this factory's own (they win a lookup by id).
  virtual void addAlgorithmFactoryToFront(const AlgorithmFactory& other);

  /// Registers algorithm class T. Each plugin defines the instance for its own classes.
  template <class T>
  void registerAlgorithm(std::string id, std::string name, Flags<Descriptor::AlgorithmAttributes> flags,
                         std::optional<Properties> preset);

  const std::string& name() const { return m_name; }
  /// Every descriptor, in registration order.
  const std::vector<Descriptor>& descriptors() const { return m_descriptors; }
  /// Registered id per algorithm class.
  const std::unordered_map<std::type_index, std::string>& typeToId() const { return m_typeToId; }

 protected:
  std::string m_name;
  std::vector<Descriptor> m_descriptors;
  std::unordered_map<std::type_index, std::string> m_typeToId;
  std::map<std::string, std::string> m_idAliases;  // not used by this host
};

}  // namespace Tessvane
