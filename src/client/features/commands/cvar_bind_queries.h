// features/commands/cvar_bind_queries.h -- game-variable and key-binding inspection commands.
//
// These drive the host's query codes 106 to 111 and print what they find.
#pragma once

#include "quorvane/host.h"

namespace qv {

void BindSearch(QvGameContext* ctx, const char* text);   // qv_BindSrch, QV_BIND?
void CvarSearch(QvGameContext* ctx, const char* text);   // qv_CvarSrch, QV_CVAR?
void CvarUser(QvGameContext* ctx);                       // qv_CvarUser
void CvarChanged(QvGameContext* ctx);                    // qv_CvarChanged

}  // namespace qv
