// features/modules/module_notice.h -- how often the console says why a
// module was refused or not installed: at most once per module and cause in
// 30 s.  A server that sends the same package again and again gets it
// refused again and again; the player reads the reason once.
// Only the host's thread calls any of this.
#pragma once

#include <cstdint>

namespace qv {

inline constexpr uint32_t kModuleNoticeInterval = 30000;  // ms

// Why a module was turned away: the signature check's reasons and the
// install's.
enum class ModuleCause : uint8_t {
    CannotRead,
    CheckUnavailable,
    NoRecord,
    Unsigned,
    StrongDiffers,
    BadSignature,
    DoesNotLoad,
    NoEntry,
    OtherVersion,
    NoVerifiedRecord,
};

// True when the line for this module (its path, any letter case) and cause
// is due: not printed in the last 30 s.  Answering true counts as printing.
bool module_notice_due(const char* module, ModuleCause cause);

// Unload of the client library (and the tests' reset): nothing printed yet.
void module_notices_reset();

}  // namespace qv
