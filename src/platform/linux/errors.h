// The Linux side's own helpers.
#pragma once
#include <string>

namespace nimbra {

std::string errnoText(int e);

}  // namespace nimbra
