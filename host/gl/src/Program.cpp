// Recording GL program: keeps the uniform calls in order for the GL assignment to apply.
#include <tessvane/gl/Program.h>

namespace Tessvane {
namespace GL {

template <>
void Program::setArgument<float>(const char* name, const float& value) {
  m_arguments.push_back({name, value});
}

template <>
void Program::setArgument<int>(const char* name, const int& value) {
  m_arguments.push_back({name, value});
}

void Program::setTexture(const char* name, const void* image) { m_arguments.push_back({name, image}); }

}  // namespace GL
}  // namespace Tessvane
