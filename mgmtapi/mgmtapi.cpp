// mgmtapi.dll: the manager side of the Windows SNMP Manager API, for hosts
// whose own mgmtapi.dll cannot be used (Wine ships a stub that aborts). It
// speaks SNMPv1 over UDP through Windows Sockets: SnmpMgrOpen makes a session
// to one agent with a time-out and a retry count (each retry waits twice as
// long as the try before, as on Windows), SnmpMgrRequest sends a
// GetRequest or GetNextRequest with the caller's bindings and puts the
// agent's answer into them, SnmpMgrClose ends the session. SnmpMgrCtl sets
// the agent's UDP port (161 unless set).
//
// Memory follows the SNMP utility API: every value put into a binding is
// allocated with SnmpUtilMemAlloc, so that SnmpUtilVarBindListFree (or
// SnmpUtilAsnAnyFree) releases it together with the caller's own parts.
//
// The messages are built and read by snmpber.cpp, which includes no Windows
// header; this file only moves them and converts the answer.
#include <winsock2.h>
#include <windows.h>
#include <mgmtapi.h>
#include <snmp.h>
#include <stdlib.h>
#include <string.h>

#include "snmpber.h"

// The agent's UDP port when SnmpMgrCtl sets none.
static const u_short kSnmpPort = 161;
// Marks a live session, so that a stale or foreign pointer is refused.
static const DWORD kSessionMagic = 0x4D474D53;  // "SMGM"
// Most bindings in one request: a request must fit in one datagram anyway.
static const UINT kMaxBindings = 64;

struct MgrSession {
  DWORD magic;
  SOCKET socket;
  sockaddr_in agent;
  char* community;
  size_t communityLength;
  DWORD timeout;   // milliseconds the first try waits for the answer; doubled on each retry
  DWORD retries;   // tries after the first
  LONG nextRequestId;
  uint8_t* buffer;  // SNMPBER_MAX_MESSAGE bytes: the request, then each datagram received
};

// Resolves a dotted IPv4 address or a host name; false when neither works.
static bool ResolveAgent(const char* address, in_addr* result) {
  unsigned long numeric = inet_addr(address);
  if (numeric != INADDR_NONE || strcmp(address, "255.255.255.255") == 0) {
    result->s_addr = numeric;
    return true;
  }
  hostent* host = gethostbyname(address);
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4 || host->h_addr_list[0] == nullptr) {
    return false;
  }
  memcpy(&result->s_addr, host->h_addr_list[0], 4);
  return true;
}

// Releases what a session holds; it may be only partly made.
static void FreeSession(MgrSession* s) {
  if (s->socket != INVALID_SOCKET) closesocket(s->socket);
  free(s->community);
  free(s->buffer);
  s->magic = 0;
  free(s);
  WSACleanup();
}

