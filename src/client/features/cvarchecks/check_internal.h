// features/cvarchecks/check_internal.h -- what the two halves of the cvar checks
// share: the one state record and the number reader.  Not for use outside
// cvarchecks/.
#pragma once

#include <cstddef>

#include "features/cvarchecks/cvar_checks.h"
#include "base/util/record_list.h"

namespace qv::cvarcheck {

// The writable state; cvar_check_state() is its read-only face.
CvarCheckState& state();

// The FLCV list.
RecordList& rules();
CvarCheck* rule_at(int32_t index);

// Reads the decimal floating-point number at the start of the first length
// bytes of text (blanks before it skipped): optional sign, digits with an
// optional fraction, optional exponent.  Nothing readable gives 0; other
// notations (hexadecimal, infinity words) are not numbers here.
double read_decimal(const char* text, size_t length);

}  // namespace qv::cvarcheck
