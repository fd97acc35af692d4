// The GL work of an evaluation, on the process's context: program (built once per text), one
// float 3D texture of intensities per operand image, one draw and read-back per slice, the store.
#include "Evaluation.h"

#include "Context.h"
#include "Store.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/glcorearb.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace Tessvane {
namespace GL {
namespace internal {

namespace {

// A full-screen triangle; texCoord reaches every fragment at its voxel's centre, and z at the
// centre of the slice being drawn.
const char kVertexProgram[] =
    "#version 330\n"
    "uniform float tessvaneSliceCoordinate;\n"
    "out vec3 texCoord;\n"
    "void main() {\n"
    "  vec2 corner = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);\n"
    "  texCoord = vec3(0.5 * corner + 0.5, tessvaneSliceCoordinate);\n"
    "  gl_Position = vec4(corner, 0.0, 1.0);\n"
    "}\n";

// Built programs are kept per fragment text, a bounded number of them.
constexpr std::size_t kKeptPrograms = 64;

/// What stays on the context between evaluations; used only while the context is current.
struct Kept {
  GLuint vertexShader = 0;
  std::map<std::string, GLuint> programs;
};

Kept& kept() {
  static Kept* k = new Kept;
  return *k;
}

/// The info log of a shader or a program, through the query functions of its kind.
std::string infoLog(GLuint object, void (*getParameter)(GLuint, GLenum, GLint*),
                    void (*getLog)(GLuint, GLsizei, GLsizei*, GLchar*)) {
  GLint length = 0;
  getParameter(object, GL_INFO_LOG_LENGTH, &length);
  std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
  getLog(object, length, nullptr, log.data());
  log.resize(log.find('\0') == std::string::npos ? log.size() : log.find('\0'));
  return log;
}

/// A compiled shader, or 0 with its log in `log`.
GLuint compile(GLenum stage, const std::string& text, std::string& log) {
  const GLuint shader = glCreateShader(stage);
  const char* source = text.c_str();
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok == GL_TRUE) return shader;
  log = infoLog(shader, glGetShaderiv, glGetShaderInfoLog);
  glDeleteShader(shader);
  return 0;
}

/// The linked program of `fragmentText`, built on first use; 0 with `declined` filled when it
/// does not build.
GLuint programFor(const std::string& fragmentText, Declined& declined) {
  Kept& k = kept();
  const auto found = k.programs.find(fragmentText);
  if (found != k.programs.end()) return found->second;
  if (k.vertexShader == 0) {
    k.vertexShader = compile(GL_VERTEX_SHADER, kVertexProgram, declined.programLog);
    if (k.vertexShader == 0) {
      declined.reason = "the host's vertex program did not compile";
      return 0;
    }
  }
  const GLuint fragment = compile(GL_FRAGMENT_SHADER, fragmentText, declined.programLog);
  if (fragment == 0) {
    declined.reason = "the fragment program did not compile";
    return 0;
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, k.vertexShader);
  glAttachShader(program, fragment);
  glLinkProgram(program);
  glDetachShader(program, k.vertexShader);
  glDetachShader(program, fragment);
  glDeleteShader(fragment);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    declined.programLog = infoLog(program, glGetProgramiv, glGetProgramInfoLog);
    declined.reason = "the program did not link";
    glDeleteProgram(program);
    return 0;
  }
  if (k.programs.size() >= kKeptPrograms) {
    for (const auto& entry : k.programs) glDeleteProgram(entry.second);
    k.programs.clear();
  }
  k.programs.emplace(fragmentText, program);
  return program;
}

/// GL objects of one evaluation, deleted on every way out.
struct Objects {
  std::vector<GLuint> textures;
  GLuint framebuffer = 0;
  GLuint vertexArray = 0;
  ~Objects() {
    if (!textures.empty()) glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
    if (framebuffer != 0) glDeleteFramebuffers(1, &framebuffer);
    if (vertexArray != 0) glDeleteVertexArrays(1, &vertexArray);
  }
  GLuint newTexture() {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    textures.push_back(texture);
    return texture;
  }
};

struct Extent {
  int width, height, slices;
};

/// Texture formats of 1 to 4 float channels.
const GLenum kInternalFormats[] = {GL_R32F, GL_RG32F, GL_RGB32F, GL_RGBA32F};
const GLenum kFormats[] = {GL_RED, GL_RG, GL_RGB, GL_RGBA};

/// Uploads `values` as intensities into a 3D texture on the unit now active: the image's own
/// channels, the others (alpha included) sampled as 0. False for another extent or a channel
/// count the texture cannot hold.
bool uploadIntensities(const MemImage& values, const Extent& extent, GLuint texture, std::string& why) {
  const ImageDescriptor& d = values.descriptor();
  if (d.width != extent.width || d.height != extent.height || d.slices != extent.slices) {
    why = "an operand image's extent differs from the target's";
    return false;
  }
  if (d.channels < 1 || d.channels > 4) {
    why = "an operand image has " + std::to_string(d.channels) + " channels; a texture holds 1 to 4";
    return false;
  }
  const int channels = d.channels;
  glBindTexture(GL_TEXTURE_3D, texture);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
    glTexParameteri(GL_TEXTURE_3D, wrap, GL_CLAMP_TO_EDGE);
  const GLenum swizzles[] = {GL_TEXTURE_SWIZZLE_R, GL_TEXTURE_SWIZZLE_G, GL_TEXTURE_SWIZZLE_B, GL_TEXTURE_SWIZZLE_A};
  const GLint own[] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};
  for (int c = 0; c < 4; ++c) glTexParameteri(GL_TEXTURE_3D, swizzles[c], c < channels ? own[c] : GL_ZERO);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage3D(GL_TEXTURE_3D, 0, static_cast<GLint>(kInternalFormats[channels - 1]), extent.width, extent.height,
               extent.slices, 0, kFormats[channels - 1], GL_FLOAT, nullptr);
  const std::size_t perSlice = static_cast<std::size_t>(extent.width) * static_cast<std::size_t>(extent.height) *
                               static_cast<std::size_t>(channels);
  std::vector<float> slice(perSlice);
  bool fits = true;
  const bool known = withHeldElementType(values, [&](auto zero) {
    using T = decltype(zero);
    // A descriptor changed after the buffer was made may promise more than the buffer holds.
    const auto& typed = static_cast<const TypedImage<T>&>(values);
    fits = static_cast<std::size_t>(typed.size()) >= perSlice * static_cast<std::size_t>(extent.slices);
    if (!fits) return;
    const T* stored = typed.pointer();
    for (int z = 0; z < extent.slices; ++z) {
      const T* first = stored + static_cast<std::size_t>(z) * perSlice;
      for (std::size_t k = 0; k < perSlice; ++k) slice[k] = static_cast<float>(intensity(first[k], d.shift, d.scale));
      glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, z, extent.width, extent.height, 1, kFormats[channels - 1], GL_FLOAT,
                      slice.data());
    }
  });
  if (!known) why = "an operand image holds no known element type";
  if (!fits) why = "an operand image's buffer is smaller than its descriptor says";
  return known && fits;
}

