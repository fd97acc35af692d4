#pragma once
// The constant operand: one value for every element and channel, never shifted or scaled.
// Copied member by member, so a copy keeps the GL name and uniform role of its source.
#include "expression/ExprInterface.h"
#include "expression/GlFaces.h"

namespace Tessvane {
namespace Sorvantel {

template <typename V>
class Scalar : public ExprBaseTpl<Scalar<V>>, public ExprInterface, public internal::ScalarGl<Scalar<V>> {
 public:
  V value;

  explicit Scalar(V value_) : value(value_) {}

  /// One element, one channel of the value's type, shift 0 and scale 1, whatever the value.
  ImageDescriptor imgDesc() const override;
  int numImgs() const override;
  DeviceStrategy deviceStrategy() const override;
};

template <typename V>
ImageDescriptor Scalar<V>::imgDesc() const {
  ImageDescriptor d;
  d.pixelType = Utils::imageTypeId<V>();
  d.width = d.height = d.slices = 1;
  d.channels = 1;
  d.spacing[0] = d.spacing[1] = d.spacing[2] = 1.0;
  d.extraFlag = false;
  d.shift = 0.0;
  d.scale = 1.0;
  return d;
}

template <typename V>
int Scalar<V>::numImgs() const {
  return 0;
}

template <typename V>
DeviceStrategy Scalar<V>::deviceStrategy() const {
  return Auto;
}

}  // namespace Sorvantel
}  // namespace Tessvane
