// The set requests and user traps that other processes hand to the running
// instance: the exported functions, the writable objects' identifiers, the
// results, and the layout of the SNMP value a set request carries. Standard
// headers only.
#ifndef TVX_SETDATA_CONTRACT_H
#define TVX_SETDATA_CONTRACT_H

#include <stddef.h>
#include <stdint.h>

// Identifiers of the writable objects.
enum : uint32_t {
  kSetGenericTrapText = 1120,
  kSetRemoveClient = 1127,
  kSetServerRole = 1142,
  kSetServerRoleDetail = 1143,
};

// Results of SubServiceSetData.
enum : uint32_t {
  kSetResultDone = 0,       // the value was taken and stored
  kSetResultFailed = 2,     // no mutex in time, not an octet string, unknown id, or storing failed
  kSetResultNoAgent = 3,    // no running instance
};

enum : uint8_t { kAsnOctetString = 4 };

// The SNMP value of a set request in the layout of the Windows SNMP API's
// AsnAny, packed to 4 bytes. Only the octet-string form is taken.
#pragma pack(push, 4)
struct SetRequestValue {
  uint8_t asnType;            // 4: octet string
  uint8_t pad[3];
  const uint8_t* stream;      // the bytes, not necessarily NUL-terminated
  uint32_t length;            // number of bytes
  uint32_t dynamic;           // owned by the caller; not used here
};
#pragma pack(pop)
static_assert(offsetof(SetRequestValue, stream) == 4, "octet string pointer offset");
static_assert(offsetof(SetRequestValue, length) == 4 + sizeof(void*), "octet string length offset");

// Longest texts the set requests store, without the NUL.
enum : uint32_t {
  kTrapTextChars = 255,
  kClientNameChars = 15,
  kServerRoleChars = 64,
  kServerRoleDetailChars = 512,
  kSetRequestWaitMs = 13000,  // a set request waits this long for the host mutex
  kUserTrapWaitMs = 20000,    // a user trap waits this long
};

// Values of the server-role key (TVX_IDENTITY_KEY), REG_SZ.
#define TVX_SERVER_ROLE_VALUE "ServerRole"
#define TVX_SERVER_ROLE_DETAIL_VALUE "ServerRoleDetail"

// Names of the exports, and their types.
#define TVX_SETDATA_EXPORT "SubServiceSetData"
#define TVX_USERTRAP_EXPORT "sendTvxUserTrap"
typedef uint32_t (*SubServiceSetDataFn)(uint32_t id, void* reserved, const SetRequestValue* value);
typedef uint32_t (*SendTvxUserTrapFn)(const char* text);

#endif
