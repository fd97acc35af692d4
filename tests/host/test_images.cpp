// Stand-in host data: descriptors, memory images and their buffers, shared images, sets,
// selection, data lists.
#include <tessvane/core/Data.h>
#include <tessvane/core/Image.h>
#include <tessvane/core/ImageDescriptor.h>
#include <tessvane/core/MemImage.h>
#include <tessvane/core/Selection.h>
#include <tessvane/core/SharedImageSet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <tessvane/testing/LogCapture.h>

#include "fixtures/ImageFixtures.h"

namespace Tessvane {
namespace {

using namespace Fixtures;

// --- ImageDescriptor ---------------------------------------------------------------

TEST(ImageDescriptorTest, EqualityLooksAtEveryField) {
  const ImageDescriptor base(Float, 4, 3, 2, 1, 0.5, 2.0);
  // Each entry changes one field of a copy of base. The loop checks that == and != both notice the
  // change, and a missed field fails under its name.
  const std::vector<std::pair<std::string, std::function<void(ImageDescriptor&)>>> changes = {
      {"pixelType", [](ImageDescriptor& d) { d.pixelType = Double; }},
      {"width", [](ImageDescriptor& d) { d.width = 5; }},
      {"height", [](ImageDescriptor& d) { d.height = 4; }},
      {"slices", [](ImageDescriptor& d) { d.slices = 3; }},
      {"channels", [](ImageDescriptor& d) { d.channels = 2; }},
      {"spacing0", [](ImageDescriptor& d) { d.spacing[0] = 2.0; }},
      {"spacing1", [](ImageDescriptor& d) { d.spacing[1] = 2.0; }},
      {"spacing2", [](ImageDescriptor& d) { d.spacing[2] = 2.0; }},
      {"extraFlag", [](ImageDescriptor& d) { d.extraFlag = true; }},
      {"shift", [](ImageDescriptor& d) { d.shift = 0.25; }},
      {"scale", [](ImageDescriptor& d) { d.scale = 3.0; }},
  };
  EXPECT_TRUE(base == ImageDescriptor(base));
  for (const auto& [field, change] : changes) {
    ImageDescriptor other = base;
    change(other);
    EXPECT_FALSE(base == other) << field;
    EXPECT_TRUE(base != other) << field;
  }
}

// --- MemImage::create --------------------------------------------------------------

template <typename T>
bool holds(const MemImage* mem) {
  // Compares the dynamic type, not the pixel type. It is used as a function pointer in the table
  // below.
  return dynamic_cast<const TypedImage<T>*>(mem) != nullptr;
}

TEST(MemImageTest, CreatePicksTheElementTypeOfEveryPixelType) {
  struct Case {
    int pixelType;
    bool (*isExpectedType)(const MemImage*);  // null: no image expected
  };
  // HalfFloat is stored as float elements. TwoBytes, ThreeBytes, FourBytes, PixelTypeUnknown and
  // 1234 give a null image from create instead of an exception.
  const Case cases[] = {
      {Byte, holds<char>},          {UnsignedByte, holds<unsigned char>},
      {Short, holds<short>},        {UnsignedShort, holds<unsigned short>},
      {Int, holds<int>},            {UnsignedInt, holds<unsigned int>},
      {Float, holds<float>},        {Double, holds<double>},
      {HalfFloat, holds<float>},    {TwoBytes, nullptr},
      {ThreeBytes, nullptr},        {FourBytes, nullptr},
      {PixelTypeUnknown, nullptr},  {1234, nullptr},
  };
  for (const Case& c : cases) {
    // The cast lets 1234, which matches no enumerator, reach create.
    const ImageDescriptor desc(static_cast<PixelType>(c.pixelType), 3, 2, 2, 2, 1.0, 4.0);
    std::unique_ptr<MemImage> mem = MemImage::create(desc);
    if (!c.isExpectedType) {
      EXPECT_EQ(mem, nullptr) << c.pixelType;
      continue;
    }
    ASSERT_NE(mem, nullptr) << c.pixelType;
    // For HalfFloat this passes with holds<float>, while the next check still wants the
    // descriptor's pixel type kept as given.
    EXPECT_TRUE(c.isExpectedType(mem.get())) << c.pixelType;
    EXPECT_TRUE(mem->descriptor() == desc) << c.pixelType;  // 5131 stays 5131
    EXPECT_NE(mem->data(), nullptr) << c.pixelType;
  }
}

TEST(MemImageTest, CreatedImageIsZeroFilledAndSizedByElementCount) {
  auto mem = MemImage::create(ImageDescriptor(Short, 3, 2, 4, 2));
  auto* typed = dynamic_cast<TypedImage<short>*>(mem.get());
  ASSERT_NE(typed, nullptr);
  // The size counts channels too: 3 x 2 x 4 x 2 = 48 elements.
  ASSERT_EQ(typed->size(), 3 * 2 * 4 * 2);
  for (long long i = 0; i < typed->size(); ++i) EXPECT_EQ(typed->pointer()[i], 0);
}

// Sizes at the edges of what a size_t holds. Refused by the image itself: std::length_error,
// thrown before anything is allocated; sizes that fit and are only too large for the system
// reach the allocation and come back as std::bad_alloc.
enum class Refusal { TooLargeToAddress, SystemHasNoRoom };

/// Runs `make`, which must refuse with std::length_error and a message that names `size`.
void expectLengthErrorNaming(const std::function<void()>& make, const std::string& size) {
  try {
    // Reaching the next line means nothing was thrown. Any other exception, such as
    // std::bad_alloc, counts as a failure, so the length check must come before any allocation.
    make();
    ADD_FAILURE() << "no error";
  } catch (const std::length_error& error) {
    // The message must contain the size text, for example "18446744073709551614 bytes".
    EXPECT_NE(std::string(error.what()).find(size), std::string::npos) << error.what();
  } catch (const std::exception& other) {
    ADD_FAILURE() << "another error: " << other.what();
  }
}

struct HugeImageCase {
  const char* label;
  ImageDescriptor desc;
  Refusal refusal;
  // Empty for bad_alloc cases, where no message is checked.
  const char* named;  ///< the size that the error names
};

void PrintTo(const HugeImageCase& c, std::ostream* os) { *os << c.label; }

class HugeImage : public ::testing::TestWithParam<HugeImageCase> {};

TEST_P(HugeImage, IsRefusedBeforeAnyAllocation) {
  const HugeImageCase& c = GetParam();
  // Both ways of making an image get the same descriptor and must refuse it alike.
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "SharedImage" : "MemImage::create");
    const auto make = [&] {
      if (shared)
        SharedImage image(c.desc);
      else
        MemImage::create(c.desc);
    };
    // Only the case whose size fits a size_t is expected to reach the allocation.
    if (c.refusal == Refusal::SystemHasNoRoom)
      EXPECT_THROW(make(), std::bad_alloc);
    else
      expectLengthErrorNaming(make, c.named);
  }
}

