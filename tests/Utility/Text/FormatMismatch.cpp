// FormatMismatch: literal formats that do not match their arguments, one per
// kind of mismatch and per entry point, for a test that compiles this file
// and expects it to fail (CheckFormatMismatch.cmake). Each line that must
// not compile ends in "// error: " and the name the diagnostic gives; every
// other call must compile. Not part of any target.
#include <string>
#include <string_view>

#include "Core/Utility/Text/BaseFormat.h"
#include "Core/Utility/Text/BaseLogCall.h"
#include "Core/Utility/Text/BaseString.h"

using namespace Core;

void formatsThatDoNotMatch(BaseMutableString* output, BaseString* name, int count, double ratio) {
  (void)stringWithFormat("Slot %d: %S", count, name);
  (void)stringWithFormat("%s and %d", count);  // error: format_has_more_directives_than_arguments
  (void)stringWithFormat("%d", count, ratio);  // error: format_has_fewer_directives_than_arguments
  (void)stringWithFormat("%d", ratio);  // error: format_directive_does_not_match_argument_kind
  (void)stringWithFormat("%ld", count);  // error: format_length_modifier_must_be_left_out_the_argument_type_decides
  (void)stringWithFormat("%*d", ratio, count);  // error: format_star_width_or_precision_needs_an_int_argument
  (void)stringWithFormat("%U", count, "m");  // error: format_U_directive_needs_a_quantity_and_a_unit_format_text
  (void)stringWithFormat("100%");  // error: format_ends_inside_a_directive
  (void)stringWithFormat("%.3s|%S", std::string_view("text"), std::string("text"));
  (void)stringWithFormat("%p", std::string_view("text"));  // error: format_directive_does_not_match_argument_kind
  appendFormat(output, "%d of %d", count, count);
  appendFormat(output, "%@", count);  // error: format_directive_does_not_match_argument_kind
  setFormat(output, "%.15g", ratio);
  setFormat(output, "%c", name);  // error: format_directive_does_not_match_argument_kind
  BASE_LOG(kBaseLogError, "formatsThatDoNotMatch", "%d clients", count);
  BASE_LOG(kBaseLogError, "formatsThatDoNotMatch", "%d clients");  // error: format_has_more_directives_than_arguments
  // The unchecked form takes what the run-time checker repairs.
  (void)stringWithUncheckedFormat("%s and %d", count);
}
