/*
 * quorvane/host.h -- the binary interface between a host game and the
 * Quorvane client library.
 *
 * A host loads qvcl.dll (libqvcl.so on Linux), looks up the two exports
 * `cb` and `ca`, fills one QvGameContext and passes it with every call.
 * The record layout is fixed byte for byte; every offset is asserted
 * below, so a host built with any compiler either matches or fails to
 * build.  The interface is 32-bit: function fields are 4 bytes wide.
 */
#ifndef QUORVANE_HOST_H
#define QUORVANE_HOST_H

#include <stddef.h>
#include <stdint.h>

/* Every function of the interface is cdecl, whatever the host's default
   convention: MSVC spells it as a keyword, GCC and Clang as an attribute
   (on x86 only, where there is more than one). */
#if defined(_MSC_VER)
#define QV_CDECL __cdecl
#elif (defined(__GNUC__) || defined(__clang__)) && defined(__i386__)
#define QV_CDECL __attribute__((cdecl))
#else
#define QV_CDECL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Magic words. */
#define QV_INTERFACE_MAGIC 0x264B8BA0u /* QvGameContext.interface_magic */
#define QV_EXTENSION_MAGIC 0x357AFE15u /* QvHostExtension.magic */

/* Client version as `cb` code 17 reports it (shown as 1.056).  The build
   sets it for each client library it makes; 1056 is the current client. */
#ifndef QV_CLIENT_VERSION
#define QV_CLIENT_VERSION 1056
#endif

/* Call codes of `cb`.  Codes of 16 and less are events and are queued. */
enum {
    QV_EVENT_PACKET = 13,   /* text: packet from the server, arg: its length */
    QV_EVENT_COMMAND = 14,  /* text: one console command line */
    QV_EVENT_DISCARD_A = 15,
    QV_EVENT_DISCARD_B = 16,
    QV_CALL_LAST_EVENT = 16,
    QV_CALL_VERSION = 17,      /* result: QV_CLIENT_VERSION */
    QV_CALL_CHANNEL_KEY = 18,  /* text: "x a1 a2 a3 a4"; result: key text address */
    QV_CALL_RESERVED_19 = 19,  /* result: 90000 */
    QV_CALL_RESERVED_20 = 20,
    QV_CALL_RESERVED_21 = 21,
    QV_CALL_COMPLETE = 51,     /* text: partly typed line, completed in place */
    QV_CALL_IS_ENABLED = 113,  /* result: 1 or 0 */
    QV_CALL_ENABLE = 117,
    QV_CALL_DISABLE_NEXT_START = 118
};

#define QV_RESERVED_CODE_RESULT 90000

/* Codes of the host's `query` callback. */
enum {
    QV_QUERY_CVAR = 103,          /* buffer: name in, value out; 0 when found */
    QV_QUERY_VALUE = 104,         /* buffer: value name in, text out */
    QV_QUERY_SERVER_ADDRESS = 105,/* result: address of the server address text */
    QV_QUERY_BIND_SEARCH = 106,   /* buffer: "index text"; 0 and index when found */
    QV_QUERY_BIND_COMMAND = 107,  /* buffer: key index in, bound command out */
    QV_QUERY_KEY_NAME = 108,      /* buffer: key index in, key name out */
    QV_QUERY_CVAR_SEARCH = 109,   /* buffer: text in, next matching name out */
    QV_QUERY_USER_CVAR = 110,     /* result: next user cvar name; buffer: flags */
    QV_QUERY_CHANGED_CVAR = 111,  /* result: next changed cvar name; buffer: value */
    QV_QUERY_HOST_112 = 112,
    QV_QUERY_HOST_113 = 113,
    QV_QUERY_SCAN = 115,
    QV_QUERY_TOKENS = 116,
    QV_QUERY_HOST_117 = 117
};

/* What `query` code 105 answers while the player is on no server (compared
 * without regard to case). */
#define QV_ADDRESS_NOT_CONNECTED "offline"

/* `notify` code the client sends during start-up. */
#define QV_NOTIFY_STARTUP 101

/* The smallest buffer the client hands to `query`. */
#define QV_QUERY_BUFFER_SIZE 256

/* Callback types. */
typedef const char *(QV_CDECL *QvSeededMd5HexFn)(const void *data, int32_t length, uint32_t seed);
typedef int32_t(QV_CDECL *QvHostCallFn)(const char *name, char *buffer);
typedef int32_t(QV_CDECL *QvQueryFn)(int32_t code, char *buffer);
typedef void(QV_CDECL *QvPrintFn)(const char *text, int32_t one);
typedef int32_t(QV_CDECL *QvSendFn)(int32_t length, const void *bytes);
typedef int32_t(QV_CDECL *QvSendToFn)(const char *address, int32_t port, int32_t length, const void *bytes);
typedef int32_t(QV_CDECL *QvNotifyFn)(int32_t code);
typedef int32_t(QV_CDECL *QvStubZeroFn)(void);
typedef void(QV_CDECL *QvStubNoneFn)(void);
typedef void(QV_CDECL *QvExtCommandFn)(const char *name, const char *text);