// The four-byte case traces as follows: 715827883 x 3 = 2147483649 = 2^31 + 1, and (2^31 - 1)(2^31
// + 1) = 2^62 - 1 elements. At 4 bytes each that is 2^64 - 4 = 18446744073709551612 bytes, which
// fits but wraps once rounded up to whole pages. In the first case 2^30 to the fourth power is
// 2^120 elements, so the message names the dimensions instead of a count.
INSTANTIATE_TEST_SUITE_P(
    Sizes, HugeImage,
    ::testing::Values(
        HugeImageCase{"ElementCountWraps", ImageDescriptor(Float, 1 << 30, 1 << 30, 1 << 30, 1 << 30),
                      Refusal::TooLargeToAddress, "1073741824 x 1073741824 x 1073741824 x 1073741824"},
        HugeImageCase{"ElementCountWrapsOnlyWithTheChannels",
                      ImageDescriptor(UnsignedByte, 2147483647, 2147483647, 2147483647, 3),
                      Refusal::TooLargeToAddress, "2147483647 x 2147483647 x 2147483647 x 3"},
        // 2^62 elements: the count fits, the byte count does not.
        HugeImageCase{"ByteCountWraps", ImageDescriptor(Double, 1 << 30, 1 << 30, 4, 1),
                      Refusal::TooLargeToAddress, "4611686018427387904 elements"},
        // 2^63 - 1 elements of two bytes: 2^64 - 2 bytes, which wrap when rounded to whole pages.
        HugeImageCase{"PageRoundingWraps", ImageDescriptor(UnsignedShort, 649657, 92737, 42799, 3577),
                      Refusal::TooLargeToAddress, "18446744073709551614 bytes"},
        HugeImageCase{"PageRoundingWrapsForFourByteElements",
                      ImageDescriptor(Float, 2147483647, 715827883, 3, 1), Refusal::TooLargeToAddress,
                      "18446744073709551612 bytes"},
        // 2^9 x (2^52 - 1) doubles: 2^64 - 2^12 bytes, whole pages, but no room for the huge
        // page that aligns the mapping.
        HugeImageCase{"AlignmentReserveWraps", ImageDescriptor(Double, 4194816, 8191, 67108865, 1),
                      Refusal::TooLargeToAddress, "18446744073709547520 bytes"},
        // 2^63 bytes: rounded and aligned it still fits a size_t; no system maps it.
        HugeImageCase{"FitsButExceedsTheAddressSpace", ImageDescriptor(Double, 1 << 30, 1 << 30, 1, 1),
                      Refusal::SystemHasNoRoom, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// --- ImageBuffer -------------------------------------------------------------------

constexpr std::size_t kHugePage = ImageBuffer::kLargeBytes;

/// Whether the system hands out transparent huge pages at all (then it takes the advice).
bool systemHasHugePages() {
  // The file lists every mode with the active one in brackets. A missing file leaves the string
  // empty, which counts as no huge pages.
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(in, modes);
  return !modes.empty() && modes.find("[never]") == std::string::npos;
}

/// The flags of the mapping that holds `address`, as /proc/self/smaps lists them ("hg": advised
/// for huge pages).
std::string mappingFlags(const void* address) {
  // An integer is needed to compare the address with the hexadecimal ranges of the smaps header
  // lines.
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    // Every header line "begin-end ..." starts a new mapping and decides whether the lines after
    // it belong to the address. A line such as "Anonymous: 0 kB" parses "A" as the hex number 10
    // and then reads 'n', so only the dash check keeps it from counting as a header.
    if (head >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= at && at < end;
      continue;
    }
    // rfind at position 0 tests for the prefix. Dropping the 8 characters of "VmFlags:" leaves a
    // leading space, and the added trailing space lets " hg " match a whole flag at either end.
    if (inside && line.rfind("VmFlags:", 0) == 0) return line.substr(8) + " ";
  }
  return "<no mapping>";
}

bool allZero(const void* data, std::size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  // Each byte is compared with the one after it, so all bytes equal and the first zero means all
  // zero. The zero case is handled first because bytes - 1 would wrap.
  return bytes == 0 || (p[0] == 0 && std::memcmp(p, p + 1, bytes - 1) == 0);
}

struct BufferCase {
  const char* what;
  std::size_t bytes;
};

// Around the size where buffers start to come from the system, and copies of several chunks
// with a tail that is not a whole page.
const BufferCase kBufferCases[] = {
    {"empty", 0},
    {"one byte", 1},
    {"one page and one byte", 4097},
    {"just below a huge page", kHugePage - 1},
    {"one huge page", kHugePage},
    {"two huge pages", 2 * kHugePage},
    {"five huge pages and an odd tail", 5 * kHugePage + 12345},
};

TEST(ImageBufferTest, NewBuffersAreZeroAndAligned) {
  // For each size the byte count must be kept. Non-empty buffers must be 64-byte aligned, and
  // buffers of a huge page or more must also be huge-page aligned and advised where the system
  // offers huge pages.
  for (const BufferCase& c : kBufferCases) {
    ImageBuffer buffer(c.bytes);
    EXPECT_EQ(buffer.bytes(), c.bytes) << c.what;
    // An empty buffer's address is not checked.
    if (c.bytes == 0) continue;
    const auto address = reinterpret_cast<std::uintptr_t>(buffer.data());
    EXPECT_EQ(address % 64, 0u) << c.what;
    if (c.bytes >= kHugePage) {
      EXPECT_EQ(address % kHugePage, 0u) << c.what;
      if (systemHasHugePages()) {
        EXPECT_NE(mappingFlags(buffer.data()).find(" hg "), std::string::npos) << c.what;
      }
    }
    EXPECT_TRUE(allZero(buffer.data(), c.bytes)) << c.what;
  }
}

TEST(ImageBufferTest, CopyHoldsEveryByteAndIsIndependent) {
  for (const BufferCase& c : kBufferCases) {
    ImageBuffer source(c.bytes);
    auto* bytes = static_cast<unsigned char*>(source.data());
    // The pattern changes from byte to byte and shifts again every 4099 bytes, a length that is
    // not a whole page, so bytes copied from a wrong offset show up as different.
    for (std::size_t i = 0; i < c.bytes; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 4099);
    const ImageBuffer copy(source);
    ASSERT_EQ(copy.bytes(), c.bytes) << c.what;
    if (c.bytes == 0) continue;
    EXPECT_NE(copy.data(), source.data()) << c.what;
    EXPECT_EQ(std::memcmp(copy.data(), source.data(), c.bytes), 0) << c.what;
    // XOR with 0xff always changes the byte. The copy must keep the old value, which shows it does
    // not share the source's storage.
    bytes[c.bytes - 1] ^= 0xff;
    EXPECT_NE(static_cast<const unsigned char*>(copy.data())[c.bytes - 1], bytes[c.bytes - 1]) << c.what;

    // The target starts at one byte, so assignment must give it the source's size.
    ImageBuffer assigned(1);
    assigned = copy;
    EXPECT_EQ(std::memcmp(assigned.data(), copy.data(), c.bytes), 0) << c.what;
    ImageBuffer moved(std::move(assigned));
    EXPECT_EQ(std::memcmp(moved.data(), copy.data(), c.bytes), 0) << c.what;
    // The moved-from buffer is read on purpose: it must be left with no data and zero bytes.
    EXPECT_EQ(assigned.data(), nullptr) << c.what;
    EXPECT_EQ(assigned.bytes(), 0u) << c.what;
  }
}

TEST(ImageBufferTest, CopyFromWritesEveryByteInPlaceAndRefusesOtherSizes) {
  for (const BufferCase& c : kBufferCases) {
    ImageBuffer source(c.bytes);
    auto* bytes = static_cast<unsigned char*>(source.data());
    for (std::size_t i = 0; i < c.bytes; ++i) bytes[i] = static_cast<unsigned char>(i * 5 + i / 4093);
    ImageBuffer target(c.bytes);
    // Kept to show copyFrom writes into the existing storage instead of taking new storage.
    const void* where = target.data();
    EXPECT_TRUE(target.copyFrom(source)) << c.what;
    EXPECT_EQ(target.data(), where) << c.what;
    if (c.bytes > 0) {
      EXPECT_EQ(std::memcmp(target.data(), source.data(), c.bytes), 0) << c.what;
    }

    // One byte longer than the source, so the copy is refused and the target stays all zero. For
    // the empty case that target is one byte.
    ImageBuffer other(c.bytes + 1);
    EXPECT_FALSE(other.copyFrom(source)) << c.what;
    EXPECT_TRUE(allZero(other.data(), c.bytes + 1)) << c.what;
  }
}

// The largest buffer whose mapping (whole pages, and one huge page more to align it) fits a
// size_t, and the byte counts around it.
struct HugeBufferCase {
  const char* label;
  std::size_t (*bytes)(std::size_t page);
  Refusal refusal;
};

void PrintTo(const HugeBufferCase& c, std::ostream* os) { *os << c.label; }

// The free space below SIZE_MAX after one huge page is kept for alignment, rounded down to whole
// pages. One byte more needs another page, and that no longer fits.
std::size_t largestMappable(std::size_t page) { return (SIZE_MAX - kHugePage) / page * page; }

class HugeBuffer : public ::testing::TestWithParam<HugeBufferCase> {};

TEST_P(HugeBuffer, IsRefusedBeforeAnyAllocation) {
  const HugeBufferCase& c = GetParam();
  // The page size is asked of the system at run time, so the byte counts follow the machine's page
  // size.
  const std::size_t bytes = c.bytes(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
  SCOPED_TRACE(std::to_string(bytes) + " bytes");
  const auto make = [bytes] { ImageBuffer buffer(bytes); };
  if (c.refusal == Refusal::SystemHasNoRoom)
    EXPECT_THROW(make(), std::bad_alloc);
  else
    expectLengthErrorNaming(make, std::to_string(bytes) + " bytes");
}

// Only LargestMappable passes the checks and fails at the system, with std::bad_alloc. Every
// larger count, up to SIZE_MAX itself, must be refused with a message naming its bytes.
INSTANTIATE_TEST_SUITE_P(
    Sizes, HugeBuffer,
    ::testing::Values(
        HugeBufferCase{"LargestMappable", [](std::size_t page) { return largestMappable(page); },
                       Refusal::SystemHasNoRoom},
        HugeBufferCase{"OneByteMore", [](std::size_t page) { return largestMappable(page) + 1; },
                       Refusal::TooLargeToAddress},
        HugeBufferCase{"LastWholePage", [](std::size_t page) { return SIZE_MAX / page * page; },
                       Refusal::TooLargeToAddress},
        HugeBufferCase{"LastWholePagePlusOne", [](std::size_t page) { return SIZE_MAX / page * page + 1; },
                       Refusal::TooLargeToAddress},
        HugeBufferCase{"SizeMax", [](std::size_t) { return SIZE_MAX; }, Refusal::TooLargeToAddress}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ImageBufferTest, LargeImagesAreZeroAndCloneEveryElement) {
  // 128 x 128 x 129 x 3 floats: twelve huge pages and a part of one.
  const ImageDescriptor desc(Float, 128, 128, 129, 3, 0.5, 2.0);
  auto image = std::make_shared<SharedImage>(desc);
  TypedImage<float>& mem = typedMem<float>(*image);
  // Makes sure the image really spans more than twelve huge pages, whatever the huge page size is
  // here.
  ASSERT_GT(static_cast<std::size_t>(mem.size()) * sizeof(float), 12 * kHugePage);
  EXPECT_TRUE(allZero(mem.pointer(), static_cast<std::size_t>(mem.size()) * sizeof(float)));
  // Every index is below 2^24 and the values need at most 23 bits, so each float is exact and the
  // check at the end can compare with ==.
  for (long long i = 0; i < mem.size(); ++i) mem.pointer()[i] = static_cast<float>(i) * 0.25f - 7.f;

  std::unique_ptr<SharedImage> copy = image->clone();
  EXPECT_TRUE(copy->descriptor() == desc);
  EXPECT_EQ(pixels<float>(*copy), pixels<float>(*image));
  // Writing the copy's last element must leave the source's last element at its ramp value.
  typedMem<float>(*copy).pointer()[mem.size() - 1] = 1e9f;
  EXPECT_EQ(mem.pointer()[mem.size() - 1], static_cast<float>(mem.size() - 1) * 0.25f - 7.f);
}

// --- SharedImage -------------------------------------------------------------------

TEST(SharedImageTest, ConstructorRejectsPixelTypesWithoutElementTypeAndNegativeDimensions) {
  // Pixel types with no element type and any negative dimension must be refused with
  // std::invalid_argument.
  const ImageDescriptor bad[] = {
      ImageDescriptor(PixelTypeUnknown, 1, 1, 1, 1), ImageDescriptor(TwoBytes, 1, 1, 1, 1),
      ImageDescriptor(ThreeBytes, 1, 1, 1, 1),       ImageDescriptor(FourBytes, 1, 1, 1, 1),
      ImageDescriptor(static_cast<PixelType>(-7), 1, 1, 1, 1),
      ImageDescriptor(Float, -1, 1, 1, 1),           ImageDescriptor(Float, 1, -1, 1, 1),
      ImageDescriptor(Float, 1, 1, -1, 1),           ImageDescriptor(Float, 1, 1, 1, -1),
  };
  for (const ImageDescriptor& desc : bad)
    EXPECT_THROW(SharedImage image(desc), std::invalid_argument)
        << desc.pixelType << " " << desc.width << "x" << desc.height << "x" << desc.slices << "x" << desc.channels;
  // Braces make this a declaration with a null pointer argument. With parentheses it would parse
  // as a function declaration.
  EXPECT_THROW(SharedImage image{std::shared_ptr<MemImage>()}, std::invalid_argument);
  // Zero in every dimension is accepted.
  EXPECT_NO_THROW(SharedImage image(ImageDescriptor(Float, 0, 0, 0, 0)));
}

TEST(SharedImageTest, HalfFloatImageKeepsItsPixelTypeAndHoldsFloats) {
  // This fixture overload takes the pixel type explicitly, so a HalfFloat image can be filled with
  // float values.
  auto image = makeImage<float>(HalfFloat, 2, 1, 1, 1, {1.5f, -2.f});
  EXPECT_EQ(image->descriptor().pixelType, HalfFloat);
  ASSERT_NE(image->sharedMem(), nullptr);
  EXPECT_EQ(image->sharedMem()->descriptor().pixelType, HalfFloat);
  EXPECT_EQ(pixels<float>(*image), (std::vector<float>{1.5f, -2.f}));
}

TEST(SharedImageTest, WrappingAMemoryImageTakesItsDescriptor) {
  auto mem = std::make_shared<TypedImage<int>>(ImageDescriptor(Int, 2, 2, 1, 3, 1.0, 2.0));
  SharedImage image(mem);
  EXPECT_TRUE(image.descriptor() == mem->descriptor());
  // Wrapping shares the given memory image instead of copying it.
  EXPECT_EQ(image.sharedMem(), mem);
  EXPECT_EQ(image.mem(), mem.get());
}

TEST(SharedImageTest, AccessorsCountTheirCallsAndGpuCopyIsAbsentUntilAttached) {
  auto image = makeImage<unsigned char>(1, 1, 1, 1, {7});
  // hasGl is called here and again below, so hasGlCount reaches 2.
  EXPECT_EQ(image->hasGl(), nullptr);
  image->syncMem();
  image->setDirtyMem();
  image->setDirtyMem();
  auto gl = std::make_shared<GlImage>();
  image->attachGl(gl);
  EXPECT_EQ(image->hasGl(), gl);
  EXPECT_EQ(image->syncCount(), 1);
  EXPECT_EQ(image->dirtyCount(), 2);
  EXPECT_EQ(image->hasGlCount(), 2);
  EXPECT_EQ(pixels<unsigned char>(*image), std::vector<unsigned char>{7});  // sync leaves pixels alone

  image->dropMem();
  // The counter counts only sharedMem calls; the mem() call and the dropMem call before it leave
  // it at 1.
  EXPECT_EQ(image->sharedMem(), nullptr);
  EXPECT_EQ(image->mem(), nullptr);
  EXPECT_EQ(image->sharedMemCount(), 1);
}

TEST(SharedImageTest, ConcurrentSharedMemGivesOnePointerAndLeavesTheUseCount) {
  auto image = makeImage<double>(4, 4, 4, 1, ramp<double>(64));
  const MemImage* expected = image->mem();
  // The temporary returned by this call holds one reference while the count is read, and the check
  // at the end is measured the same way.
  const long before = image->sharedMem().use_count();
  constexpr int kThreads = 8, kCalls = 2000;
  // Each thread has its own slot, so no two threads write the same int.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::shared_ptr<MemImage> mem = image->sharedMem();
        if (mem.get() != expected) ++mismatches[static_cast<size_t>(t)];
      }
    });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << t;
  // Every copy the threads took has been released by now, so the count is back where it started.
  EXPECT_EQ(image->sharedMem().use_count(), before);
  // The two calls on the main thread plus 8 x 2000 calls from the threads.
  EXPECT_EQ(image->sharedMemCount(), 2 + kThreads * kCalls);
}

TEST(SharedImageTest, CloneIsDeepAndHasNoGpuCopy) {
  auto source = makeImage<short>(2, 1, 1, 2, {1, 2, 3, 4}, 0.5, 2.0);
  source->attachGl(std::make_shared<GlImage>());
  std::unique_ptr<SharedImage> copy = source->clone();
  EXPECT_TRUE(copy->descriptor() == source->descriptor());
  EXPECT_EQ(pixels<short>(*copy), pixels<short>(*source));
  EXPECT_NE(copy->mem(), source->mem());
  // The source had a GPU copy, but the clone starts without one.
  EXPECT_EQ(copy->hasGl(), nullptr);
  typedMem<short>(*copy).pointer()[0] = 99;
  EXPECT_EQ(pixels<short>(*source), (std::vector<short>{1, 2, 3, 4}));

  source->dropMem();
  // Cloning an image that has no CPU copy gives a clone with none either.
  EXPECT_EQ(source->clone()->sharedMem(), nullptr);
}

// --- SharedImage: the GPU copy ----------------------------------------------------

/// Element buffer of the image's type and size holding `values`, as the GL side hands it in.
std::unique_ptr<MemImage> valuesLike(const SharedImage& image, const std::vector<short>& values) {
  // Made zero-filled from the image's descriptor and written as shorts, so callers pass a short
  // image and at most its element count of values.
  std::unique_ptr<MemImage> out = MemImage::create(image.descriptor());
  std::copy(values.begin(), values.end(), static_cast<short*>(out->data()));
  return out;
}

/// The GPU copy's values, through the GL side's access.
std::vector<short> gpuValues(const SharedImage& image) {
  std::vector<short> out;
  // When readGl returns false without calling back, the result stays empty.
  image.readGl([&](const MemImage& values) {
    const auto* first = static_cast<const short*>(values.data());
    out.assign(first, first + values.descriptor().elementCount());
  });
  return out;
}

TEST(SharedImageGpuCopy, AttachingFillsItWithTheCurrentContents) {
  auto image = makeImage<short>(2, 1, 1, 2, {1, 2, 3, 4}, 0.5, 2.0);
  EXPECT_EQ(image->copyState(), SharedImage::CopyState::NoGpuCopy);
  // Without a GPU copy, reading never calls back and writing is refused, leaving the CPU values as
  // they were.
  EXPECT_FALSE(image->readGl([](const MemImage&) { ADD_FAILURE() << "read without a GPU copy"; }));
  EXPECT_FALSE(image->writeGl(*valuesLike(*image, {9, 9, 9, 9})));
  EXPECT_EQ(pixels<short>(*image), (std::vector<short>{1, 2, 3, 4}));

  // Attaching fills the GPU copy from the current CPU values, so the two copies start out Same.
  image->attachGl(std::make_shared<GlImage>());
  EXPECT_EQ(image->copyState(), SharedImage::CopyState::Same);
  EXPECT_EQ(gpuValues(*image), (std::vector<short>{1, 2, 3, 4}));
  image->readGl([](const MemImage& values) {
    EXPECT_TRUE(values.descriptor() == ImageDescriptor(Short, 2, 1, 1, 2, 0.5, 2.0));
  });
  // The hasGl queries counted elsewhere are not made by readGl.
  EXPECT_EQ(image->hasGlCount(), 0) << "the GL side's access is not the plugin's query";

  // Attached to an image without a CPU copy, it holds nothing to read.
  auto empty = makeImage<short>(2, 1, 1, 2, {1, 2, 3, 4});
  // The CPU copy is dropped before attaching, so the GPU copy has nothing to hold, and both
  // reading and writing are refused.
  empty->dropMem();
  empty->attachGl(std::make_shared<GlImage>());
  EXPECT_FALSE(empty->readGl([](const MemImage&) { ADD_FAILURE() << "read of an empty GPU copy"; }));
  EXPECT_FALSE(empty->writeGl(*valuesLike(*image, {9, 9, 9, 9})));
}

TEST(SharedImageGpuCopy, ANewerGpuCopyIsCopiedBackOnceByEveryCallThatGivesTheCpuCopyCurrent) {
  struct Call {
    const char* name;
    /// The CPU values the call gives; `cpu` is the CPU copy's buffer, taken before.
    std::function<std::vector<short>(SharedImage&, const short* cpu)> cpuValues;
  };
  // Reads the first four shorts, every element of the 2 x 1 x 1 x 2 images used below.
  const auto values = [](const MemImage& mem) {
    const auto* first = static_cast<const short*>(mem.data());
    return std::vector<short>(first, first + 4);
  };
  const Call calls[] = {
      {"sharedMem", [&](SharedImage& i, const short*) { return values(*i.sharedMem()); }},
      {"syncMem",
       [&](SharedImage& i, const short* cpu) {
         i.syncMem();
         return std::vector<short>(cpu, cpu + 4);
       }},
      {"clone", [&](SharedImage& i, const short*) { return values(*i.clone()->mem()); }},
  };
  for (const Call& call : calls) {
    auto image = makeImage<short>(2, 1, 1, 2, {1, 2, 3, 4});
    image->attachGl(std::make_shared<GlImage>());
    // The CPU buffer's address is taken before the GPU write, to show later that the copy back
    // lands in the same buffer.
    const short* cpu = typedMem<short>(*image).pointer();
    ASSERT_TRUE(image->writeGl(*valuesLike(*image, {5, 6, 7, 8}))) << call.name;
    EXPECT_EQ(image->copyState(), SharedImage::CopyState::GpuNewer) << call.name;
    // writeGl only marks the GPU copy as newer; the CPU values are untouched until a call makes
    // them current.
    EXPECT_EQ(std::vector<short>(cpu, cpu + 4), (std::vector<short>{1, 2, 3, 4})) << call.name << ": written early";
    EXPECT_EQ(call.cpuValues(*image, cpu), (std::vector<short>{5, 6, 7, 8})) << call.name;
    EXPECT_EQ(image->copyState(), SharedImage::CopyState::Same) << call.name;
    EXPECT_EQ(typedMem<short>(*image).pointer(), cpu) << call.name << ": the CPU copy moved";
    EXPECT_EQ(call.cpuValues(*image, cpu), (std::vector<short>{5, 6, 7, 8})) << call.name << ", again";
    // The second call found the copies Same, so only one copy back happened.
    EXPECT_EQ(image->copyBackCount(), 1) << call.name;
  }
}

TEST(SharedImageGpuCopy, MemGivesTheCpuCopyAsItStandsAndCopiesNothingBack) {
  // Its address tells which images share a buffer; asking must not cost a download.
  auto image = makeImage<short>(2, 1, 1, 2, {1, 2, 3, 4});
  image->attachGl(std::make_shared<GlImage>());
  const MemImage* cpu = image->mem();
  ASSERT_TRUE(image->writeGl(*valuesLike(*image, {5, 6, 7, 8})));
  // mem() returns the same CPU copy with its old values, leaves the GPU copy newer and copies
  // nothing back.
  EXPECT_EQ(image->mem(), cpu);
  const auto* first = static_cast<const short*>(image->mem()->data());
  EXPECT_EQ(std::vector<short>(first, first + 4), (std::vector<short>{1, 2, 3, 4}));
  EXPECT_EQ(image->copyState(), SharedImage::CopyState::GpuNewer);
  EXPECT_EQ(image->copyBackCount(), 0);
}

TEST(SharedImageGpuCopy, AChangedCpuCopyRefreshesTheGpuCopyBeforeItIsRead) {
  auto image = makeImage<short>(2, 1, 1, 2, {1, 2, 3, 4});
  image->attachGl(std::make_shared<GlImage>());
  short* cpu = typedMem<short>(*image).pointer();
  // Writing through the pointer alone is not seen. setDirtyMem marks the CPU copy newer, and
  // reading the GPU copy then refreshes it first.
  cpu[0] = 40;
  image->setDirtyMem();
  EXPECT_EQ(image->copyState(), SharedImage::CopyState::CpuNewer);
  EXPECT_EQ(gpuValues(*image), (std::vector<short>{40, 2, 3, 4}));
  EXPECT_EQ(image->copyState(), SharedImage::CopyState::Same);

  // A GPU copy of other values is refused and leaves both copies as they were.
  auto floats = makeImage<float>(2, 1, 1, 2, {0.f, 0.f, 0.f, 0.f});
  // A float image with the same dimensions and a longer short image are both refused, so writeGl
  // wants the same pixel type and size.
  EXPECT_FALSE(image->writeGl(*floats->mem()));
  auto longer = makeImage<short>(3, 1, 1, 2, {0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(image->writeGl(*longer->mem()));
  EXPECT_EQ(image->copyState(), SharedImage::CopyState::Same);
  EXPECT_EQ(gpuValues(*image), (std::vector<short>{40, 2, 3, 4}));
}

TEST(SharedImageGpuCopy, DetachingKeepsTheNewerValuesInTheCpuCopy) {
  auto image = makeImage<short>(2, 1, 1, 2, {1, 2, 3, 4});
  image->attachGl(std::make_shared<GlImage>());
  ASSERT_TRUE(image->writeGl(*valuesLike(*image, {5, 6, 7, 8})));
  // Detaching copies the newer GPU values back first, so the CPU copy holds {5, 6, 7, 8}.
  image->attachGl(nullptr);
  EXPECT_EQ(image->copyState(), SharedImage::CopyState::NoGpuCopy);
  EXPECT_EQ(image->hasGl(), nullptr);
  EXPECT_EQ(pixels<short>(*image), (std::vector<short>{5, 6, 7, 8}));
}

TEST(SharedImageGpuCopy, AnImageOverTheSameCpuCopySeesAGpuResultOnceTheFirstIsMadeCurrent) {
  auto first = makeImage<short>(2, 1, 1, 2, {1, 2, 3, 4});
  first->attachGl(std::make_shared<GlImage>());
  // The second image shares the first one's CPU buffer and has no GPU copy. It sees the GPU result
  // only after the first image's syncMem copies it into the buffer.
  SharedImage second(first->sharedMem());
  ASSERT_TRUE(first->writeGl(*valuesLike(*first, {5, 6, 7, 8})));
  EXPECT_EQ(pixels<short>(second), (std::vector<short>{1, 2, 3, 4}));
  first->syncMem();
  EXPECT_EQ(pixels<short>(second), (std::vector<short>{5, 6, 7, 8}));
}

/// A change of the buffer through one image, `changer`, over which `other` has a GPU copy.
struct BufferChange {
  const char* name;
  // When false, the changer has no GPU copy at all.
  bool changerHasGpuCopy;
  std::function<void(SharedImage& changer)> change;
  std::vector<short> buffer;  ///< what the buffer holds after it
};

/// The changer starts as {1, 2}, with a GPU copy of {5, 6} newer than its CPU copy where it has
/// one. A write through an image without a GPU copy changes the buffer as much as any other.
std::vector<BufferChange> bufferChanges() {
  // sharedMem first makes the changer current, copying its newer {5, 6} back where there is one,
  // so writing element 0 gives {40, 6}. Without a GPU copy the same write gives {40, 2}.
  const auto write = [](SharedImage& image) {
    const std::shared_ptr<MemImage> mem = image.sharedMem();
    static_cast<short*>(mem->data())[0] = 40;
    image.setDirtyMem();
  };
  return {
      {"HostWriteMarkedChanged", true, write, {40, 6}},
      {"HostWriteThroughAnImageWithoutAGpuCopy", false, write, {40, 2}},
      {"SyncMem", true, [](SharedImage& image) { image.syncMem(); }, {5, 6}},
      {"SharedMem", true, [](SharedImage& image) { image.sharedMem(); }, {5, 6}},
      {"Clone", true, [](SharedImage& image) { image.clone(); }, {5, 6}},
      {"CloneOfItsSet", true,
       [](SharedImage& image) {
         SharedImageSet set;
         // The empty deleter keeps the set's pointer from deleting an image that the fixture owns.
         set.add(std::shared_ptr<SharedImage>(&image, [](SharedImage*) {}));
         // The clone is discarded; what matters is that cloning the set makes the changer current.
         set.clone();
       },
       {5, 6}},
  };
}

/// `changer` and `other` over one buffer of {1, 2}, `other` with a GPU copy; the changer with a
/// GPU copy of {5, 6} newer than the buffer where the change asks for one.
struct OverOneBuffer {
  explicit OverOneBuffer(const BufferChange& c)
      : changer(makeImage<short>(2, 1, 1, 1, {1, 2})), other(std::make_shared<SharedImage>(changer->sharedMem())) {
    other->attachGl(std::make_shared<GlImage>());
    // For the change through an image without a GPU copy, the changer stays a plain host image.
    if (!c.changerHasGpuCopy) return;
    changer->attachGl(std::make_shared<GlImage>());
    EXPECT_TRUE(changer->writeGl(*valuesLike(*changer, {5, 6}))) << c.name;
  }
  std::shared_ptr<SharedImage> changer;
  std::shared_ptr<SharedImage> other;
};

TEST(SharedImageGpuCopy, AChangeOfTheBufferThroughAnotherImageMakesAGpuCopyStaleUntilItIsRefreshed) {
  // `other` has a GPU copy that agrees with the buffer; the GL side must not read it as it was
  // once the buffer changed through `changer`, whose own GPU copy is newer.
  for (const BufferChange& c : bufferChanges()) {
    OverOneBuffer images(c);
    SharedImage* other = images.other.get();
    EXPECT_EQ(other->copyState(), SharedImage::CopyState::Same) << c.name;
    c.change(*images.changer);
    // A change through another image makes other's GPU copy stale even though other itself was not
    // touched.
    EXPECT_EQ(other->copyState(), SharedImage::CopyState::CpuNewer) << c.name;
    EXPECT_EQ(gpuValues(*other), c.buffer) << c.name;
    EXPECT_EQ(other->copyState(), SharedImage::CopyState::Same) << c.name;
    EXPECT_EQ(pixels<short>(*other), c.buffer) << c.name;
    // other had no newer values of its own, so nothing is dropped.
    EXPECT_EQ(other->droppedGpuValuesCount(), 0) << c.name;
  }
}

const char kDroppedWarning[] =
    "newer GPU values of an image were dropped: its CPU buffer was changed through another image before they were "
    "copied back";

TEST(SharedImageGpuCopy, NewerGpuValuesOverABufferThatChangedThroughAnotherImageAreDroppedWithAWarning) {
  // Both images hold newer GPU values; the change through `changer` reaches the buffer first and
  // is kept, since `other`'s values were computed from what the buffer held before it. Their
  // loss is told once, when `other` next uses its copies.
  for (const BufferChange& c : bufferChanges()) {
    Testing::LogCapture log;
    OverOneBuffer images(c);
    SharedImage* other = images.other.get();
    // other's own newer values {7, 8} come before the change through changer, which wins.
    ASSERT_TRUE(other->writeGl(*valuesLike(*other, {7, 8})));
    c.change(*images.changer);
    EXPECT_EQ(other->copyState(), SharedImage::CopyState::CpuNewer) << c.name;
    // The warning must wait until other uses its copies.
    EXPECT_EQ(log.entries().size(), 0u) << c.name << ": told before the image used its copies";
    other->syncMem();
    // other's values are dropped, not copied back, and both of its copies end up holding the
    // changed buffer.
    EXPECT_EQ(other->copyBackCount(), 0) << c.name;
    EXPECT_EQ(pixels<short>(*other), c.buffer) << c.name;
    EXPECT_EQ(gpuValues(*other), c.buffer) << c.name;
    EXPECT_EQ(other->droppedGpuValuesCount(), 1) << c.name;
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].level, Log::Warning) << c.name;
    EXPECT_EQ(entries[0].category, "SharedImage") << c.name;
    EXPECT_EQ(entries[0].text, kDroppedWarning) << c.name;
  }
}

TEST(SharedImageGpuCopy, DroppedGpuValuesAreToldAtTheLatestWhenTheImageGoes) {
  // `other`'s newer values are dropped once `changer` has been made current: an image that never
  // uses its copies again must still tell it, as it goes.
  struct Going {
    const char* name;
    std::function<void(std::shared_ptr<SharedImage>& image)> go;
  };
  // Each way ends other's GPU values without another use of its copies.
  const Going ways[] = {
      {"Destroyed", [](std::shared_ptr<SharedImage>& image) { image.reset(); }},
      {"GpuCopyDropped", [](std::shared_ptr<SharedImage>& image) { image->attachGl(nullptr); }},
      {"GpuCopyReplaced", [](std::shared_ptr<SharedImage>& image) { image->attachGl(std::make_shared<GlImage>()); }},
  };
  for (const Going& way : ways) {
    Testing::LogCapture log;
    auto changer = makeImage<short>(2, 1, 1, 1, {1, 2});
    changer->attachGl(std::make_shared<GlImage>());
    auto other = std::make_shared<SharedImage>(changer->sharedMem());
    other->attachGl(std::make_shared<GlImage>());
    ASSERT_TRUE(changer->writeGl(*valuesLike(*changer, {5, 6})));
    ASSERT_TRUE(other->writeGl(*valuesLike(*other, {7, 8})));
    // changer's newer values land in the buffer, which makes other's newer values impossible to
    // copy back.
    changer->syncMem();
    EXPECT_EQ(log.entries().size(), 0u) << way.name;
    way.go(other);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u) << way.name;
    EXPECT_EQ(entries[0].level, Log::Warning) << way.name;
    EXPECT_EQ(entries[0].category, "SharedImage") << way.name;
    EXPECT_EQ(entries[0].text, kDroppedWarning) << way.name;
    // After reset the image is gone, so its drop count can only be read in the other two ways.
    if (other) {
      EXPECT_EQ(other->droppedGpuValuesCount(), 1) << way.name;
    }
    EXPECT_EQ(pixels<short>(*changer), (std::vector<short>{5, 6})) << way.name;
  }
  // Newer values that nothing dropped go with their image without a word.
  Testing::LogCapture log;
  auto image = makeImage<short>(2, 1, 1, 1, {1, 2});
  image->attachGl(std::make_shared<GlImage>());
  ASSERT_TRUE(image->writeGl(*valuesLike(*image, {5, 6})));
  // Its newer values were never dropped by a change elsewhere, so destroying it logs nothing.
  image.reset();
  EXPECT_EQ(log.entries().size(), 0u);
}

