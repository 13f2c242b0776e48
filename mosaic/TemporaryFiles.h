// Creating and writing temporary files safely in shared folders (internal; used by
// OutputFile and the tile cache). The helpers live with the download code they share.
#pragma once

#include "outside/src/common/ExclusiveFiles.h"

namespace kelvane::aerotile::files {

using outside_detail::files::CloseFile;
using outside_detail::files::CopyThrough;
using outside_detail::files::CreateExclusive;
using outside_detail::files::FollowLinks;
using outside_detail::files::ProcessId;
using outside_detail::files::RemoveStaleTemporaries;
using outside_detail::files::UnpredictableHex;
using outside_detail::files::WriteAll;
using outside_detail::files::WriteAllWithoutSigpipe;

}  // namespace kelvane::aerotile::files
