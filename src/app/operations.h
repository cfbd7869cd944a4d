// The one operation table: every operation the page can call, bound to the
// function of the unit that does it.
#pragma once
#include "bridge/registry.h"

namespace nimbra {

class App;

// Fills `reg` with every bound operation of `app`'s units. The registry
// keeps references to `app`: it must not outlive it.
void bindOperations(bridge::Registry& reg, App& app);

}  // namespace nimbra