/// Runs `first` on this thread and `second` on another, started as close together as they can be.
void runTogether(const std::function<void()>& first, const std::function<void()>& second) {
  // The counter must start at 0 and be raised by exactly two callers. Each caller spins until both
  // have arrived, then runs its call.
  std::atomic<int> ready{0};
  const auto start = [&ready](const std::function<void()>& call) {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    call();
  };
  // cref hands the thread a reference to second, which stays alive until the join below.
  std::thread other(start, std::cref(second));
  start(first);
  other.join();
}

/// The value every one of `count` elements holds, or "mixed".
std::string heldValue(const void* data, size_t count) {
  const auto* values = static_cast<const short*>(data);
  // Reads values[0], so count must be at least 1.
  return std::all_of(values, values + count, [&](short v) { return v == values[0]; }) ? std::to_string(values[0])
                                                                                      : std::string("mixed");
}

/// Two calls on two images over one buffer, started at once on two threads: what they give must be
/// what they give one after the other, in one of the two orders.
struct TwoThreads {
  const char* name;
  /// One trial over a fresh buffer of `count` elements; what differs from both orders, or "".
  std::function<std::string(size_t count)> trial;
};

std::vector<TwoThreads> twoThreadCases() {
  // Attaches a GPU copy, which starts from the buffer, then writes `value` to every element so the
  // GPU copy is newer. The write's result is not checked.
  const auto newer = [](SharedImage& image, size_t count, short value) {
    image.attachGl(std::make_shared<GlImage>());
    image.writeGl(*valuesLike(image, std::vector<short>(count, value)));
  };
  return {
      {"TwoNewerGpuCopiesMadeCurrent",
       // Exactly one is copied back; the other's values are dropped and told.
       [newer](size_t count) -> std::string {
         Testing::LogCapture log;
         auto first = makeImage<short>(static_cast<int>(count), 1, 1, 1, std::vector<short>(count, 1));
         SharedImage second(first->sharedMem());
         newer(*first, count, 5);
         newer(second, count, 7);
         runTogether([&] { first->syncMem(); }, [&] { second.syncMem(); });
         const std::string buffer = heldValue(first->mem()->data(), count);
         const int copies = first->copyBackCount() + second.copyBackCount();
         const int drops = first->droppedGpuValuesCount() + second.droppedGpuValuesCount();
         // Whichever image copied back sets the value the buffer must hold. Exactly one copy back,
         // one drop and one warning are expected.
         const std::string kept = first->copyBackCount() == 1 ? "5" : "7";
         if (copies != 1 || drops != 1 || log.entries().size() != 1 || buffer != kept)
           return std::to_string(copies) + " copies back, " + std::to_string(drops) + " drops, " +
                  std::to_string(log.entries().size()) + " warnings, the buffer holding " + buffer;
         // The winner's GPU copy already matches, and the loser's must be refreshed to the same
         // value.
         if (heldValue(gpuValues(*first).data(), count) != kept || heldValue(gpuValues(second).data(), count) != kept)
           return "a GPU copy differs from the buffer";
         return "";
       }},
      {"ACopyBackBesideARefresh",
       // The other image's GPU copy, stale after a host write, is refreshed from the buffer as it
       // was before the copy back or after it.
       [newer](size_t count) -> std::string {
         // reader attaches while the buffer holds 1s, and the host then writes 3s and marks them,
         // so reader is CpuNewer. writer attaches after that write, starting from 3s before its
         // 5s.
         auto host = makeImage<short>(static_cast<int>(count), 1, 1, 1, std::vector<short>(count, 1));
         SharedImage reader(host->sharedMem());
         reader.attachGl(std::make_shared<GlImage>());
         std::fill_n(static_cast<short*>(host->sharedMem()->data()), count, short{3});
         host->setDirtyMem();
         SharedImage writer(host->sharedMem());
         newer(writer, count, 5);
         std::string read;
         runTogether([&] { writer.syncMem(); },
                     [&] { reader.readGl([&](const MemImage& values) { read = heldValue(values.data(), count); }); });
         const std::string buffer = heldValue(host->mem()->data(), count);
         // The refreshed GPU copy must hold all 3s or all 5s, never a mix.
         if (writer.copyBackCount() != 1 || buffer != "5" || (read != "3" && read != "5"))
           return std::to_string(writer.copyBackCount()) + " copies back, the buffer holding " + buffer +
                  ", the GPU copy read as " + read;
         return "";
       }},
      {"ACopyBackBesideAClone",
       // A clone through another image holds the buffer before the copy back or after it.
       [newer](size_t count) -> std::string {
         auto cloned = makeImage<short>(static_cast<int>(count), 1, 1, 1, std::vector<short>(count, 3));
         SharedImage writer(cloned->sharedMem());
         newer(writer, count, 5);
         std::unique_ptr<SharedImage> copy;
         runTogether([&] { writer.syncMem(); }, [&] { copy = cloned->clone(); });
         const std::string held = heldValue(copy->mem()->data(), count);
         // A mix of 3 and 5 would mean the clone read the buffer during the copy back.
         if (held != "3" && held != "5") return "the clone holding " + held;
         return "";
       }},
  };
}

