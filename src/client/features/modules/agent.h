// features/modules/agent.h -- the agent module qvag.dll: loading it from the
// client directory, asking it for its version, passing it the server's
// agent commands ('N' messages) and unloading it.
//
// The library handle lives in the GameContext (agent_module), the version it
// reported in the client state (loaded_agent_version(), shown by the version
// line); this module owns both and the initialised flag.  Every module
// library that enters the process -- the agent, the install's probe of an
// unpacked agent and its probe of a staged client library -- is opened by
// open_module_library, which loads only a file that passes the signature
// check against the module database, and loads the very file it checked
// (plat::library_file_open).
// Only the host's thread calls any of this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/platform/platform.h"
#include "features/modules/signature.h"
#include "quorvane/agent.h"
#include "quorvane/host.h"

namespace qv {

// Opens a module library of kind 'A' (agent) or 'C' (client library) by its
// client path; nullptr when it does not load.  A file that fails the
// signature check (signature.h) is not loaded and is deleted, so that
// nothing of a refused module stays on disk.
// *refused (when given) says whether the check turned the file away.
plat::LibraryHandle open_module_library(QvGameContext* ctx, const char* path, char kind, bool* refused = nullptr);

// The host's part of open_module_library for a file another thread opened
// and digested (library_file_digests): the check against those digests,
// then the load of that same open file.  there: the file was there when it
// was opened; file nullptr when it could not be opened.  Takes the file.
plat::LibraryHandle open_checked_module(QvGameContext* ctx, const char* path, char kind, bool there,
                                       plat::LibraryFile* file, const ModuleDigests* digests, bool* refused);

// Holds lib (a module opened as above) as the agent module.
void adopt_agent_module(QvGameContext* ctx, plat::LibraryHandle lib);

// The agent's path: client_dir of the context followed by qvag.dll.  An
// empty client_dir is filled first (home_path, else the current directory,
// a backslash, then "qv\").  False when the path does not fit in size.
bool agent_module_path(QvGameContext* ctx, char* out, size_t size);

// Loads qvag.dll into agent_module unless a module is held there already;
// true when one is held afterwards.  Asks nothing of it.
bool LoadAgentModule(QvGameContext* ctx);
// Frees the library held in agent_module and sets it to 0.  The
// initialised flag stays: callers that unload for good clear it.
void UnloadAgentModule(QvGameContext* ctx);
void clear_agent_initialised();
bool agent_initialised();

// The entry `a` of the module held in agent_module, or nullptr.
QvAgentEntryFn agent_entry(QvGameContext* ctx);

// Start-up (first) and after a control message: with no agent version
// known, loads the agent unless one is held and asks it for its version;
// at start-up it then announces the start, whose answer is the version.
void LoadAgentAtStart(QvGameContext* ctx, bool first);

// 'N': the server's agent command, its code and text argument; rest is the
// message after its letter, followed by a zero byte.
void HandleAgentCommand(QvGameContext* ctx, int32_t rest_length, char* rest);

// Unload of the client library (and the tests' reset): frees a library this
// client opened and still holds and forgets the agent state.  The
// GameContext is not touched: the host may have released it already.
void agent_unload();

}  // namespace qv
