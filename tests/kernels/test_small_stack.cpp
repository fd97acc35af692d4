// Every kernel family runs on a thread with a 64 KB stack, as host worker threads often have,
// and the stack it takes is measured: tables and wide buffers belong on the heap.
#include "expression/Instances.h"
#include "expression/PixelTypeDispatch.h"
#include "kernels/KernelTestSupport.h"
#include "kernels/TypedAssignment.h"

#include <gtest/gtest.h>

#include <omp.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Tessvane;
using namespace Tessvane::Sorvantel;
template <typename T>
using Leaf = Array<TypedImage<T>, T, false>;

constexpr std::size_t kThreadStack = 64 * 1024;
// What one kernel call may take below its caller, parallel region included: blocks of doubles
// and the power stages' buffers, never a table. Sanitizer builds pad every frame, so they get
// more room; both are far below the 128 KB of a table of 65536 16-bit entries.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kKernelStackLimit = 32 * 1024;
#else
constexpr std::size_t kKernelStackLimit = 12 * 1024;
#endif
constexpr unsigned char kPaint = 0xA5;

/// A thread on a stack of our own, painted before the call so that the deepest byte the call
/// wrote can be found afterwards.
class SmallStackThread {
 public:
  SmallStackThread() : m_stack(kThreadStack) {}

  /// Runs `call` on the small stack with a team of one (every path runs on this thread) and
  /// returns the bytes of stack it took below the thread function's own frame.
  std::size_t run(const std::function<void()>& call) {
    m_call = &call;
    paint(m_stack.data(), m_stack.size());
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, m_stack.data(), m_stack.size());
    pthread_t thread;
    const int created = pthread_create(&thread, &attr, &SmallStackThread::entry, this);
    pthread_attr_destroy(&attr);
    if (created != 0) {
      ADD_FAILURE() << "cannot start a thread on a 64 KB stack: " << std::strerror(created);
      return 0;
    }
    pthread_join(thread, nullptr);
    return m_top - lowestWritten(m_stack.data(), m_stack.size());
  }

 private:
  static void* entry(void* self) {
    auto* t = static_cast<SmallStackThread*>(self);
    omp_set_num_threads(1);
    t->m_top = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    (*t->m_call)();
    return nullptr;
  }
  // The stack memory is ours; the sanitizer must not look at what the thread left in it.
  __attribute__((no_sanitize_address)) static void paint(unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = kPaint;
  }
  __attribute__((no_sanitize_address)) static std::uintptr_t lowestWritten(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && p[i] == kPaint) ++i;
    return reinterpret_cast<std::uintptr_t>(p + i);
  }

  std::vector<unsigned char> m_stack;
  const std::function<void()>* m_call = nullptr;
  std::uintptr_t m_top = 0;
};

// 9 slices of 256 x 128: long enough for the tables of 8- and 16-bit operands.
constexpr int kSlices = 9, kHeight = 128, kWidth = 256;

std::unique_ptr<MemImage> makeImage(PixelType type, int channels) {
  auto image = MemImage::create(ImageDescriptor(type, kWidth, kHeight, kSlices, channels, 0.5, 3.0));
  withElementType(type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    TypedImage<T>& typed = static_cast<TypedImage<T>&>(*image);
    for (std::int64_t i = 0; i < typed.size(); ++i) typed.pointer()[i] = static_cast<T>(i % 7);
  });
  return image;
}

template <typename T>
Leaf<T> leafOf(MemImage& image) {
  return Leaf<T>(static_cast<TypedImage<T>&>(image), false, Nearest, ClampToEdge, BorderColor::Zero());
}

struct Family {
  std::string name;
  std::function<void(MemImage& target, MemImage& left, MemImage& right)> assign;
};