TEST(SharedImageGpuCopy, TwoImagesOverOneBufferUsedFromTwoThreadsGiveWhatOneOrderGives) {
  // 64 Ki elements: long enough a copy for the two threads to meet inside it.
  constexpr size_t kCount = size_t(1) << 16;
  constexpr int kTrials = 100;
  for (const TwoThreads& c : twoThreadCases()) {
    int failed = 0;
    std::string first;
    for (int trial = 0; trial < kTrials; ++trial) {
      // An empty string means the trial matched one of the two orders; the first failure's message
      // is kept for the report.
      const std::string failure = c.trial(kCount);
      if (failure.empty()) continue;
      if (failed++ == 0) first = "trial " + std::to_string(trial) + ": " + failure;
    }
    EXPECT_EQ(failed, 0) << c.name << ", of " << kTrials << " trials; first " << first;
  }
}

TEST(SharedImageGpuCopy, ItsOwnWritesAndCopiesBackLeaveAGpuCopyCurrent) {
  // The count on the buffer tells other images' changes from the image's own.
  auto image = makeImage<short>(2, 1, 1, 1, {1, 2});
  image->attachGl(std::make_shared<GlImage>());
  ASSERT_TRUE(image->writeGl(*valuesLike(*image, {5, 6})));
  image->syncMem();
  EXPECT_EQ(image->copyState(), SharedImage::CopyState::Same);
  ASSERT_TRUE(image->writeGl(*valuesLike(*image, {7, 8})));
  EXPECT_EQ(image->copyState(), SharedImage::CopyState::GpuNewer);
  // Reading the pixels makes the image current, so {7, 8} is copied back with no drop.
  EXPECT_EQ(pixels<short>(*image), (std::vector<short>{7, 8}));
  EXPECT_EQ(image->droppedGpuValuesCount(), 0);
  // A change through another image that came before a GPU write does not undo that write.
  auto other = std::make_shared<SharedImage>(image->sharedMem());
  // The other image writes element 1 and marks it before this image's GPU write, so the buffer
  // holds {7, 9}. The later GPU write is still newer and its {3, 4} replaces it on sync.
  static_cast<short*>(other->sharedMem()->data())[1] = 9;
  other->setDirtyMem();
  ASSERT_TRUE(image->writeGl(*valuesLike(*image, {3, 4})));
  EXPECT_EQ(image->copyState(), SharedImage::CopyState::GpuNewer);
  EXPECT_EQ(pixels<short>(*other), (std::vector<short>{7, 9}));
  image->syncMem();
  EXPECT_EQ(pixels<short>(*other), (std::vector<short>{3, 4}));
  EXPECT_EQ(image->droppedGpuValuesCount(), 0);
}

