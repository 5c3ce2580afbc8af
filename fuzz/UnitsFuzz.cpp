// UnitsFuzz: numbers with units read from the input, and unit formats taken
// from it.
//
// Input: a unit format, then a line end, then a quantity text (without a
// line end the input is the quantity text alone, with the default format).
// The text is read with parseQuantity and with BaseString::doubleValue; a
// quantity that was read is printed through the format. A format is data
// here: whatever it holds, printing must stay within the format engine's
// directives (no "%n", no reading past the value) and give a text.
#include <cstddef>
#include <cstdint>

#include "Core/Utility/Values/BaseUnits.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::logIntoNothing();
  BaseAutoreleasePool pool;
  const FuzzSupport::TwoParts parts = FuzzSupport::splitAtFirstLine(FuzzSupport::viewOf(data, size));
  const bool hasFormat = !parts.second.empty();
  BaseString* spec = hasFormat ? FuzzSupport::stringOf(parts.first) : nullptr;
  BaseString* text = FuzzSupport::stringOf(hasFormat ? parts.second : parts.first);

  double value = 0;
  uint8_t quantity = 0;
  const bool read = Core::parseQuantity(text, &value, &quantity);
  FuzzSupport::check(!read || quantity < Core::kQuantityCount, "a read quantity is one of the table");
  const Core::BaseUnitRow* row = nullptr;
  const uint8_t named = Core::lookupUnit(text, &row);
  FuzzSupport::check(row != nullptr && named < Core::kQuantityCount, "a lookup always gives a row");
  (void)BaseString::doubleValue(text, 0, quantity);
  FuzzSupport::check(Core::formatQuantity(spec, value, quantity, nullptr) != nullptr, "a format gives a text");
  FuzzSupport::check(Core::formatQuantity(spec, value, named, row) != nullptr, "a format with a unit gives a text");
  return 0;
}
