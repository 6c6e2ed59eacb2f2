// features/modules/module_notice.cpp -- the times of the last module
// refusal lines, by module and cause.
#include "features/modules/module_notice.h"

#include "base/platform/platform.h"
#include "base/util/state_reset.h"
#include "base/util/text.h"
#include "base/util/ticks.h"

namespace qv {

namespace {

// A few modules are refused at a time; when more are, the oldest line is
// forgotten first (and may be printed again).
constexpr int kNoticeSlots = 16;

struct Notice {
    uint32_t module;  // FNV-1a of the path in lower case
    ModuleCause cause;
    uint32_t at;
    bool used;
};

Notice g_notices[kNoticeSlots];
QV_STATE_RESET(features, module_notices_reset, g_notices);

uint32_t module_key(const char* module) {
    uint32_t h = 2166136261u;
    for (const char* p = module ? module : ""; *p; ++p) {
        h ^= static_cast<uint8_t>(lower_ascii(*p));
        h *= 16777619u;
    }
    return h;
}

}  // namespace

bool module_notice_due(const char* module, ModuleCause cause) {
    const uint32_t key = module_key(module);
    const uint32_t now = plat::ticks();
    Notice* slot = nullptr;
    for (Notice& n : g_notices) {
        if (n.used && n.module == key && n.cause == cause) {
            if (tick_elapsed(now, n.at) < static_cast<int32_t>(kModuleNoticeInterval)) return false;
            slot = &n;
            break;
        }
    }
    if (!slot) {
        for (Notice& n : g_notices) {
            if (!n.used) {
                slot = &n;
                break;
            }
            if (!slot || tick_elapsed(now, n.at) > tick_elapsed(now, slot->at)) slot = &n;
        }
    }
    *slot = Notice{key, cause, now, true};
    return true;
}

void module_notices_reset() {
    for (Notice& n : g_notices) n = Notice{};
}

}  // namespace qv