/// A CPU copy that counts the copies into it: the copy back from a newer GPU copy is one.
class CountedCopies : public TypedImage<short> {
 public:
  using TypedImage<short>::TypedImage;
  // Called from several threads in the test below, hence the atomic counter.
  bool copyElementsFrom(const MemImage& source) override {
    ++copies;
    return TypedImage<short>::copyElementsFrom(source);
  }
  std::atomic<int> copies{0};
};

TEST(SharedImageGpuCopy, ConcurrentCallsCopyANewerGpuCopyBackOnce) {
  // 64 x 64 x 64 shorts: a copy back takes long enough for the threads to meet in it.
  constexpr int kEdge = 64, kThreads = 8;
  // 64^3 = 262144 elements.
  const size_t count = static_cast<size_t>(kEdge) * kEdge * kEdge;
  auto counted = std::make_shared<CountedCopies>(ImageDescriptor(Short, kEdge, kEdge, kEdge, 1));
  auto image = std::make_shared<SharedImage>(counted);
  image->attachGl(std::make_shared<GlImage>());
  const MemImage* cpu = image->mem();
  for (int round = 0; round < 20; ++round) {
    const auto value = static_cast<short>(round + 2);
    ASSERT_TRUE(image->writeGl(*valuesLike(*image, std::vector<short>(count, value))));
    // Reset after writeGl, so only copies back made during this round are counted.
    counted->copies = 0;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Even threads make the image current through sharedMem, odd ones through syncMem followed
        // by mem(). All must see the new value in the one CPU copy.
        const std::shared_ptr<MemImage> mem = t % 2 == 0 ? image->sharedMem() : std::shared_ptr<MemImage>();
        if (!mem) image->syncMem();
        const MemImage* seen = mem ? mem.get() : image->mem();
        const auto* values = static_cast<const short*>(seen->data());
        // Checking the first and last elements catches a thread that read during an unfinished
        // copy.
        if (seen != cpu || values[0] != value || values[count - 1] != value) ++wrong[static_cast<size_t>(t)];
      });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "round " << round << ", thread " << t;
    // Eight threads racing must cause exactly one copy back per round.
    EXPECT_EQ(counted->copies.load(), 1) << "copies back in round " << round;
    EXPECT_EQ(image->copyState(), SharedImage::CopyState::Same);
  }
}

