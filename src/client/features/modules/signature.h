// features/modules/signature.h -- signed module records: the release keys
// built into this client, the verification of a record's signature, and
// the check a module file must pass before it is loaded into the process,
// installed or staged.
//
// A record is signed when its strong digest (BLAKE2b-256 of the module) and
// its signature (Ed25519 under a release key) are both there and well
// formed; the signature covers the text of protocol/module_signature.h.  A
// client built without release keys (QV_RELEASE_PUBLIC_KEYS empty) checks
// MD5 digests only, as the database format allows: every signature test
// then fails and the module check always passes.  A client built with keys
// whose cryptography library fails to start at run time fails closed: no
// signature verifies and every module check refuses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/platform/platform.h"
#include "features/modules/module_db.h"
#include "quorvane/host.h"

namespace qv {

inline constexpr int kMaxReleaseKeys = 2;

// Release keys in force: 0 in an MD5-only build, else 1 or 2 (two while a
// deployment rotates its key), also when the cryptography did not start.
int release_key_count();

// BLAKE2b-256 of data as 64 upper-case hexadecimal characters and a NUL.
void strong_digest_hex(const void* data, size_t size, char out[65]);

// The record's signature verifies under one of the keys given, for the list
// of kind and platform the record stands in.  False for a record without
// the two fields or with either malformed.
bool record_signature_valid(char kind, char platform, const FileRecord& record,
                            const uint8_t (*keys)[32], int key_count);
// The same under the release keys in force (false in an MD5-only build).
bool record_signature_verifies(char kind, char platform, const FileRecord& record);

// A master's S line signature, or a host record's M line signature (the
// owning master's identifier, the host name as the reader keeps it, the
// port), verifies under the release keys in force: 128 hexadecimal
// characters over the text of protocol/module_signature.h.  False in an
// MD5-only build.
bool master_signature_verifies(int32_t id, const char* host, int32_t port, const char* signature);
bool host_signature_verifies(int32_t master_id, const char* host, int32_t port, const char* signature);

// The release keys in force, copied for a worker thread: the verification
// under such a copy touches nothing the host's thread uses (no memo), so it
// may run beside it.  Taken on the host's thread; count 0 in an MD5-only
// build, and also when the cryptography did not start (then nothing
// verifies, as above).
struct ReleaseKeySet {
    int count;
    uint8_t keys[kMaxReleaseKeys][32];
};
void release_keys_copy(ReleaseKeySet& out);
// As record_signature_verifies, master_signature_verifies and
// host_signature_verifies, under a copy of the keys, from any thread.
bool record_signature_checks(const ReleaseKeySet& keys, char kind, char platform, const FileRecord& record);
bool master_signature_checks(const ReleaseKeySet& keys, int32_t id, const char* host, int32_t port,
                             const char* signature);
bool host_signature_checks(const ReleaseKeySet& keys, int32_t master_id, const char* host, int32_t port,
                           const char* signature);

// Signature verifications made so far (record, S and M line signatures
// together; answers taken from the memo of recent ones do not count), for
// the tests and benchmarks of what an update costs; those of worker threads
// included.
uint32_t signature_verification_count();

// The check before every load, install and stage of a module of kind 'A'
// (agent) or 'C' (client): true only when the bytes match a record of the
// database's 'W' list of that kind in size, digests A and B and strong
// digest, and that record's signature verifies.  On a refusal it prints one
// console line that names the module and the reason (at most once per
// module and reason in 30 s, module_notice.h).  An MD5-only build passes
// every module and prints nothing.
bool CheckModuleBytes(QvGameContext* ctx, const void* data, size_t size, char kind, const char* name);
// The same for a module file, read in pieces (path as file_setup takes it).
bool CheckModuleFile(QvGameContext* ctx, const char* path, char kind);
// The same for a library opened for a checked load (plat::library_file_open
// of path; nullptr when it could not be opened), read through that open
// file from its start, so that the bytes checked are the bytes loaded.
bool CheckModuleLibrary(QvGameContext* ctx, plat::LibraryFile* file, const char* path, char kind);

// The digests the module check compares with the database's records.
struct ModuleDigests {
    uint64_t size;
    char a[33];
    char b[33];
    char strong[65];
};

// The digests of a library opened for a checked load, read through that
// open file from where its reading stands, in pieces of buffer's size.  It
// touches nothing but the file, the buffer and out, so a worker thread may
// make them while the host's thread goes on.  False when a read failed.
bool library_file_digests(plat::LibraryFile* file, ModuleDigests& out, uint8_t* buffer, size_t size);
// The check of CheckModuleLibrary for digests made before of the file
// opened for path (d nullptr when it could not be opened or read), with
// the same answer and the same refusal line.  Host's thread.
bool CheckModuleDigests(QvGameContext* ctx, const ModuleDigests* d, const char* path, char kind);

// Tests: puts other release keys in force (count 0 makes an MD5-only
// client); count -1 restores the built-in ones.
void release_keys_replace(const uint8_t (*keys)[32], int count);

}  // namespace qv
