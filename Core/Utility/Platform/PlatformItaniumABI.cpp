// PlatformItaniumABI: the part of the platform interface that comes from the
// compiler rather than the operating system. GCC and Clang mangle type names
// by the Itanium C++ ABI on Linux and on Windows (mingw-w64) alike, and their
// run-time library demangles them; a compiler with another ABI (MSVC) would
// need its own file.
#include "Core/Utility/Platform/Platform.h"

#include <cxxabi.h>

#include <cstdlib>

namespace Core::Platform {

std::string typeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : type.name();
  std::free(demangled);
  return name;
}

}  // namespace Core::Platform