// --- Image::compatible -------------------------------------------------------------

TEST(ImageTest, CompatibleComparesWidthHeightSlicesAndChannels) {
  const ImageDescriptor base(Float, 4, 3, 2, 2);
  struct Case {
    std::string what;
    std::function<void(ImageDescriptor&)> change;
    bool sameDimensions;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"identical", [](ImageDescriptor&) {}, true, true},
      {"width", [](ImageDescriptor& d) { d.width = 5; }, true, false},
      {"height", [](ImageDescriptor& d) { d.height = 2; }, true, false},
      {"slices", [](ImageDescriptor& d) { d.slices = 1; }, true, false},
      {"channels", [](ImageDescriptor& d) { d.channels = 1; }, true, false},
      {"pixel type", [](ImageDescriptor& d) { d.pixelType = UnsignedShort; }, true, true},
      {"spacing", [](ImageDescriptor& d) { d.spacing[1] = 3.0; }, true, true},
      {"shift and scale", [](ImageDescriptor& d) { d.shift = 1.0; d.scale = 4.0; }, true, true},
      {"width, dimensions not asked", [](ImageDescriptor& d) { d.width = 5; }, false, true},
  };
  SharedImage left(base);
  // Each case is checked both ways round, so the result must not depend on which image is asked.
  // Only the first flag is varied; the other two stay false.
  for (const Case& c : cases) {
    ImageDescriptor desc = base;
    c.change(desc);
    SharedImage right(desc);
    EXPECT_EQ(left.compatible(right, c.sameDimensions, false, false), c.expected) << c.what;
    EXPECT_EQ(right.compatible(left, c.sameDimensions, false, false), c.expected) << c.what;
  }
}

