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
// most once per module and reason in 30 s; a version with no record at all,
// which the server is not asked for either, says so once per load and
// version.  The unpack's error texts stay unprinted.  qvag.dll and qvclnew.dll are
// written to a temporary file and renamed, so they are never torn.
#pragma once

#include <cstdint>

#include "features/modules/outcome.h"
#include "quorvane/host.h"

namespace qv {

// The file work of an install (reading and unpacking the package, the
// copies with their syncs, the digests of the module check) runs on a
// worker thread; the checks against the database, the loads and the calls
// of the modules stay on the host's thread.  An install whose work is not
// done when the call returns answers pending; PollInstall carries it on,
// and once it is done its outcome waits in take_install_outcome.  One
// install runs at a time.

// done: installed and loaded; nothing_to_do: that version is loaded;
// missing: no usable package on disk (ask the server for it); not_listed:
// no master lists the version; refused: the signature check turned the
// unpacked module away; failed: anything else that ends without the module
// (an invalid version, a module that does not load or answers another
// version, a copy that failed); or pending.
Outcome InstallAgentVersion(QvGameContext* ctx, int32_t version, bool retry);

// done: staged as qvclnew.dll (client_update_ready set), also when the
// package had to be unpacked first; nothing_to_do: the version is this
// client's own, or a library staged for it is still there; missing: no
// usable package on disk (also a package whose library answers another
// version); not_listed, refused, failed or pending as for the agent.
Outcome InstallClientVersion(QvGameContext* ctx, int32_t version, bool retry);

// Takes the next step of an install whose job is done (host's thread; each
// control message and periodic pass).
void PollInstall(QvGameContext* ctx);
// An install's work is still under way (its answer is not known yet).
bool install_pending();
// The outcome of the finished install of kind ('A' or 'C') and version,
// once; false when there is none for them.
bool take_install_outcome(char kind, int32_t version, Outcome* outcome);
// Forgets the outcome of a finished install that nobody took.
void drop_install_outcome();

// Unload (and the tests' reset): waits a bounded time for a running job and
// forgets the install state.
void install_reset();

// Tests: called on the worker at the start of each install job.
using InstallJobHook = void (*)();
void set_install_job_hook(InstallJobHook hook);

}  // namespace qv