// Opens a session to the agent at address (a dotted IPv4 address or a host
// name) with the given community. Each request waits timeout milliseconds
// for its answer and is sent again up to retries times, each time waiting
// twice as long as before. Null on failure,
// with the reason in the last error.
extern "C" LPSNMP_MGR_SESSION SNMP_FUNC_TYPE SnmpMgrOpen(LPSTR lpAgentAddress, LPSTR lpAgentCommunity,
                                                         INT nTimeOut, INT nRetries) {
  if (lpAgentAddress == nullptr || lpAgentCommunity == nullptr || nTimeOut < 0 || nRetries < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  WSADATA data;
  int started = WSAStartup(MAKEWORD(2, 2), &data);
  if (started != 0) {
    SetLastError((DWORD)started);
    return nullptr;
  }
  MgrSession* s = (MgrSession*)calloc(1, sizeof(MgrSession));
  if (s == nullptr) {
    WSACleanup();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  s->socket = INVALID_SOCKET;
  s->communityLength = strlen(lpAgentCommunity);
  s->community = (char*)malloc(s->communityLength + 1);
  s->buffer = (uint8_t*)malloc(SNMPBER_MAX_MESSAGE);
  if (s->community == nullptr || s->buffer == nullptr) {
    FreeSession(s);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  memcpy(s->community, lpAgentCommunity, s->communityLength + 1);
  s->agent.sin_family = AF_INET;
  s->agent.sin_port = htons(kSnmpPort);
  if (!ResolveAgent(lpAgentAddress, &s->agent.sin_addr)) {
    FreeSession(s);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  s->socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s->socket == INVALID_SOCKET) {
    DWORD error = (DWORD)WSAGetLastError();
    FreeSession(s);
    SetLastError(error);
    return nullptr;
  }
  s->timeout = (DWORD)nTimeOut;
  s->retries = (DWORD)nRetries;
  // A request id that differs between sessions and processes.
  s->nextRequestId = (LONG)((GetTickCount() ^ (GetCurrentProcessId() << 16) ^ (DWORD)(ULONG_PTR)s) & 0x3FFFFFFF);
  if (s->nextRequestId == 0) s->nextRequestId = 1;
  s->magic = kSessionMagic;
  return (LPSNMP_MGR_SESSION)s;
}

// The session behind a handle, or null when it is none of ours.
static MgrSession* SessionOf(LPSNMP_MGR_SESSION session) {
  MgrSession* s = (MgrSession*)session;
  if (s == nullptr || s->magic != kSessionMagic) return nullptr;
  return s;
}

// Ends a session and releases what it holds.
extern "C" WINBOOL SNMP_FUNC_TYPE SnmpMgrClose(LPSNMP_MGR_SESSION session) {
  MgrSession* s = SessionOf(session);
  if (s == nullptr) {
    SetLastError(SNMP_MGMTAPI_INVALID_SESSION);
    return FALSE;
  }
  FreeSession(s);
  return TRUE;
}

// Settings of a session. MGMCTL_SETAGENTPORT: lpvInBuffer holds the agent's
// UDP port as a UINT.
extern "C" WINBOOL SNMP_FUNC_TYPE SnmpMgrCtl(LPSNMP_MGR_SESSION session, DWORD dwCtlCode, LPVOID lpvInBuffer,
                                             DWORD cbInBuffer, LPVOID lpvOUTBuffer, DWORD cbOUTBuffer,
                                             LPDWORD lpcbBytesReturned) {
  (void)lpvOUTBuffer;
  (void)cbOUTBuffer;
  MgrSession* s = SessionOf(session);
  if (s == nullptr) {
    SetLastError(SNMP_MGMTAPI_INVALID_SESSION);
    return FALSE;
  }
  if (dwCtlCode != MGMCTL_SETAGENTPORT) {
    SetLastError(SNMP_MGMTAPI_INVALID_CTL);
    return FALSE;
  }
  if (lpvInBuffer == nullptr || cbInBuffer < sizeof(UINT) || *(UINT*)lpvInBuffer == 0 ||
      *(UINT*)lpvInBuffer > 0xFFFF) {
    SetLastError(SNMP_MGMTAPI_INVALID_BUFFER);
    return FALSE;
  }
  s->agent.sin_port = htons((u_short)*(UINT*)lpvInBuffer);
  if (lpcbBytesReturned != nullptr) *lpcbBytesReturned = 0;
  return TRUE;
}

static_assert(sizeof(UINT) == sizeof(uint32_t), "sub-identifiers are 32 bits");

// A block for what the caller frees with SnmpUtilMemFree.
static void* AllocForCaller(size_t size) { return SnmpUtilMemAlloc((UINT)size); }

// Converts one decoded value into a binding's value, allocating its parts
// with SnmpUtilMemAlloc. False when memory runs out; value is then NULL.
static bool ConvertValue(const SnmpBerValue* in, AsnAny* value) {
  memset(value, 0, sizeof(*value));
  value->asnType = ASN_NULL;
  switch (in->type) {
    case SNMPBER_INTEGER:
      value->asnValue.number = in->number;
      break;
    case SNMPBER_COUNTER32:
    case SNMPBER_GAUGE32:
    case SNMPBER_TIMETICKS:
    case SNMPBER_UINTEGER32:
      value->asnValue.unsigned32 = in->unsigned32;
      break;
    case SNMPBER_COUNTER64:
      value->asnValue.counter64.QuadPart = in->counter64;
      break;
    case SNMPBER_OCTETSTRING:
    case SNMPBER_IPADDRESS:
    case SNMPBER_OPAQUE:
      if (in->byteLength != 0) {
        uint8_t* stream = nullptr;
        if (!SnmpBerCopyBytes(in, AllocForCaller, &stream)) return false;
        value->asnValue.string.stream = stream;
        value->asnValue.string.length = (UINT)in->byteLength;
        value->asnValue.string.dynamic = TRUE;
      }
      break;
    case SNMPBER_OID: {
      uint32_t* ids = nullptr;
      if (!SnmpBerCopyIds(in->oid, in->oidLength, AllocForCaller, &ids)) return false;
      value->asnValue.object.ids = (UINT*)ids;
      value->asnValue.object.idLength = (UINT)in->oidLength;
      break;
    }
    default:  // NULL and the exceptions carry nothing
      break;
  }
  value->asnType = in->type;
  return true;
}

// Replaces a binding's name with the one the agent answered for.
static bool ReplaceName(const SnmpBerBinding* in, AsnObjectIdentifier* name) {
  uint32_t* ids = nullptr;
  if (!SnmpBerCopyIds(in->name, in->nameLength, AllocForCaller, &ids)) return false;
  SnmpUtilOidFree(name);
  name->ids = (UINT*)ids;
  name->idLength = (UINT)in->nameLength;
  return true;
}

// Waits until deadline (GetTickCount64) for a datagram from the agent; its
// length, or 0 when none came in time. Datagrams from any other sender are dropped.
static int ReceiveFromAgent(MgrSession* s, ULONGLONG deadline) {
  for (;;) {
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) return 0;
    ULONGLONG left = deadline - now;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s->socket, &readable);
    timeval wait = {(long)(left / 1000), (long)((left % 1000) * 1000)};
    int ready = select(0, &readable, nullptr, nullptr, &wait);
    if (ready <= 0) {
      if (ready == SOCKET_ERROR) Sleep(1);  // never spin on a failing select
      continue;
    }
    sockaddr_in from;
    int fromLength = sizeof(from);
    int got = recvfrom(s->socket, (char*)s->buffer, SNMPBER_MAX_MESSAGE, 0, (sockaddr*)&from, &fromLength);
    // An ICMP port-unreachable shows up as WSAECONNRESET: nothing listens
    // yet; keep waiting for the time-out like for a silent agent.
    if (got <= 0) continue;
    if (fromLength < (int)sizeof(from) || from.sin_family != AF_INET ||
        from.sin_addr.s_addr != s->agent.sin_addr.s_addr || from.sin_port != s->agent.sin_port) {
      continue;
    }
    return got;
  }
}

// The wait of the next try: twice this one's, held below about 24 days so
// that doubling never overflows whatever the retry count.
static ULONGLONG NextTryWait(ULONGLONG wait) {
  const ULONGLONG kLongest = 0x7FFFFFFFull;
  return wait >= kLongest / 2 ? kLongest : wait * 2;
}

// Sends the caller's bindings to the agent in a request of requestType
// (GetRequest or GetNextRequest) and waits for the matching answer, sending
// the request again after each time-out up to the session's retry count,
// each try waiting twice as long as the one before.
// On an answer: TRUE, with the error status and index set and each binding's
// value replaced by the agent's (the old value freed with
// SnmpUtilAsnAnyFree; for GetNextRequest the name too). Answers that do not
// decode, that carry another request id or community, or that do not answer
// every binding are ignored. FALSE with the last error SNMP_MGMTAPI_TIMEOUT
// when no answer came, or another error for a bad call.
extern "C" SNMPAPI SNMP_FUNC_TYPE SnmpMgrRequest(LPSNMP_MGR_SESSION session, BYTE requestType,
                                                 RFC1157VarBindList* variableBindings, AsnInteger* errorStatus,
                                                 AsnInteger* errorIndex) {
  MgrSession* s = SessionOf(session);
  if (s == nullptr) {
    SetLastError(SNMP_MGMTAPI_INVALID_SESSION);
    return SNMPAPI_ERROR;
  }
  if ((requestType != SNMP_PDU_GET && requestType != SNMP_PDU_GETNEXT) || variableBindings == nullptr ||
      variableBindings->len == 0 || variableBindings->len > kMaxBindings || variableBindings->list == nullptr ||
      errorStatus == nullptr || errorIndex == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return SNMPAPI_ERROR;
  }
  UINT count = variableBindings->len;
  SnmpBerOid names[kMaxBindings];
  for (UINT i = 0; i < count; i++) {
    names[i].ids = (const uint32_t*)variableBindings->list[i].name.ids;
    names[i].length = variableBindings->list[i].name.idLength;
  }
  SnmpBerBinding* answer = (SnmpBerBinding*)malloc(count * sizeof(SnmpBerBinding));
  uint8_t* request = (uint8_t*)malloc(SNMPBER_MAX_MESSAGE);
  if (answer == nullptr || request == nullptr) {
    free(answer);
    free(request);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return SNMPAPI_ERROR;
  }
  LONG requestId = s->nextRequestId;
  s->nextRequestId = requestId >= 0x7FFFFFFF ? 1 : requestId + 1;
  size_t requestLength = SnmpBerEncodeRequest(request, SNMPBER_MAX_MESSAGE, requestType, requestId,
                                              (const uint8_t*)s->community, s->communityLength, names, count);
  if (requestLength == 0) {
    free(answer);
    free(request);
    SetLastError(SNMP_MGMTAPI_INVALID_BUFFER);
    return SNMPAPI_ERROR;
  }

  bool answered = false;
  SnmpBerResponse response;
  // Each try waits twice as long as the one before, as the platform's
  // manager library does: 1000 ms with one retry waits 1000 + 2000 ms.
  ULONGLONG wait = s->timeout;
  for (DWORD attempt = 0; !answered && attempt <= s->retries; attempt++, wait = NextTryWait(wait)) {
    if (sendto(s->socket, (const char*)request, (int)requestLength, 0, (const sockaddr*)&s->agent,
               sizeof(s->agent)) == SOCKET_ERROR) {
      // A send that fails now may go through on the next try; the wait
      // keeps the timing of a lost request.
    }
    ULONGLONG deadline = GetTickCount64() + wait;
    for (;;) {
      int got = ReceiveFromAgent(s, deadline);
      if (got == 0) break;
      memset(&response, 0, sizeof(response));
      if (SnmpBerDecodeAnswer(s->buffer, (size_t)got, requestId, (const uint8_t*)s->community,
                              s->communityLength, &response, answer, count) == SNMPBER_OK) {
        answered = true;
        break;
      }
    }
  }
  free(request);
  if (!answered) {
    free(answer);
    SetLastError(SNMP_MGMTAPI_TIMEOUT);
    return SNMPAPI_ERROR;
  }

  bool memoryOk = true;
  for (UINT i = 0; i < count; i++) {
    SnmpVarBind* binding = &variableBindings->list[i];
    if (requestType == SNMP_PDU_GETNEXT && !ReplaceName(&answer[i], &binding->name)) memoryOk = false;
    SnmpUtilAsnAnyFree(&binding->value);
    if (!ConvertValue(&answer[i].value, &binding->value)) memoryOk = false;
  }
  free(answer);
  *errorStatus = response.errorStatus;
  *errorIndex = response.errorIndex;
  if (!memoryOk) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return SNMPAPI_ERROR;
  }
  return SNMPAPI_NOERROR;
}
