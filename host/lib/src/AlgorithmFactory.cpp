/*
 * Descriptor lookup, instantiation and listing for a factory. algorithmDescriptor scans
 * m_descriptors in order and stops at the first id match, so a descriptor placed in front by
 * addAlgorithmFactoryToFront hides a later one with the same id. Instantiation refuses a
 * descriptor whose I/O flag does not match the kind asked for, or one with no creator. Every
 * listing goes through select, which keeps registration order.
 */
#include <tessvane/lib/AlgorithmFactory.h>

namespace Tessvane {

AlgorithmFactory::AlgorithmFactory(std::string name) : m_name(std::move(name)) {}

AlgorithmFactory::~AlgorithmFactory() = default;

const AlgorithmFactory::Descriptor* AlgorithmFactory::algorithmDescriptor(const std::string& id) const {
  for (const Descriptor& d : m_descriptors)
    if (d.id == id) return &d;
  return nullptr;
}

std::unique_ptr<Algorithm> AlgorithmFactory::instantiateAlgorithm(const std::string& id, const DataList& data) const {
  const Descriptor* d = algorithmDescriptor(id);
  if (d == nullptr || d->ioAlgorithm || !d->creator) return nullptr;
  return d->creator(data);
}

std::unique_ptr<IoAlgorithm> AlgorithmFactory::instantiateIoAlgorithm(const std::string& id,
                                                                       const DataList& data) const {
  const Descriptor* d = algorithmDescriptor(id);
  if (d == nullptr || !d->ioAlgorithm || !d->creator) return nullptr;
  std::unique_ptr<Algorithm> algorithm = d->creator(data);
  // A created algorithm that is not an IoAlgorithm is deleted here when its unique_ptr leaves
  // scope, and null is returned.
  if (dynamic_cast<IoAlgorithm*>(algorithm.get()) == nullptr) return nullptr;
  return std::unique_ptr<IoAlgorithm>(static_cast<IoAlgorithm*>(algorithm.release()));
}

namespace {

std::vector<AlgorithmFactory::Descriptor> select(const std::vector<AlgorithmFactory::Descriptor>& all, bool io,
                                                 const DataList* data) {
  std::vector<AlgorithmFactory::Descriptor> result;
  for (const auto& d : all) {
    if (d.ioAlgorithm != io) continue;
    // With data given, a descriptor without a compatibility test is left out; with null data, as
    // in the plain listings, every descriptor of the right kind is kept.
    if (data != nullptr && !(d.compatible && d.compatible(*data))) continue;
    result.push_back(d);
  }
  return result;
}

}  // namespace

std::vector<AlgorithmFactory::Descriptor> AlgorithmFactory::compatibleDescriptors(const DataList& data) const {
  return select(m_descriptors, false, &data);
}

std::vector<AlgorithmFactory::Descriptor> AlgorithmFactory::compatibleIoDescriptors(const DataList& data) const {
  return select(m_descriptors, true, &data);
}

std::vector<AlgorithmFactory::Descriptor> AlgorithmFactory::compatibleIoDescriptors(const Filesystem::Path&) const {
  return {};
}

std::vector<AlgorithmFactory::Descriptor> AlgorithmFactory::algorithmDescriptors() const {
  return select(m_descriptors, false, nullptr);
}

std::vector<AlgorithmFactory::Descriptor> AlgorithmFactory::ioAlgorithmDescriptors() const {
  return select(m_descriptors, true, nullptr);
}

void AlgorithmFactory::addAlgorithmFactoryToFront(const AlgorithmFactory& other) {
  // Inserting a vector's own range into itself would read elements while they move, so adding a
  // factory to itself does nothing.
  if (&other == this) return;
  m_descriptors.insert(m_descriptors.begin(), other.m_descriptors.begin(), other.m_descriptors.end());
  // For a class registered in both factories, the id from other replaces this factory's, matching
  // the front position of its descriptors.
  for (const auto& entry : other.m_typeToId) m_typeToId[entry.first] = entry.second;
}

}  // namespace Tessvane
