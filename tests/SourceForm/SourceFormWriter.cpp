// SourceFormWriter: writes the source texts of the source-form cases into a
// C++ file, one function that evaluates each text as an expression, for the
// source-form test to compile. Usage: SourceFormWriter OUTPUT.cpp
#include <cstdio>
#include <string>

#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Text/BaseString.h"
#include "SourceFormCases.h"

using namespace Core;

// Encodes each case in both formats and collects a complete C++ source text in memory, then writes
// it to the path given as the one argument. The exit status is 2 for wrong usage, 1 for a failed
// encoding or write and 0 on success.
int main(int argumentCount, char** arguments) {
  if (argumentCount != 2) {
    std::fprintf(stderr, "usage: SourceFormWriter OUTPUT.cpp\n");
    return 2;
  }
  BaseAutoreleasePool pool;
  std::string out =
      "// Written by SourceFormWriter: the source texts of the source-form cases, compiled.\n"
      "#include <cstddef>\n\n"
      "#include \"Core/Utility/IO/BaseEncodingSource.h\"\n\n"
      "using namespace Core;\n\n"
      "BaseObject* rebuildSourceFormCase(std::size_t caseIndex, std::size_t formatIndex) {\n"
      "  switch (caseIndex * 2 + formatIndex) {\n";
  for (std::size_t i = 0; i < kSourceFormCaseCount; ++i) {
    for (std::size_t f = 0; f < 2; ++f) {
      BaseString* text = encodeToString(kSourceFormCases[i].make(), kSourceFormFormats[f]);
      // Stops before the output is opened, so a failed encoding leaves an existing file untouched.
      if (!text) {
        std::fprintf(stderr, "SourceFormWriter: %s has no source text\n", kSourceFormCases[i].name);
        return 1;
      }
      // The label must match the generated switch expression: case 3 in format 1 becomes 3 * 2 + 1
      // = 7.
      out += "    case " + std::to_string(i * 2 + f) + ":  // " + kSourceFormCases[i].name + "\n      return ";
      out += BaseString::view(text);
      out += ";\n";
    }
  }
  out += "    default:\n      return nullptr;\n  }\n}\n";
  FILE* file = std::fopen(arguments[1], "wb");
  // The tests run left to right, and fclose counts too because buffered bytes may reach the disk
  // only then.
  if (!file || std::fwrite(out.data(), 1, out.size(), file) != out.size() || std::fclose(file) != 0) {
    std::fprintf(stderr, "SourceFormWriter: cannot write %s\n", arguments[1]);
    return 1;
  }
  return 0;
}
