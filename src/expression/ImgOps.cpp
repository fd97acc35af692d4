// GLSL texts of the operations; each result is built in one string reserved up front.
#include "expression/ImgOps.h"

namespace Tessvane {
namespace Sorvantel {
namespace ImgOps {
namespace {

std::string infix(const std::string& a, const char* op, const std::string& b) {
  std::string s;
  s.reserve(a.size() + b.size() + 5);
  s += "(";
  s += a;
  s += op;
  s += b;
  s += ")";
  return s;
}

}  // namespace

std::string add::evalString(const std::string& a, const std::string& b) const { return infix(a, ")+(", b); }
std::string minus::evalString(const std::string& a, const std::string& b) const { return infix(a, ")-(", b); }
std::string mult::evalString(const std::string& a, const std::string& b) const { return infix(a, ")*(", b); }
std::string divide::evalString(const std::string& a, const std::string& b) const { return infix(a, ")/(", b); }

std::string divideIfNotZero::evalString(const std::string& a, const std::string& b) const {
  std::string s;
  s.reserve(a.size() + b.size() + 100);
  s += "(float(length(";
  s += b;
  s += ") != 0.0) * (";
  s += a;
  s += "))/(";
  s += b;
  s += " + float(length(";
  s += b;
  s += ") == 0.0))";
  return s;
}

std::string pow::evalString(const std::string& a, const std::string& b) const {
  std::string s;
  s.reserve(a.size() + b.size() + 20);
  s += "pow((";
  s += a;
  // GLSL's pow takes two operands of one type: a sample is a vec4, so a float exponent is
  // widened; a vec4 exponent passes through unchanged.
  s += "), vec4(";
  s += b;
  s += "))";
  return s;
}

std::string unaryMinus::evalString(const std::string& a) const {
  std::string s;
  s.reserve(a.size() + 3);
  s += "-(";
  s += a;
  s += ")";
  return s;
}

std::string abs::evalString(const std::string& a) const {
  std::string s;
  s.reserve(a.size() + 5);
  s += "abs(";
  s += a;
  s += ")";
  return s;
}

}  // namespace ImgOps
}  // namespace Sorvantel
}  // namespace Tessvane
