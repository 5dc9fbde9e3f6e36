#pragma once
// Zip extraction.

#include "app/error.h"
#include "app/fs.h"

#include <functional>
#include <string>

namespace corvane {

// Unpacks the zip file `archive` into the folder `target`, members in central-directory
// order. A member whose destination leaves `target` stops the extraction with an error that
// names it; members written before a failure stay.
// `landing`, when given, runs for each member file just before it lands at its destination,
// with its size, time and hash and whether it replaces a file; an error from it stops the
// extraction there.
using MemberLanding =
    std::function<Result(const std::string& dest, const FileStamp& stamp, bool replacing)>;
Result unzip(const std::string& archive,
             const std::string& target,
             const MemberLanding& landing = {});

}  // namespace corvane
