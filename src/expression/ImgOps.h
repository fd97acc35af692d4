#pragma once
// Operation objects: stateless, held by value in their node; their type selects the kernel and
// their evalString gives the operation's GLSL text around the operands' texts.
#include <string>

namespace Tessvane {
namespace Sorvantel {
namespace ImgOps {

class BinaryImgOpGl {
 public:
  virtual ~BinaryImgOpGl() = default;
  /// a is the left operand's text, b the right one's.
  virtual std::string evalString(const std::string& a, const std::string& b) const = 0;
};

class UnaryImgOpGl {
 public:
  virtual ~UnaryImgOpGl() = default;
  virtual std::string evalString(const std::string& a) const = 0;
};

class add : public BinaryImgOpGl {
 public:
  std::string evalString(const std::string& a, const std::string& b) const override;
};
class minus : public BinaryImgOpGl {
 public:
  std::string evalString(const std::string& a, const std::string& b) const override;
};
class mult : public BinaryImgOpGl {
 public:
  std::string evalString(const std::string& a, const std::string& b) const override;
};
/// Division by the scalar: no guard.
class divide : public BinaryImgOpGl {
 public:
  std::string evalString(const std::string& a, const std::string& b) const override;
};
/// Division by an image: zero where the divisor is zero. The GLSL guard tests the length of the
/// whole divisor vector, the central processor each channel.
class divideIfNotZero : public BinaryImgOpGl {
 public:
  std::string evalString(const std::string& a, const std::string& b) const override;
};
class pow : public BinaryImgOpGl {
 public:
  std::string evalString(const std::string& a, const std::string& b) const override;
};
class unaryMinus : public UnaryImgOpGl {
 public:
  std::string evalString(const std::string& a) const override;
};
class abs : public UnaryImgOpGl {
 public:
  std::string evalString(const std::string& a) const override;
};

}  // namespace ImgOps
}  // namespace Sorvantel
}  // namespace Tessvane
