// The order of dotted version texts ("0.6.10" after "0.6.5"), as release manifests write them.
//
// Each piece between dots that is a whole number in ASCII digits counts as that number, however
// many digits it has; any other piece ("5rc1", "+1", "-1", "") counts as 0, and an empty version
// is "0". The shorter list is padded with zeros, so "1.0" and "1.0.0" are the same version.
//
//   if (compare_versions("0.6.10", "0.6.5") > 0) ...   // newer
#pragma once

#include <string_view>

namespace calvadi::updates {

// Negative when `a` comes before `b`, zero when they are the same version, positive after.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace calvadi::updates
