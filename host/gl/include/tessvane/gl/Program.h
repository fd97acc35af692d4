#pragma once
// A GL program as the expression GL faces see it: something that takes uniform values. It
// records every call in order; the GL assignment applies them to the program it has built.
#include <tessvane/core/StandardLibraryMode.h>

#include <string>
#include <variant>
#include <vector>

namespace Tessvane {
namespace GL {

class Program {
 public:
  /// One recorded call: a float or int uniform, or an image bound to a sampler uniform.
  struct Argument {
    std::string name;
    std::variant<float, int, const void*> value;
  };

  /// Sets a uniform; defined for float and int.
  template <typename T>
  void setArgument(const char* name, const T& value);

  /// Binds the image behind a sampler uniform (the address identifies the image).
  void setTexture(const char* name, const void* image);

  const std::vector<Argument>& arguments() const { return m_arguments; }

 private:
  std::vector<Argument> m_arguments;
};

template <>
void Program::setArgument<float>(const char* name, const float& value);
template <>
void Program::setArgument<int>(const char* name, const int& value);

}  // namespace GL
}  // namespace Tessvane
