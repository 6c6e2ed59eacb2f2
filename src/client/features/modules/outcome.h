// features/modules/outcome.h -- what became of an install, an unpack or a
// merge of the module database, named for what happened.
//
// The callers branch on the name: an install that ends without its module
// either asks the server for the package (missing) or reports distress
// (not_listed, refused, failed).  No peer and no host ever sees these
// answers as numbers.
#pragma once

#include <cstdint>

namespace qv {

enum class Outcome : uint8_t {
    done,           // installed and loaded, staged, or merged: what was asked for holds now
    nothing_to_do,  // it held already: the version is loaded or staged, the merge brings nothing new
    missing,        // no usable package on disk: the server is asked for it
    not_listed,     // no master lists the version (a client with release keys: none with a record that verifies)
    refused,        // a check turned it away: the signature check of the module, a merge conflict
    failed,         // it could not be done: the module does not load or answers another version, a copy failed
    pending,        // the file work still runs on a worker; the outcome follows
};

// The module is there as asked, by this call or before it.
inline bool outcome_holds(Outcome o) { return o == Outcome::done || o == Outcome::nothing_to_do; }

// The attempt ended without the module and without a package to ask for.
inline bool outcome_failed(Outcome o) {
    return o == Outcome::not_listed || o == Outcome::refused || o == Outcome::failed;
}

}  // namespace qv
