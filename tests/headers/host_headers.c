/* Compiled as C89, C99, C11 and C++ by every preset's compiler and by clang
   in MSVC mode (tests/headers/check_headers.cmake): the public headers must
   build anywhere a game may be built, and their function types must be
   cdecl even where the compiler's default convention is another. */
#if defined(_MSC_VER)
/* MSVC has no GNU attributes: a header spelling one must not build here. */
#define __attribute__(x) msvc_knows_no_gnu_attributes
#define TEST_CDECL __cdecl
#else
#define TEST_CDECL __attribute__((cdecl))
#endif

#include "quorvane/agent.h"
#include "quorvane/host.h"

/* A host's own cdecl functions fit the interface's types; with -mrtd (or
   /Gz) an unmarked type would be stdcall and these would not. */
static int32_t TEST_CDECL test_cb(QvGameContext *ctx, int32_t code, int32_t arg, char *text, int32_t retries)
{
    (void)ctx;
    (void)arg;
    (void)text;
    (void)retries;
    return code;
}

static int32_t TEST_CDECL test_ca(QvGameContext *ctx, int32_t budget_ms)
{
    (void)ctx;
    return budget_ms;
}

static void TEST_CDECL test_print(const char *text, int32_t one)
{
    (void)text;
    (void)one;
}

static int32_t TEST_CDECL test_agent(QvGameContext *ctx, int32_t code, int32_t zero, const char *text)
{
    (void)ctx;
    (void)zero;
    (void)text;
    return code;
}

int test_host_headers(void);
int test_host_headers(void)
{
    QvGameContext ctx;
    QvCbFn cb = test_cb;
    QvCaFn ca = test_ca;
    QvAgentEntryFn agent = test_agent;
    ctx.interface_magic = QV_INTERFACE_MAGIC;
    ctx.print = test_print;
    return (int)(cb(&ctx, QV_CALL_VERSION, 0, 0, 0) + ca(&ctx, 1) + agent(&ctx, QV_AGENT_VERSION, 0, 0));
}
