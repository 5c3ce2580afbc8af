// ModuleWithoutDispatch: an add-on that opens its simulator connection and
// never installs a dispatch routine. Its open message can never be
// delivered; the stand-in must sleep meanwhile instead of spinning on it.
#include "Tools/prepar3d_plugin/SimConnectLayer.h"

namespace {
SimConnectHandle gConnection = nullptr;
}

extern "C" TARVIK_ADDON_EXPORT void DLLStart() {
  SimConnect_Open(&gConnection, "WithoutDispatch", nullptr, 0, nullptr, kSimConnectUnused);
}

extern "C" TARVIK_ADDON_EXPORT void DLLStop() { SimConnect_Close(gConnection); }
