// Entry points that main calls into units which may not be linked in every
// build. Each has a weak default here; the unit's strong definition wins.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace nimbra {

// Update-helper mode; returns the process exit status.
int runUpdateApply(const std::string& target);
// Fixed-location step; false means this process must end now (exit status in `exitCode`).
bool ensureFixedLocation(const std::vector<std::string>& args, int& exitCode);
void cleanupOldNameArtifacts();

}  // namespace nimbra
