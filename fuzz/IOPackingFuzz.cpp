// IOPackingFuzz: unpack over the input.
//
// The input's first line is the format, the rest the data it reads. The
// destinations cover every type unpack stores into, in a fixed order, so
// that the directives meet suitable and unsuitable destinations alike.
// Widths, texts and base-128 integers come from the input: a field must
// never read past the data or store past its destination.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Core/Utility/IO/BaseBuffer.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::logIntoNothing();
  BaseAutoreleasePool pool;
  const FuzzSupport::TwoParts parts = FuzzSupport::splitAtFirstLine(FuzzSupport::viewOf(data, size));
  const std::string format(parts.first);
  auto* stream = new (Core::AUTORELEASE) BaseMutableBuffer(parts.second.data(), parts.second.size());
  uint64_t unsigned64 = 0;
  int64_t signed64 = 0;
  uint32_t unsigned32 = 0;
  int16_t signed16 = 0;
  uint8_t byte = 0;
  bool flag = false;
  double real = 0;
  float single = 0;
  long double wide = 0;
  BaseString* text = nullptr;
  BaseString* other = nullptr;
  char letter = 0;
  void* pointer = nullptr;
  (void)stream->unpack(format.c_str(), &unsigned64, &signed64, &unsigned32, &signed16, &byte, &flag, &real, &single,
                       &wide, &text, &other, &letter, &pointer, &unsigned64, &text, &real);
  FuzzSupport::check(stream->offset() <= static_cast<int64_t>(parts.second.size()), "unpack stays inside the data");
  return 0;
}
