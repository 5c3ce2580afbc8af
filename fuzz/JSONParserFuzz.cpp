// JSONParserFuzz: the JSON parser over the input, in strict and in extended
// mode.
//
// Each input is read as one document in both modes. Extended mode reads a
// superset of strict JSON, so a document that strict mode reads must read
// in extended mode too, to an equal value. A value that was read is written
// back as compact JSON, and that text must read again in strict mode: the
// encoder's JSON is JSON. The parser's depth limit keeps deep nesting from
// the stack; the input may hold any bytes (bad UTF-8, NUL, control bytes).
#include <cstddef>
#include <cstdint>

#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/Encoding/JSONParser.h"
#include "fuzz/FuzzSupport.h"

namespace {

// The document in `text`, or false; `*value` is autoreleased.
bool readDocument(BaseString* text, bool extended, BaseObject** value) {
  auto* parser = new (Core::AUTORELEASE) JSONParser::Parser(text, extended, 0);
  return parser->scanDocument(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::logIntoNothing();
  BaseAutoreleasePool pool;
  BaseString* text = FuzzSupport::stringOf(FuzzSupport::viewOf(data, size));
  BaseObject* strictValue = nullptr;
  BaseObject* extendedValue = nullptr;
  const bool strictRead = readDocument(text, false, &strictValue);
  const bool extendedRead = readDocument(text, true, &extendedValue);
  if (strictRead) {
    FuzzSupport::check(extendedRead, "extended mode reads every strict document");
    FuzzSupport::check(Core::isEqualObjects(strictValue, extendedValue), "both modes read the same value");
  }
  for (BaseObject* value : {strictRead ? strictValue : nullptr, extendedRead ? extendedValue : nullptr}) {
    if (!value) continue;
    BaseString* written = Core::encodeToString(value, Core::EncodeJSON | Core::EncodeCompact);
    BaseObject* reread = nullptr;
    FuzzSupport::check(written && readDocument(written, false, &reread), "written JSON reads in strict mode");
  }
  return 0;
}
