#include <tessvane/core/SharedImageSet.h>

#include <stdexcept>
#include <string>

namespace Tessvane {

void SharedImageSet::add(std::shared_ptr<SharedImage> image) {
  // Every index below size() must give an image.
  if (!image) throw std::invalid_argument("SharedImageSet::add: no image given");
  m_images.push_back(std::move(image));
  if (m_current < 0) m_current = 0;
}

int SharedImageSet::resolve(int index) const {
  if (index == -1) index = m_current;
  if (index < 0 || index >= static_cast<int>(m_images.size())) return -1;
  return index;
}

const Image* SharedImageSet::img(int index) const { return get(index); }

SharedImage* SharedImageSet::get(int index) const {
  const int i = resolve(index);
  return i < 0 ? nullptr : m_images[static_cast<size_t>(i)].get();
}

std::shared_ptr<SharedImage> SharedImageSet::getShared(int index) const {
  const int i = resolve(index);
  return i < 0 ? nullptr : m_images[static_cast<size_t>(i)];
}

void SharedImageSet::setCurrentIndex(int index) {
  if (index < 0 || index >= static_cast<int>(m_images.size()))
    throw std::out_of_range("SharedImageSet::setCurrentIndex: no image " + std::to_string(index));
  m_current = index;
}

std::unique_ptr<SharedImageSet> SharedImageSet::clone(int /*options*/) const {
  auto copy = std::make_unique<SharedImageSet>();
  copy->m_images.reserve(m_images.size());
  // Every image is made current before any is copied: making one current can change another
  // over the same CPU buffer, and a copy of the set must not depend on the images' order.
  for (const auto& image : m_images) image->makeCpuCurrent();
  for (const auto& image : m_images) copy->m_images.push_back(std::shared_ptr<SharedImage>(image->clone()));
  copy->m_selection = m_selection;
  copy->m_current = m_current;
  return copy;
}

}  // namespace Tessvane