/* Optional record a host offers through QvGameContext.host_extension. */
typedef struct QvHostExtension {
    uint32_t magic;                 /* QV_EXTENSION_MAGIC */
    uint8_t reserved_4[832];
    QvExtCommandFn ext_command;     /* hands a text to the host under a name */
} QvHostExtension;

/* The record the host passes with every call. */
typedef struct QvGameContext {
    uint32_t interface_magic;         /* QV_INTERFACE_MAGIC */
    QvSeededMd5HexFn seeded_md5_hex;  /* filled by the client */
    uint32_t reserved_8;
    uint32_t agent_module;            /* module handle of the agent, 0 if none */
    int32_t client_update_ready;      /* 1 when a new client library is staged */
    char guid_text[33];
    char message_prefix[32];          /* at most 31 characters */
    char reserved_85[17];
    char base_path[259];
    char home_path[259];
    char client_dir[260];             /* ends in a backslash */
    int32_t key_params[4];
    QvHostCallFn host_call;
    QvQueryFn query;
    QvPrintFn print;
    QvSendFn send;
    uint8_t reserved_912[8];
    QvSendToFn send_to;
    QvNotifyFn notify;
    uint32_t reserved_928;
    QvStubZeroFn client_stub_zero;    /* filled by the client */
    QvStubNoneFn client_stub_none;    /* filled by the client */
    QvHostExtension *host_extension;  /* 0 when the host has none */
} QvGameContext;

/* The two exports, both cdecl and undecorated. */
typedef int32_t(QV_CDECL *QvCbFn)(QvGameContext *ctx, int32_t code, int32_t arg, char *text, int32_t retries);
typedef int32_t(QV_CDECL *QvCaFn)(QvGameContext *ctx, int32_t budget_ms);

#ifdef __cplusplus
}
#endif

/* The layout checks, in whatever form the language has: C11 and C++11
   (and every MSVC C++) assert; in C89, C99 and C++98 an array of negative
   size fails the build instead. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || defined(_MSC_VER))
#define QV_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QV_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define QV_STATIC_ASSERT_JOIN2(a, b) a##b
#define QV_STATIC_ASSERT_JOIN(a, b) QV_STATIC_ASSERT_JOIN2(a, b)
#define QV_STATIC_ASSERT(cond, msg) typedef char QV_STATIC_ASSERT_JOIN(qv_layout_check_, __LINE__)[(cond) ? 1 : -1]
#endif

QV_STATIC_ASSERT(sizeof(void *) == 4, "the host interface is 32-bit");
QV_STATIC_ASSERT(offsetof(QvGameContext, interface_magic) == 0, "interface_magic");
QV_STATIC_ASSERT(offsetof(QvGameContext, seeded_md5_hex) == 4, "seeded_md5_hex");
QV_STATIC_ASSERT(offsetof(QvGameContext, reserved_8) == 8, "reserved_8");
QV_STATIC_ASSERT(offsetof(QvGameContext, agent_module) == 12, "agent_module");
QV_STATIC_ASSERT(offsetof(QvGameContext, client_update_ready) == 16, "client_update_ready");
QV_STATIC_ASSERT(offsetof(QvGameContext, guid_text) == 20, "guid_text");
QV_STATIC_ASSERT(offsetof(QvGameContext, message_prefix) == 53, "message_prefix");
QV_STATIC_ASSERT(offsetof(QvGameContext, reserved_85) == 85, "reserved_85");
QV_STATIC_ASSERT(offsetof(QvGameContext, base_path) == 102, "base_path");
QV_STATIC_ASSERT(offsetof(QvGameContext, home_path) == 361, "home_path");
QV_STATIC_ASSERT(offsetof(QvGameContext, client_dir) == 620, "client_dir");
QV_STATIC_ASSERT(offsetof(QvGameContext, key_params) == 880, "key_params");
QV_STATIC_ASSERT(offsetof(QvGameContext, host_call) == 896, "host_call");
QV_STATIC_ASSERT(offsetof(QvGameContext, query) == 900, "query");
QV_STATIC_ASSERT(offsetof(QvGameContext, print) == 904, "print");
QV_STATIC_ASSERT(offsetof(QvGameContext, send) == 908, "send");
QV_STATIC_ASSERT(offsetof(QvGameContext, reserved_912) == 912, "reserved_912");
QV_STATIC_ASSERT(offsetof(QvGameContext, send_to) == 920, "send_to");
QV_STATIC_ASSERT(offsetof(QvGameContext, notify) == 924, "notify");
QV_STATIC_ASSERT(offsetof(QvGameContext, reserved_928) == 928, "reserved_928");
QV_STATIC_ASSERT(offsetof(QvGameContext, client_stub_zero) == 932, "client_stub_zero");
QV_STATIC_ASSERT(offsetof(QvGameContext, client_stub_none) == 936, "client_stub_none");
QV_STATIC_ASSERT(offsetof(QvGameContext, host_extension) == 940, "host_extension");
QV_STATIC_ASSERT(sizeof(QvGameContext) == 944, "QvGameContext is 944 bytes");
QV_STATIC_ASSERT(offsetof(QvHostExtension, ext_command) == 836, "ext_command");

#endif /* QUORVANE_HOST_H */
