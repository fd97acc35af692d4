#include <tessvane/core/MemImage.h>

namespace Tessvane {

template class TypedImage<char>;
template class TypedImage<unsigned char>;
template class TypedImage<short>;
template class TypedImage<unsigned short>;
template class TypedImage<int>;
template class TypedImage<unsigned int>;
template class TypedImage<float>;
template class TypedImage<double>;

std::unique_ptr<MemImage> MemImage::create(const ImageDescriptor& desc) {
  switch (desc.pixelType) {
    case Byte: return std::make_unique<TypedImage<char>>(desc);
    case UnsignedByte: return std::make_unique<TypedImage<unsigned char>>(desc);
    case Short: return std::make_unique<TypedImage<short>>(desc);
    case UnsignedShort: return std::make_unique<TypedImage<unsigned short>>(desc);
    case Int: return std::make_unique<TypedImage<int>>(desc);
    case UnsignedInt: return std::make_unique<TypedImage<unsigned int>>(desc);
    case Float: return std::make_unique<TypedImage<float>>(desc);
    case HalfFloat: return std::make_unique<TypedImage<float>>(desc);  // no half type in memory
    case Double: return std::make_unique<TypedImage<double>>(desc);
    default: return nullptr;
  }
}

}  // namespace Tessvane
