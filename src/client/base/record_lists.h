// base/record_lists.h -- the client's tagged record lists.
//
// The lists exist from load to unload.  Each belongs to the subsystem named
// beside it, which is the only writer; they are gathered here because they
// are created and destroyed together, in this order.
#pragma once

#include "base/util/record_list.h"

namespace qv {

struct RecordLists {
    RecordList cvar_checks;  // FLCV, 152 bytes: the server's cvar rules
    RecordList transfers;    // FLFC, 348 bytes: 'C' file transfers; each record owns a data buffer
    RecordList reg_names;    // FLRN, 100 bytes: registered names
    RecordList scan_defs;    // FLPA, 124 bytes: detection definitions (room reserved at start-up)
    RecordList local_vars;   // FLEM, 289 bytes: the client's own game variables
    RecordList host_names;   // FLHN, 276 bytes: the host-name cache
};

RecordLists& record_lists();

// Releases every array, in reverse order of creation, and leaves each list
// empty with its tag, record size and a growth step of 4.  A list whose
// owner set a record release (FLFC) has it called for each record first,
// and keeps it.
void record_lists_reset();

}  // namespace qv
