// features/modules/install.h -- installing the module versions the server
// requires from what lies in the client directory: the agent module
// (unpacked into dll\, copied to qvag.dll and loaded at once) and the client
// library (unpacked into dll\ and staged as qvclnew.dll for the host's next
// start).
//
// Packages are unpacked only against the module database's record of the
// version (size and both digests), whatever the security settings say; a
// version no master lists is not installed.  A client built with release
// keys counts only records whose signature verifies.  A module that is not
// installed for a reason of its own (no verified record, it does not load,
// lacks its entry or answers another version) prints one line saying so, at
// most once per module and reason in 30 s; the unpack's error texts stay
// unprinted.  qvag.dll and qvclnew.dll are
// written to a temporary file and renamed, so they are never torn.
#pragma once

#include <cstdint>

#include "quorvane/host.h"

namespace qv {

// 1 installed and loaded, 0 no usable package on disk (ask the server for
// it), -1 failed.
int InstallAgentVersion(QvGameContext* ctx, int32_t version, bool retry);

// 1 staged (client_update_ready set) or the version is this client's own,
// 0 (also after staging from a package), -1 failed.
int InstallClientVersion(QvGameContext* ctx, int32_t version, bool retry);

}  // namespace qv
