/*
 * quorvane/agent.h -- the binary interface between the Quorvane client and
 * its agent module.
 *
 * The agent module is the library qvag.dll in the client directory (an ELF
 * library under that name on Linux).  It exports one entry, `a`, cdecl and
 * undecorated, taking the GameContext, a code, an integer the client always
 * passes as 0 and a pointer, and returning a 32-bit value whose meaning
 * depends on the code: a version number, or 0 or the address of an error
 * text that stays valid until the next call.
 */
#ifndef QUORVANE_AGENT_H
#define QUORVANE_AGENT_H

#include "quorvane/host.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_AGENT_FILE_NAME "qvag.dll"
#define QV_AGENT_ENTRY_NAME "a"

/* Codes the client passes. */
#define QV_AGENT_START 1    /* once after the start-up load: the version */
#define QV_AGENT_VERSION 77 /* after every load and on the install probe */
#define QV_AGENT_UNLOAD 78  /* the server's unload command; the client unloads
                               the agent itself and never passes this code on */

/* Codes the sample agent answers for the server ('N' messages); the text is
   the message's argument.  0, or an error text. */
#define QV_AGENT_LIBRARY_CHECK 40 /* text: a library file name; an error text
                                     when such a library is loaded */

typedef int32_t(QV_CDECL *QvAgentEntryFn)(QvGameContext *ctx, int32_t code, int32_t zero, const char *text);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_AGENT_H */
