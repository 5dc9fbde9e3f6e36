#pragma once
// Zip extraction.

#include "app/error.h"

#include <string>

namespace corvane {

// Unpacks the zip file `archive` into the folder `target`, members in central-directory
// order. A member whose destination leaves `target` stops the extraction with an error that
// names it; members written before a failure stay.
Result unzip(const std::string& archive, const std::string& target);

}  // namespace corvane
