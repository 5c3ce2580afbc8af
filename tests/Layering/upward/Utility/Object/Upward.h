// A header of the object layer that reaches up into the values layer: the
// layer check must report line 4.
#pragma once
#include "Core/Utility/Values/BaseArray.h"
