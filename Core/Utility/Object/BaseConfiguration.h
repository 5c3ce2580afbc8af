// BaseConfiguration: the compile-time configuration text of Core and its
// check, once per source unit at start-up.
//
// Every source unit that includes this header carries the configuration text
// as it was when that unit was compiled, and compares it with the library's
// own text (compiled into BaseLazySlot.cpp) during static initialisation. A
// unit built with other switches prints both texts to standard error; start-up
// goes on.
#pragma once

/// "CplOptCkStr", one digit per compile-time switch, then the include paths
/// of the optional libraries in double quotes (Core uses none).
#define BASE_CONFIGURATION_TEXT "CplOptCkStr211013101000000000"

/// Compares a unit's configuration text with the library's; on a difference
/// writes "Some compilation switches do not match between the different
/// libraries!" and both texts to standard error. Returns true when they match.
namespace Core {
bool baseCheckConfiguration(const char* unitText);
}  // namespace Core

namespace {
// One check per source unit, run by its static initialisation.
[[maybe_unused]] const bool baseUnitConfigurationMatches = Core::baseCheckConfiguration(BASE_CONFIGURATION_TEXT);
}  // namespace