/// Binds the operand image behind a sampler argument to texture unit `unit`.
bool bindImage(const SharedImage& image, const Extent& extent, GLuint texture, int unit, std::string& why) {
  glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
  bool uploaded = false;
  const auto upload = [&](const MemImage& values) { uploaded = uploadIntensities(values, extent, texture, why); };
  if (image.copyState() != SharedImage::CopyState::NoGpuCopy) {
    if (!image.readGl(upload)) why = "an operand image's GPU copy holds no values";
  } else if (const MemImage* values = image.mem()) {
    upload(*values);
  } else {
    why = "an operand image has neither a GPU copy nor a CPU copy";
  }
  return uploaded;
}

bool run(SharedImage& target, const std::string& fragmentText, const Program& arguments, Declined& declined) {
  const ImageDescriptor& d = target.descriptor();
  const Extent extent{d.width, d.height, d.slices};
  if (d.channels < 1 || d.channels > 4) {
    declined.reason = "the target has " + std::to_string(d.channels) + " channels; a result holds 1 to 4";
    return false;
  }
  GLint maxExtent = 0, maxUnits = 0;
  glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &maxExtent);
  glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &maxUnits);
  if (extent.width < 1 || extent.height < 1 || extent.slices < 1 || extent.width > maxExtent ||
      extent.height > maxExtent || extent.slices > maxExtent) {
    declined.reason = "the target's extent does not fit a 3D texture of this context";
    return false;
  }
  // The result is built apart and handed to the target's GPU copy only once complete.
  std::unique_ptr<MemImage> result = MemImage::create(d);
  if (!result) {
    declined.reason = "the target's pixel type has no element type";
    return false;
  }

  const GLuint program = programFor(fragmentText, declined);
  if (program == 0) return false;
  glUseProgram(program);
  Objects objects;
  int unit = 0;
  for (const Program::Argument& argument : arguments.arguments()) {
    const GLint location = glGetUniformLocation(program, argument.name.c_str());
    if (const float* value = std::get_if<float>(&argument.value)) {
      glUniform1f(location, *value);
    } else if (const int* number = std::get_if<int>(&argument.value)) {
      glUniform1i(location, *number);
    } else {
      if (unit >= maxUnits) {
        declined.reason = "more images than texture units";
        return false;
      }
      const auto* image = static_cast<const SharedImage*>(std::get<const void*>(argument.value));
      if (!bindImage(*image, extent, objects.newTexture(), unit, declined.reason)) return false;
      glUniform1i(location, unit++);
    }
  }

  // One float layer as large as a slice, drawn and read back slice by slice.
  const GLuint layer = objects.newTexture();
  glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
  glBindTexture(GL_TEXTURE_2D, layer);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, extent.width, extent.height, 0, GL_RGBA, GL_FLOAT, nullptr);
  glGenFramebuffers(1, &objects.framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, objects.framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, layer, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    declined.reason = "a float target layer cannot be drawn into";
    return false;
  }
  glGenVertexArrays(1, &objects.vertexArray);
  glBindVertexArray(objects.vertexArray);
  glViewport(0, 0, extent.width, extent.height);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  const GLint sliceLocation = glGetUniformLocation(program, "tessvaneSliceCoordinate");
  const std::size_t voxels = static_cast<std::size_t>(extent.width) * static_cast<std::size_t>(extent.height);
  const std::size_t channels = static_cast<std::size_t>(d.channels);
  std::vector<float> drawn(voxels * 4);
  withHeldElementType(*result, [&](auto zero) {
    using T = decltype(zero);
    T* stored = static_cast<T*>(result->data());
    for (int z = 0; z < extent.slices; ++z) {
      glUniform1f(sliceLocation, static_cast<float>((z + 0.5) / extent.slices));
      glDrawArrays(GL_TRIANGLES, 0, 3);
      glReadPixels(0, 0, extent.width, extent.height, GL_RGBA, GL_FLOAT, drawn.data());
      T* slice = stored + static_cast<std::size_t>(z) * voxels * channels;
      for (std::size_t v = 0; v < voxels; ++v)
        for (std::size_t c = 0; c < channels; ++c)
          slice[v * channels + c] = storedElement<T>(drawn[v * 4 + c], d.shift, d.scale);
    }
  });
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    declined.reason = "OpenGL error " + std::to_string(error) + " while evaluating";
    return false;
  }
  if (!target.writeGl(*result)) {
    declined.reason = "the target's GPU copy does not hold the target's elements";
    return false;
  }
  return true;
}

}  // namespace

bool evaluate(SharedImage& target, const std::string& fragmentProgram, const Program& arguments, Declined& declined) {
  bool evaluated = false;
  const bool ran = Context::instance().run([&] {
    while (glGetError() != GL_NO_ERROR) continue;  // an error left by an earlier use is not this one's
    evaluated = run(target, fragmentProgram, arguments, declined);
  });
  if (!ran) {
    const std::string failure = Context::instance().failure();
    declined.reason = failure.empty() ? "the GL context cannot be made current" : "cannot make a GL context: " + failure;
  }
  return ran && evaluated;
}

}  // namespace internal
}  // namespace GL
}  // namespace Tessvane
