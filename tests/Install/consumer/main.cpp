// core-consumer: formats a dictionary's JSON with the installed Core and
// prints it, so that the test sees headers, library and link flags agree.
#include <cstdio>

#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseDictionary.h"

using namespace Core;

int main() {
  BaseAutoreleasePool pool;
  BaseDictionary* sample = BaseDictionary::dictionary();
  sample->setDoubleForKey(566.0, "alt");
  BaseString* text = encodeToString(sample, EncodeJSON | EncodeCompact);
  std::fwrite(BaseString::bytesAt(text, 0), 1, static_cast<size_t>(BaseString::length(text)), stdout);
  std::fputc('\n', stdout);
  return 0;
}