template <typename T>
std::vector<Family> familiesOf() {
  auto image = [](const char* name, auto op) {
    using Op = decltype(op);
    return Family{name, [](MemImage& t, MemImage& l, MemImage& r) {
                    Leaf<T> dst = leafOf<T>(t);
                    dst = internal::BinaryOpTpl<Op, Leaf<T>, Leaf<T>>(leafOf<T>(l), leafOf<T>(r), Op());
                  }};
  };
  auto scalar = [](const char* name, auto op) {
    using Op = decltype(op);
    return Family{name, [](MemImage& t, MemImage& l, MemImage&) {
                    Leaf<T> dst = leafOf<T>(t);
                    dst = internal::BinaryOpTpl<Op, Leaf<T>, Scalar<float>>(leafOf<T>(l), Scalar<float>(1.5f), Op());
                  }};
  };
  auto unary = [](const char* name, auto op) {
    using Op = decltype(op);
    return Family{name, [](MemImage& t, MemImage& l, MemImage&) {
                    Leaf<T> dst = leafOf<T>(t);
                    dst = internal::UnaryOpTpl<Op, Leaf<T>>(leafOf<T>(l));
                  }};
  };
  return {image("add", ImgOps::add()),
          image("minus", ImgOps::minus()),
          image("mult", ImgOps::mult()),
          image("divideIfNotZero", ImgOps::divideIfNotZero()),
          image("pow", ImgOps::pow()),
          scalar("scalar add", ImgOps::add()),
          scalar("scalar minus", ImgOps::minus()),
          scalar("scalar mult", ImgOps::mult()),
          scalar("scalar divide", ImgOps::divide()),
          scalar("scalar pow", ImgOps::pow()),
          unary("unary minus", ImgOps::unaryMinus()),
          unary("abs", ImgOps::abs()),
          Family{"swizzle", [](MemImage& t, MemImage& l, MemImage&) {
                   Leaf<T> dst = leafOf<T>(t);
                   dst = internal::ChannelSwizzleViewTpl<Leaf<T>>(leafOf<T>(l), {0});
                 }}};
}

/// Runs the calling thread's regions on one thread while a test lives.
class OneThread {
 public:
  OneThread() : m_saved(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~OneThread() { omp_set_num_threads(m_saved); }

 private:
  int m_saved;
};

TEST(SmallStack, EveryFamilyRunsOnA64KbStack) {
  const OneThread warmUpAlone;
  SmallStackThread thread;
  kernel_test::forEachType([&](auto tag) {
    using T = decltype(tag);
    const PixelType type = Utils::pixelTypeId<T>();
    auto left = makeImage(type, 1), right = makeImage(type, 1), target = makeImage(type, 1);
    for (const Family& family : familiesOf<T>()) {
      for (bool inPlace : {false, true}) {
        MemImage& out = inPlace ? *left : *target;
        family.assign(out, *left, *right);  // first calls bind library symbols, on this stack
        const std::size_t used = thread.run([&] { family.assign(out, *left, *right); });
        EXPECT_LE(used, kKernelStackLimit) << family.name << " on " << kernel_test::typeName<T>()
                                           << (inPlace ? " in place" : "") << " took " << used << " bytes of stack";
      }
    }
  });
}

// Voxels wider than a block take the swizzle's per-member buffers.
TEST(SmallStack, WideSwizzleRunsOnA64KbStack) {
  const OneThread warmUpAlone;
  SmallStackThread thread;
  const int channels = 600;
  std::vector<unsigned long> reversed(channels);
  for (int c = 0; c < channels; ++c) reversed[static_cast<std::size_t>(c)] = static_cast<unsigned long>(channels - 1 - c);
  auto image = MemImage::create(ImageDescriptor(Utils::pixelTypeId<double>(), 4, 2, 9, channels, 0.0, 1.0));
  const auto swizzle = [&] {
    Leaf<double> dst = leafOf<double>(*image);
    dst = internal::ChannelSwizzleViewTpl<Leaf<double>>(leafOf<double>(*image), reversed);
  };
  swizzle();
  const std::size_t used = thread.run(swizzle);
  EXPECT_LE(used, kKernelStackLimit) << "took " << used << " bytes of stack";
}

}  // namespace
