#pragma once
// An ordered set of images with a current image and a selection.
#include <tessvane/core/Data.h>
#include <tessvane/core/Image.h>
#include <tessvane/core/Selection.h>

#include <memory>
#include <vector>

namespace Tessvane {

class SharedImageSet : public Data {
 public:
  SharedImageSet() = default;
  SharedImageSet(const SharedImageSet&) = delete;
  SharedImageSet& operator=(const SharedImageSet&) = delete;

  /// Number of images, whatever the selection.
  virtual int size() const { return static_cast<int>(m_images.size()); }
  /// The current selection (a copy).
  virtual Selection selection() const { return m_selection; }
  void setSelection(Selection selection) { m_selection = std::move(selection); }

  /// Appends an image; the first image added becomes the current one. Throws
  /// std::invalid_argument for a null image (every index below size() gives an image).
  void add(std::shared_ptr<SharedImage> image);

  /// Index -1 is the current image. Out of range: null.
  const Image* img(int index = -1) const;
  SharedImage* get(int index = -1) const;
  std::shared_ptr<SharedImage> getShared(int index = -1) const;

  int currentIndex() const { return m_current; }
  /// Throws std::out_of_range outside [0, size()).
  void setCurrentIndex(int index);

  /// Deep copy of every image (pixels and descriptors), the selection and the current
  /// index; not the modality, which the caller carries over if it wants to. Every image is
  /// made current first, so that two images over one CPU buffer are copied alike.
  std::unique_ptr<SharedImageSet> clone(int options = 0) const;

 private:
  int resolve(int index) const;
  std::vector<std::shared_ptr<SharedImage>> m_images;
  Selection m_selection;
  int m_current = -1;
};

}  // namespace Tessvane
