#pragma once
// Data items the host hands to algorithms, and the lists that carry them.
#include <tessvane/core/StandardLibraryMode.h>

#include <memory>
#include <vector>

namespace Tessvane {

class SharedImageSet;

/// Base of every data item. Carries one integer attribute (the modality) that a
/// clone does not copy: whoever clones decides whether to carry it over.
class Data {
 public:
  virtual ~Data() = default;
  virtual int modality() const { return m_modality; }
  virtual void setModality(int modality) { m_modality = modality; }

 private:
  int m_modality = 0;
};

/// Non-owning list of data items.
class DataList {
 public:
  DataList() = default;
  DataList(std::initializer_list<Data*> items) : m_items(items) {}
  void add(Data* item) { m_items.push_back(item); }
  int size() const { return static_cast<int>(m_items.size()); }
  Data* at(int i) const { return m_items.at(static_cast<size_t>(i)); }
  /// The image sets of the list, in list order; other items are skipped. Modality 0
  /// selects every set, another value only sets of that modality; this host has one kind.
  std::vector<SharedImageSet*> getImages(int kind = 0, int modality = 0) const;

 private:
  std::vector<Data*> m_items;
};

/// List that owns its items; an empty pointer is accepted and kept as an empty entry.
class OwningDataList {
 public:
  void add(std::unique_ptr<Data> item) { m_items.push_back(std::move(item)); }
  int size() const { return static_cast<int>(m_items.size()); }
  Data* at(int i) const { return m_items.at(static_cast<size_t>(i)).get(); }
  std::unique_ptr<Data> take(int i) { return std::move(m_items.at(static_cast<size_t>(i))); }

 private:
  std::vector<std::unique_ptr<Data>> m_items;
};

}  // namespace Tessvane