// --- Selection ---------------------------------------------------------------------

TEST(SelectionTest, IsSelected) {
  struct Case {
    std::vector<int> indices;
    Selection::NonePolicy policy;
    int index;
    bool expected;
  };
  // With no indices, NoneSelectsAll selects every index from 0 up, even 7, but not -1; the two
  // other policies select nothing. Once indices exist, the policy no longer matters.
  const Case cases[] = {
      {{}, Selection::NoneSelectsAll, 0, true},
      {{}, Selection::NoneSelectsAll, 7, true},
      {{}, Selection::NoneSelectsAll, -1, false},
      {{}, Selection::NoneSelectsNothing, 0, false},
      {{}, Selection::NoneSelectsCurrent, 0, false},
      {{1, 3}, Selection::NoneSelectsAll, 1, true},
      {{1, 3}, Selection::NoneSelectsAll, 3, true},
      {{1, 3}, Selection::NoneSelectsAll, 0, false},
      {{1, 3}, Selection::NoneSelectsAll, 2, false},
      {{1, 3}, Selection::NoneSelectsNothing, 3, true},
  };
  for (const Case& c : cases) {
    Selection selection(c.indices);
    EXPECT_EQ(selection.isSelected(c.index, c.policy), c.expected)
        << "size " << c.indices.size() << " policy " << c.policy << " index " << c.index;
  }
}

// --- SharedImageSet ----------------------------------------------------------------

