// The client table of the store: the 100-byte row that each management
// client's INI file becomes, the 8-byte "ClientModTime", their value names,
// and the keys and settings of client pickup. Standard headers only, so that
// the row builder and the decoders also build natively.
#ifndef TVX_CLIENTS_CONTRACT_H
#define TVX_CLIENTS_CONTRACT_H

#include <stddef.h>
#include <stdint.h>

#include "contract/recordfields.h"

// A row of the client table, "ClientTable" plus its index ("%s%03X"),
// REG_BINARY, exactly these 100 bytes.
struct ClientRow {
  uint32_t index;             // equals the index in the value name, little-endian
  char computerName[16];      // NUL-terminated, at most 15 characters
  uint8_t ipxNetwork[4];      // in text order; all 0xFF when not given
  uint8_t ipxNode[6];         // in text order; all 0xFF when not given
  uint8_t ipv4[4];            // network byte order; 0xFFFFFFFF when not given
  uint8_t community[49];      // decoded bytes; 34..39 start at 0xFF, the rest at 0
  uint8_t communityLength;    // number of valid community bytes
  uint8_t guid[16];           // the row's key, in text order
};
static_assert(sizeof(ClientRow) == 100, "a client row is 100 bytes");
static_assert(offsetof(ClientRow, computerName) == 4, "computer name offset");
static_assert(offsetof(ClientRow, ipxNetwork) == 20, "IPX network offset");
static_assert(offsetof(ClientRow, ipxNode) == 24, "IPX node offset");
static_assert(offsetof(ClientRow, ipv4) == 30, "IPv4 address offset");
static_assert(offsetof(ClientRow, community) == 34, "community offset");
static_assert(offsetof(ClientRow, communityLength) == 83, "community length offset");
static_assert(offsetof(ClientRow, guid) == 84, "client GUID offset");

// Fields of a client row, in the order they show. The community is a
// credential: only its length shows, never its bytes.
enum : uint8_t {
  kClientIndex, kClientName, kClientIpx, kClientIpv4, kClientCommunityLength, kClientGuid, kClientFieldCount
};
inline constexpr RecordField kClientRowFields[kClientFieldCount] = {
    {.label = "row index", .jsonKey = "index", TVX_AT(ClientRow, index), .kind = kFieldU32},
    {.label = "computer name", .jsonKey = "computerName", TVX_AT(ClientRow, computerName), .kind = kFieldText},
    {.label = "IPX address", .jsonKey = "ipx", .offset = offsetof(ClientRow, ipxNetwork), .width = 10,
     .kind = kFieldIpx, .notFilled = "not given"},
    {.label = "IPv4 address", .jsonKey = "ipv4", TVX_AT(ClientRow, ipv4), .kind = kFieldIpv4,
     .notFilled = "not given"},
    {.label = "community", .jsonKey = "communityLength", TVX_AT(ClientRow, communityLength), .kind = kFieldByte,
     .unit = " bytes (not shown)"},
    {.label = "client GUID", .jsonKey = "guid", TVX_AT(ClientRow, guid), .kind = kFieldHex},
};

// Row fields as byte ranges of the row, for the decoders that must never
// write outside them: the IPX address (network then node), the community.
enum : uint32_t {
  kClientIpxOffset = 20,
  kClientIpxSize = 10,
  kClientCommunityOffset = 34,
  kClientCommunitySize = 49,
  kClientGuidSize = 16,
  kClientUnsetFirst = 20,     // a fresh row holds 0xFF at offsets 20 to 39
  kClientUnsetEnd = 40,
};

// "ClientModTime": when the table was last counted or changed, in UTC;
// all zero while the table has no rows.
struct ClientModTimeRecord {
  uint8_t year[2];    // big-endian
  uint8_t month;      // month plus 1: January is 2
  uint8_t day;        // day of the month plus 1
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint8_t zero;
};
static_assert(sizeof(ClientModTimeRecord) == 8, "ClientModTime is 8 bytes");

// Fields of "ClientModTime".
inline constexpr RecordField kClientModTimeFields[1] = {
    {.label = "changed", .jsonKey = "changedUtc", .offset = 0, .width = 8, .kind = kFieldModTime, .unit = " UTC",
     .notFilled = "all zero (no clients)"},
};

#define TVX_CLIENT_ROW_PREFIX "ClientTable"
#define TVX_CLIENT_MODTIME_VALUE "ClientModTime"

// The client table is enumerated with a name buffer of 20 characters and a
// data buffer of one row; a value that fits neither ends the enumeration.
enum : uint32_t {
  kClientEnumNameChars = 20,
  kClientRowSize = sizeof(ClientRow),
};

// Client pickup. "ClientIni" under TVX_HOST_SETTINGS_KEY switches it on; the
// NETLOGON share may hold a pointer file naming the drop directory.
#define TVX_CLIENT_SWITCH_VALUE "ClientIni"
#define TVX_CLIENT_SHARE "NETLOGON"
#define TVX_CLIENT_POINTER_FILE "TVXCLNT.INI"
#define TVX_CLIENT_POINTER_SECTION "Options"
#define TVX_CLIENT_POINTER_KEY "DestinationDirectory"
#define TVX_CLIENT_DEFAULT_DIRECTORY "%SystemRoot%\\system32\\tvxmgmt\\tvxdata"
#define TVX_CLIENT_FILE_PATTERN "*.INI"
#define TVX_CLIENT_SECTION "ClientData"

// The community that a client file without a "Community" key gets: the
// REG_SZ "DefaultClientCommunity" under TVX_SERVICE_PARAMETERS_KEY, 12 hex
// digits in the suite's scrambled form; without a usable setting, this text.
#define TVX_DEFAULT_COMMUNITY_VALUE "DefaultClientCommunity"
#define TVX_DEFAULT_CLIENT_COMMUNITY "5A1C3E7B9D40"
enum : uint32_t { kClientCommunityDigits = 12 };

#endif
