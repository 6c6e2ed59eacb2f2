// base/settings.cpp -- the player's settings record.
#include "base/settings.h"

namespace qv {

namespace {
Settings g_settings = kLoadTimeSettings;
}

const Settings& settings() { return g_settings; }
Settings& settings_mut() { return g_settings; }
void settings_reset() { g_settings = kLoadTimeSettings; }

}  // namespace qv