TEST(SharedImageSetTest, EmptySetGivesNoImage) {
  // An empty set has current index -1. Every lookup gives null, setCurrentIndex(0) throws
  // std::out_of_range, and adding null throws std::invalid_argument without growing the set.
  SharedImageSet set;
  EXPECT_EQ(set.size(), 0);
  EXPECT_EQ(set.currentIndex(), -1);
  EXPECT_EQ(set.img(-1), nullptr);
  EXPECT_EQ(set.get(-1), nullptr);
  EXPECT_EQ(set.getShared(-1), nullptr);
  EXPECT_EQ(set.get(0), nullptr);
  EXPECT_THROW(set.setCurrentIndex(0), std::out_of_range);
  EXPECT_THROW(set.add(nullptr), std::invalid_argument);
  EXPECT_EQ(set.size(), 0);
}

TEST(SharedImageSetTest, IndexMinusOneIsTheCurrentImageAndOutOfRangeIsNull) {
  auto a = makeImage<int>(1, 1, 1, 1, {1});
  auto b = makeImage<int>(1, 1, 1, 1, {2});
  auto c = makeImage<int>(1, 1, 1, 1, {3});
  auto set = makeSet({a, b, c});
  ASSERT_EQ(set->size(), 3);
  EXPECT_EQ(set->currentIndex(), 0);  // the first image added
  EXPECT_EQ(set->getShared(-1), a);
  EXPECT_EQ(set->get(1), b.get());
  EXPECT_EQ(set->img(2), c.get());
  // Only -1 stands for the current image; -2 and indices past the end give null.
  for (int index : {3, -2, 100}) {
    EXPECT_EQ(set->img(index), nullptr) << index;
    EXPECT_EQ(set->get(index), nullptr) << index;
    EXPECT_EQ(set->getShared(index), nullptr) << index;
  }
  set->setCurrentIndex(2);
  EXPECT_EQ(set->get(-1), c.get());
  EXPECT_EQ(set->img(-1), c.get());
  EXPECT_EQ(set->getShared(-1), c);
  EXPECT_THROW(set->setCurrentIndex(3), std::out_of_range);
  // The refused index leaves the current index as it was.
  EXPECT_EQ(set->currentIndex(), 2);
}

TEST(SharedImageSetTest, CloneCopiesTwoImagesOverOneBufferAlikeWhateverTheirOrder) {
  // A newer GPU copy of one of them is what the buffer holds once it is made current: a copy of
  // the set takes it for both, whether the image that shares the buffer comes before or after.
  for (const bool newerFirst : {true, false}) {
    auto newer = makeImage<short>(2, 1, 1, 1, {1, 2});
    auto sharing = std::make_shared<SharedImage>(newer->sharedMem());
    newer->attachGl(std::make_shared<GlImage>());
    ASSERT_TRUE(newer->writeGl(*valuesLike(*newer, {5, 6})));
    // The copy of the set must make the newer image current before copying the image that shares
    // its buffer, whichever of the two comes first.
    auto set = newerFirst ? makeSet({newer, sharing}) : makeSet({sharing, newer});
    std::unique_ptr<SharedImageSet> copy = set->clone();
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(pixels<short>(*copy->get(i)), (std::vector<short>{5, 6}))
          << (newerFirst ? "newer image first" : "newer image second") << ", image " << i;
  }
}

TEST(SharedImageSetTest, CloneCopiesPixelsSelectionAndCurrentIndexButNotModality) {
  auto set = makeSet({makeImage<unsigned short>(2, 1, 1, 1, {1, 2}, 0.0, 2.0),
                      makeImage<float>(HalfFloat, 1, 1, 1, 2, {3.5f, 4.5f}),
                      makeImage<char>(1, 1, 2, 1, {-5, 6})});
  set->setSelection(Selection({0, 2}));
  set->setCurrentIndex(1);
  set->setModality(7);

  // The copy keeps pixels, selection and current index but reads modality 0 instead of 7.
  std::unique_ptr<SharedImageSet> copy = set->clone(0);
  ASSERT_EQ(copy->size(), 3);
  EXPECT_EQ(copy->currentIndex(), 1);
  EXPECT_EQ(copy->selection().indices(), (std::vector<int>{0, 2}));
  EXPECT_EQ(copy->modality(), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(copy->get(i), set->get(i)) << i;
    EXPECT_NE(copy->get(i)->mem(), set->get(i)->mem()) << i;
    EXPECT_TRUE(copy->get(i)->descriptor() == set->get(i)->descriptor()) << i;
    // Compared as doubles because the three images have different element types.
    EXPECT_EQ(pixelsAsDouble(*copy->get(i)), pixelsAsDouble(*set->get(i))) << i;
  }

  // The copy's pixels, selection and current index are changed to show that none of them is shared
  // with the source.
  typedMem<unsigned short>(*copy->get(0)).pointer()[1] = 40;
  copy->setSelection(Selection({1}));
  copy->setCurrentIndex(0);
  EXPECT_EQ(pixels<unsigned short>(*set->get(0)), (std::vector<unsigned short>{1, 2}));
  EXPECT_EQ(set->selection().indices(), (std::vector<int>{0, 2}));
  EXPECT_EQ(set->currentIndex(), 1);
  EXPECT_EQ(set->modality(), 7);
}

// --- DataList ----------------------------------------------------------------------

TEST(DataListTest, GetImagesKeepsListOrderAndSkipsOtherData) {
  auto first = makeSet({makeImage<float>(1, 1, 1, 1, {1.f})});
  SharedImageSet second;
  Data plain;
  auto third = makeSet({});
  third->setModality(3);
  // plain appears twice and there is a null entry; only the image sets are returned, in list
  // order.
  DataList list{&plain, third.get(), nullptr, first.get(), &plain, &second};
  EXPECT_EQ(list.getImages(0, 0), (std::vector<SharedImageSet*>{third.get(), first.get(), &second}));
  // A second argument of 3 keeps only the set whose modality is 3, while 0 keeps every set.
  EXPECT_EQ(list.getImages(0, 3), (std::vector<SharedImageSet*>{third.get()}));
  EXPECT_TRUE(DataList{&plain}.getImages(0, 0).empty());
}

// --- Shared fixtures ---------------------------------------------------------------

TEST(ImageFixturesTest, BuildAndReadBackImages) {
  // The arguments are the count, the first value and the step.
  EXPECT_EQ(ramp<short>(4, 10, 5), (std::vector<short>{10, 15, 20, 25}));
  EXPECT_EQ(filled<int>(3, 9), (std::vector<int>{9, 9, 9}));

  auto image = makeImage<short>(2, 2, 1, 1, ramp<short>(4, 10, 5), 0.5, 2.0);
  EXPECT_TRUE(image->descriptor() == ImageDescriptor(Short, 2, 2, 1, 1, 0.5, 2.0));
  EXPECT_EQ(pixelsAsDouble(*image), (std::vector<double>{10, 15, 20, 25}));

  // makeImageAs converts doubles to the pixel type; 4000000000 fits an unsigned int, whose largest
  // value is 4294967295.
  auto cast = makeImageAs(UnsignedInt, 3, 1, 1, 1, {0.0, 1.0, 4000000000.0});
  EXPECT_EQ(pixels<unsigned int>(*cast), (std::vector<unsigned int>{0u, 1u, 4000000000u}));

  // A template type that does not match the pixel type, a value count that does not match the
  // element count, reading with the wrong type, and a pixel type without an element type each
  // throw std::invalid_argument.
  EXPECT_THROW(makeImage<float>(Double, 1, 1, 1, 1, {1.f}), std::invalid_argument);  // element type
  EXPECT_THROW(makeImage<float>(2, 1, 1, 1, {1.f}), std::invalid_argument);          // value count
  EXPECT_THROW(pixels<int>(*image), std::invalid_argument);
  EXPECT_THROW(makeImageAs(TwoBytes, 1, 1, 1, 1, {1.0}), std::invalid_argument);
}

}  // namespace
}  // namespace Tessvane
