// mgmtapi.dll under Wine. Against a scripted agent in the test process (a UDP
// socket on a free loopback port, reached through SnmpMgrCtl): the request on
// the wire, every kind of answer value and its release with
// SnmpUtilVarBindListFree, the retry after a time-out, answers that must be
// ignored, answers from another port or address dropped, a host name, the
// request id's wrap (on the library's code linked in), error statuses, bad
// calls. Against Net-SNMP's snmpd on
// 127.0.0.1:161 (the Snmpd cases, run by tests/support/with-snmpd.sh): fixed
// integer answers, noSuchName, a wrong community, the library loaded from the
// system folder, the stand-in "SNMP" service running.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <mgmtapi.h>
#include <snmp.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ber_build.h"

using ber::Bytes;

namespace {

// The functions are reached through pointers fetched at run time, so a test can choose which
// mgmtapi.dll it loads instead of linking to one. Parameters and calling convention must agree
// with the declarations in mgmtapi.h, since the casts in Bind hide a difference from the compiler.
typedef LPSNMP_MGR_SESSION(SNMP_FUNC_TYPE* OpenFn)(LPSTR, LPSTR, INT, INT);
typedef WINBOOL(SNMP_FUNC_TYPE* CloseFn)(LPSNMP_MGR_SESSION);
typedef SNMPAPI(SNMP_FUNC_TYPE* RequestFn)(LPSNMP_MGR_SESSION, BYTE, RFC1157VarBindList*, AsnInteger*, AsnInteger*);
typedef WINBOOL(SNMP_FUNC_TYPE* CtlFn)(LPSNMP_MGR_SESSION, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD);

// The manager API of one loaded module.
struct Manager {
  // All members stay null until Bind finds the module and its exports; the tests check them before
  // the first call.
  HMODULE module = nullptr;
  OpenFn open = nullptr;
  CloseFn close = nullptr;
  RequestFn request = nullptr;
  CtlFn ctl = nullptr;
};

// A null module means the running program's own file.
std::string ModulePath(HMODULE module) {
  char path[MAX_PATH] = "";
  GetModuleFileNameA(module, path, sizeof(path));
  return path;
}

// Looks up the four exports. A null module or an export that is not found leaves null pointers for
// the caller to check. The module stays loaded, so the pointers remain usable until the process
// ends.
Manager Bind(HMODULE module) {
  Manager m;
  m.module = module;
  if (module == nullptr) return m;
  m.open = (OpenFn)(void*)GetProcAddress(module, "SnmpMgrOpen");
  m.close = (CloseFn)(void*)GetProcAddress(module, "SnmpMgrClose");
  m.request = (RequestFn)(void*)GetProcAddress(module, "SnmpMgrRequest");
  m.ctl = (CtlFn)(void*)GetProcAddress(module, "SnmpMgrCtl");
  return m;
}

// The project's library from the folder of this program (build/bin), by its
// full path: Wine loads that file, not its own stub.
const Manager& Ours() {
  // Loads once, at the first call, and returns the same object afterwards.
  static Manager m = [] {
    std::string path = ModulePath(nullptr);
    // Keeps everything up to and including the last backslash, so C:\bin\test.exe gives
    // C:\bin\mgmtapi.dll. Without a backslash, npos + 1 wraps to 0 and only the bare file name
    // remains.
    path = path.substr(0, path.find_last_of('\\') + 1) + "mgmtapi.dll";
    return Bind(LoadLibraryA(path.c_str()));
  }();
  return m;
}

// A binding list as the agent's callers make it: bindings and names from
// the SNMP utility allocator, each value NULL.
struct VarBinds {
  SnmpVarBindList list = {nullptr, 0};
  // Uses SnmpUtilMemAlloc throughout because the destructor releases the list with
  // SnmpUtilVarBindListFree, which expects memory from that allocator. Do not copy an object of
  // this type: both would hold the same pointers and free them twice.
  explicit VarBinds(const std::vector<std::vector<uint32_t>>& names) {
    list.list = (SnmpVarBind*)SnmpUtilMemAlloc((UINT)(names.size() * sizeof(SnmpVarBind)));
    list.len = (UINT)names.size();
    for (size_t i = 0; i < names.size(); i++) {
      SnmpVarBind* b = &list.list[i];
      b->name.ids = (UINT*)SnmpUtilMemAlloc((UINT)(names[i].size() * sizeof(UINT)));
      memcpy(b->name.ids, names[i].data(), names[i].size() * sizeof(UINT));
      b->name.idLength = (UINT)names[i].size();
      // A NULL value owns no memory, so the list can be freed correctly even when no answer is put
      // into it.
      b->value.asnType = ASN_NULL;
    }
  }
  // Frees the list as it is now, including names and values that a successful request has put in.
  ~VarBinds() { SnmpUtilVarBindListFree(&list); }
  AsnAny& value(size_t i = 0) { return list.list[i].value; }
};

// Makes a copy, so the result can be compared without regard to the lifetime of the list.
std::vector<uint32_t> Name(const AsnObjectIdentifier& oid) {
  return std::vector<uint32_t>(oid.ids, oid.ids + oid.idLength);
}

// An SNMP agent of the test's own on 127.0.0.1 and a free port: for each
// request it receives, the script returns the datagrams to send back (none:
// the request is lost).
class FakeAgent {
 public:
  // Runs on the agent's thread with the number of the request, counted from 0. Whatever a script
  // captures by reference must live until the agent is destroyed.
  typedef std::function<std::vector<Bytes>(const ber::Request& request, int index)> Script;

  explicit FakeAgent(Script script, const char* on = "127.0.0.1") : script_(std::move(script)) {
    socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(on);
    // Shared, so that a test can answer from the same port on another address.
    BOOL share = TRUE;
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, (const char*)&share, sizeof(share));
    bind(socket_, (sockaddr*)&address, sizeof(address));
    int length = sizeof(address);
    getsockname(socket_, (sockaddr*)&address, &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeAgent() {
    stop_ = true;
    thread_.join();
    closesocket(socket_);
  }
  UINT port() const { return port_; }
  std::vector<ber::Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Where the last request came from: the manager's socket.
  sockaddr_in sender() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sender_;
  }
  // GetTickCount64 when each request arrived.
  std::vector<ULONGLONG> arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }

 private:
  void Serve() {
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(socket_, &readable);
      timeval wait = {0, 20000};
      if (select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
      sockaddr_in from = {};
      int fromLength = sizeof(from);
      int got = recvfrom(socket_, (char*)buffer.data(), (int)buffer.size(), 0, (sockaddr*)&from, &fromLength);
      if (got <= 0) continue;
      ber::Request request;
      bool parsed = ber::ParseRequest(buffer.data(), (size_t)got, &request);
      int index;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        index = (int)requests_.size();
        requests_.push_back(parsed ? request : ber::Request());
        arrivals_.push_back(GetTickCount64());
        sender_ = from;
      }
      for (const Bytes& answer : script_(request, index)) {
        sendto(socket_, (const char*)answer.data(), (int)answer.size(), 0, (sockaddr*)&from, fromLength);
      }
    }
  }

  Script script_;
  SOCKET socket_;
  UINT port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<ber::Request> requests_;
  std::vector<ULONGLONG> arrivals_;
  sockaddr_in sender_ = {};
};

// The answer to a request with one value per binding, as an agent gives it.
Bytes AnswerWith(const ber::Request& r, const Bytes& value, int64_t errorStatus = 0, int64_t errorIndex = 0) {
  Bytes bindings;
  // Echoes each name in its order with the same value, and below the community and id too, so the
  // answer matches the request by default.
  for (const auto& name : r.names) bindings = ber::Cat({bindings, ber::Binding(name, value)});
  return ber::Message(r.community, r.requestId, errorStatus, errorIndex, bindings);
}

// The default name of the tests with the scripted agent; snmpd answers the same one with 2, see
// kFixed.
const std::vector<uint32_t> kCondition = {1, 3, 6, 1, 4, 1, 99999, 8, 1, 3, 0};
const char kCommunity[] = "tvx-test";

class ManagerTest : public ::testing::Test {
 protected:
  // Winsock has to be started before FakeAgent or FreePort opens a socket. The derived SnmpdTest
  // inherits this.
  static void SetUpTestSuite() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  // Fatal checks in SetUp keep the test body from running, so no test calls through a null
  // pointer.
  void SetUp() override {
    const Manager& m = Ours();
    ASSERT_NE(m.module, nullptr) << "build/bin/mgmtapi.dll did not load";
    ASSERT_TRUE(m.open && m.close && m.request && m.ctl);
  }
  // Closes the session a test left open. A test that closes one itself must set session_ to null,
  // or it would be closed twice here.
  void TearDown() override {
    if (session_ != nullptr) {
      EXPECT_TRUE(Ours().close(session_));
    }
  }
  // A session to the port with the given time-out and retries.
  LPSNMP_MGR_SESSION Open(UINT port, int timeout = 100, int retries = 1, const char* community = kCommunity) {
    // SnmpMgrOpen has no parameter for the port, so the session is opened first and then pointed
    // at the agent's port with SnmpMgrCtl. session_ holds only one session: close the old one
    // before calling this again.
    session_ = Ours().open((LPSTR) "127.0.0.1", (LPSTR)community, timeout, retries);
    EXPECT_NE(session_, nullptr) << GetLastError();
    if (session_ != nullptr) {
      EXPECT_TRUE(Ours().ctl(session_, MGMCTL_SETAGENTPORT, &port, sizeof(port), nullptr, 0, nullptr));
    }
    return session_;
  }
  // Sets status and index to -1 first, so that a 0 found afterwards was written by the call. The
  // request goes through the project's library, so session_ must come from there too.
  SNMPAPI Get(VarBinds* binds, BYTE type = SNMP_PDU_GET) {
    status_ = -1;
    index_ = -1;
    return Ours().request(session_, type, &binds->list, &status_, &index_);
  }
  LPSNMP_MGR_SESSION session_ = nullptr;
  AsnInteger status_ = -1;
  AsnInteger index_ = -1;
};

// A port where nothing listens: bound once, then closed again.
UINT FreePort() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, (sockaddr*)&address, sizeof(address));
  int length = sizeof(address);
  // Has to come before closesocket, while the socket still holds the port.
  getsockname(s, (sockaddr*)&address, &length);
  closesocket(s);
  return ntohs(address.sin_port);
}

}  // namespace

// The loader reports the path of the file it mapped, so equal paths rule out a library of the same
// name from another folder.
TEST_F(ManagerTest, TheLibraryIsTheProjectsOwnFromTheProgramFolder) {
  std::string path = ModulePath(Ours().module);
  std::string self = ModulePath(nullptr);
  EXPECT_EQ(path, self.substr(0, self.find_last_of('\\') + 1) + "mgmtapi.dll");
}

// Each case gets its own agent and session. The value is checked while the binding list is alive,
// the list is then freed, and last the request that the agent recorded is compared field by field.
TEST_F(ManagerTest, GetRequestOnTheWireAndEveryAnswerValueFreedByTheUtilityApi) {
  struct Case {
    const char* what;
    Bytes value;
    std::function<void(const AsnAny&)> check;
  } cases[] = {
      {"integer", ber::Int(-300), [](const AsnAny& v) {
         EXPECT_EQ(v.asnType, ASN_INTEGER);
         EXPECT_EQ(v.asnValue.number, -300);
       }},
      {"octet string", ber::Str("condition ok"), [](const AsnAny& v) {
         // Fatal, because the type decides which member of the union may be read. It ends only
         // this lambda, not the test.
         ASSERT_EQ(v.asnType, ASN_OCTETSTRING);
         EXPECT_EQ(std::string((const char*)v.asnValue.string.stream, v.asnValue.string.length), "condition ok");
         // The dynamic flag tells the SNMP utility functions that the bytes were allocated and
         // have to be freed with the value.
         EXPECT_TRUE(v.asnValue.string.dynamic);
       }},
      {"empty string", ber::Str(""), [](const AsnAny& v) {
         EXPECT_EQ(v.asnType, ASN_OCTETSTRING);
         EXPECT_EQ(v.asnValue.string.length, 0u);
       }},
      {"identifier", ber::Oid({1, 3, 6, 1, 4, 1, 4000000000u}), [](const AsnAny& v) {
         // The last id is above INT32_MAX, so handling it as a signed number would show.
         ASSERT_EQ(v.asnType, ASN_OBJECTIDENTIFIER);
         EXPECT_EQ(Name(v.asnValue.object), (std::vector<uint32_t>{1, 3, 6, 1, 4, 1, 4000000000u}));
       }},
      {"address", ber::Str(std::string("\x7F\0\0\x01", 4), 0x40), [](const AsnAny& v) {
         ASSERT_EQ(v.asnType, ASN_IPADDRESS);
         ASSERT_EQ(v.asnValue.address.length, 4u);
         EXPECT_EQ(v.asnValue.address.stream[0], 127);
       }},
      {"counter", ber::Tlv(0x41, {0x00, 0xFF, 0xFF, 0xFF, 0xFE}), [](const AsnAny& v) {
         // The leading zero byte only keeps the number positive in BER; the counter itself uses
         // all 32 bits.
         EXPECT_EQ(v.asnType, ASN_COUNTER32);
         EXPECT_EQ(v.asnValue.counter, 0xFFFFFFFEu);
       }},
      {"timeticks", ber::Int(4711, 0x43), [](const AsnAny& v) {
         EXPECT_EQ(v.asnType, ASN_TIMETICKS);
         EXPECT_EQ(v.asnValue.ticks, 4711u);
       }},
      {"counter64", ber::Tlv(0x46, {1, 0, 0, 0, 0, 0, 0, 2}), [](const AsnAny& v) {
         EXPECT_EQ(v.asnType, ASN_COUNTER64);
         // The first and last bytes differ, so a mix-up of the byte order or of the two halves
         // would be noticed.
         EXPECT_EQ(v.asnValue.counter64.QuadPart, 0x0100000000000002ull);
       }},
      {"noSuchObject", ber::Null(0x80), [](const AsnAny& v) { EXPECT_EQ(v.asnType, SNMP_EXCEPTION_NOSUCHOBJECT); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAgent agent([&](const ber::Request& r, int) { return std::vector<Bytes>{AnswerWith(r, c.value)}; });
    Open(agent.port());
    {
      VarBinds binds({kCondition});
      ASSERT_EQ(Get(&binds), SNMPAPI_NOERROR) << GetLastError();
      EXPECT_EQ(status_, 0);
      EXPECT_EQ(index_, 0);
      c.check(binds.value());
      EXPECT_EQ(Name(binds.list.list[0].name), kCondition);
    }  // SnmpUtilVarBindListFree releases what the answer put in
    std::vector<ber::Request> seen = agent.requests();
    // Exactly one request: the answer arrived in time and no retry was sent.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].version, 0);
    EXPECT_EQ(seen[0].community, kCommunity);
    EXPECT_EQ(seen[0].pduType, SNMP_PDU_GET);
    EXPECT_EQ(seen[0].errorStatus, 0);
    EXPECT_EQ(seen[0].names, std::vector<std::vector<uint32_t>>{kCondition});
    EXPECT_EQ(seen[0].valueTags, std::vector<uint8_t>{ASN_NULL});
    EXPECT_TRUE(Ours().close(session_));
    // Tells TearDown that there is nothing left to close.
    session_ = nullptr;
  }
}

TEST_F(ManagerTest, ALostRequestIsSentAgainWithTheSameIdAfterTheTimeOut) {
  // retries, requests lost before the agent answers, whether an answer comes
  struct Case {
    int retries;
    int lost;
    bool answered;
  } cases[] = {{1, 1, true}, {0, 1, false}, {1, 2, false}, {2, 2, true}, {3, 100, false}};
  // With one retry and one loss, request 0 is dropped and request 1 is answered with the value 1.
  // With no retry the same loss is final. Three retries with 100 losses send four requests and
  // then give up.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "retries " << c.retries << ", lost " << c.lost);
    FakeAgent agent([&](const ber::Request& r, int index) {
      if (index < c.lost) return std::vector<Bytes>{};
      // The value is the number of the try, so the result shows which one was answered.
      return std::vector<Bytes>{AnswerWith(r, ber::Int(index))};
    });
    Open(agent.port(), 100, c.retries);
    VarBinds binds({kCondition});
    // Clears the error code, so that a time-out left by an earlier case cannot pass for this
    // one's.
    SetLastError(0);
    SNMPAPI result = Get(&binds);
    if (c.answered) {
      ASSERT_EQ(result, SNMPAPI_NOERROR);
      EXPECT_EQ(binds.value().asnValue.number, c.lost);
    } else {
      EXPECT_EQ(result, SNMPAPI_ERROR);
      EXPECT_EQ(GetLastError(), (DWORD)SNMP_MGMTAPI_TIMEOUT);
      // A failed request must leave the caller's binding as it was.
      EXPECT_EQ(binds.value().asnType, ASN_NULL);
    }
    std::vector<ber::Request> seen = agent.requests();
    // Sending stops at the first answered try, which is number lost + 1; otherwise the first try
    // and all retries go out.
    ASSERT_EQ((int)seen.size(), c.answered ? c.lost + 1 : c.retries + 1);
    // The id stays the same over all tries, so a late answer to an earlier one still matches.
    for (const ber::Request& r : seen) EXPECT_EQ(r.requestId, seen[0].requestId);
    EXPECT_TRUE(Ours().close(session_));
    session_ = nullptr;
  }
}

// Each retry waits twice as long as the try before, as the platform's
// manager library does: with a time-out T and three retries the request goes
// out at 0, T, 3T and 7T, and the call gives up at 15T. Only lower bounds
// are checked: a wait never ends before its time-out. Each is taken from the
// call's start: the fake agent stamps a request when its thread gets to
// it, which on a busy machine can be late for one and not the next, so the
// time between two stamps can be shorter than the wait between the sends.
TEST_F(ManagerTest, EachRetryWaitsTwiceAsLongAsTheTryBefore) {
  const ULONGLONG kT = 150;
  const ULONGLONG kSlack = 20;  // the tick count's granularity
  FakeAgent agent([](const ber::Request&, int) { return std::vector<Bytes>{}; });
  Open(agent.port(), (int)kT, 3);
  VarBinds binds({kCondition});
  ULONGLONG began = GetTickCount64();
  EXPECT_EQ(Get(&binds), SNMPAPI_ERROR);
  ULONGLONG spent = GetTickCount64() - began;
  EXPECT_EQ(GetLastError(), (DWORD)SNMP_MGMTAPI_TIMEOUT);
  EXPECT_GE(spent, 15 * kT - kSlack);
  std::vector<ULONGLONG> at;
  for (int i = 0; i < 100 && (at = agent.arrivals()).size() < 4; i++) Sleep(10);
  ASSERT_EQ(at.size(), 4u);
  for (size_t i = 1; i < at.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_GE(at[i] - began, ((kT << i) - kT) - kSlack);
  }
}

TEST_F(ManagerTest, AnswersThatDoNotMatchTheRequestAreIgnored) {
  // Six unusable datagrams go out before the right one. Those that carry a readable value hold 1,
  // 2 or 3, so the 11 at the end proves which answer was taken.
  FakeAgent agent([](const ber::Request& r, int) {
    Bytes right = AnswerWith(r, ber::Int(11));
    Bytes twoBindings = ber::Message(r.community, r.requestId, 0, 0,
                                     ber::Cat({ber::Binding(r.names[0], ber::Int(1)), ber::Binding(r.names[0], ber::Int(2))}));
    return std::vector<Bytes>{
        ber::Message(r.community, r.requestId + 1, 0, 0, ber::Binding(r.names[0], ber::Int(1))),   // wrong id
        ber::Message("other", r.requestId, 0, 0, ber::Binding(r.names[0], ber::Int(2))),            // wrong community
        Bytes(right.begin(), right.end() - 1),                                                       // truncated
        ber::Message(r.community, r.requestId, 0, 0, ber::Binding(r.names[0], ber::Int(3)), 0xA0),  // not an answer
        ber::Message(r.community, r.requestId, 0, 0, ber::Binding(r.names[0], ber::Tlv(0x02, Bytes(9, 1)))),  // huge
        twoBindings,
        right,
    };
  });
  // No retries and a long time-out: the library must drop the bad datagrams and go on listening
  // within the same try.
  Open(agent.port(), 2000, 0);
  VarBinds binds({kCondition});
  ASSERT_EQ(Get(&binds), SNMPAPI_NOERROR) << GetLastError();
  EXPECT_EQ(binds.value().asnType, ASN_INTEGER);
  EXPECT_EQ(binds.value().asnValue.number, 11);
  // A bad answer must not cause the request to be sent again.
  EXPECT_EQ(agent.requests().size(), 1u);
}

TEST_F(ManagerTest, OnlyMismatchedAnswersMeanATimeOut) {
  FakeAgent agent([](const ber::Request& r, int) {
    // Flipping one bit gives an id that is sure to differ from the one sent.
    return std::vector<Bytes>{ber::Message(r.community, r.requestId ^ 0x100, 0, 0, ber::Binding(r.names[0], ber::Int(1)))};
  });
  Open(agent.port(), 100, 1);
  VarBinds binds({kCondition});
  EXPECT_EQ(Get(&binds), SNMPAPI_ERROR);
  EXPECT_EQ(GetLastError(), (DWORD)SNMP_MGMTAPI_TIMEOUT);
  // The first try and its one retry: a foreign answer neither ends the wait with success nor uses
  // up the retry.
  EXPECT_EQ(agent.requests().size(), 2u);
}

TEST_F(ManagerTest, EachRequestOfASessionHasItsOwnId) {
  // The agent returns the id as the value, so the binding shows which answer each call received.
  FakeAgent agent([](const ber::Request& r, int) { return std::vector<Bytes>{AnswerWith(r, ber::Int(r.requestId))}; });
  Open(agent.port());
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; i++) {
    VarBinds binds({kCondition});
    ASSERT_EQ(Get(&binds), SNMPAPI_NOERROR);
    ids.push_back(binds.value().asnValue.number);
  }
  std::vector<ber::Request> seen = agent.requests();
  ASSERT_EQ(seen.size(), 3u);
  // Each call got the answer to its own request and not one left over from the call before.
  for (int i = 0; i < 3; i++) EXPECT_EQ(seen[i].requestId, ids[i]);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
}

TEST_F(ManagerTest, ErrorStatusAndIndexComeBackWithTheExchangeCountedAsDone) {
  FakeAgent agent([](const ber::Request& r, int) { return std::vector<Bytes>{AnswerWith(r, ber::Null(), 2, 1)}; });
  Open(agent.port());
  VarBinds binds({kCondition});
  // An error reported by the agent is still a completed exchange, so the call succeeds and the
  // caller must check the status as well as the return value.
  ASSERT_EQ(Get(&binds), SNMPAPI_NOERROR);
  EXPECT_EQ(status_, SNMP_ERRORSTATUS_NOSUCHNAME);
  // The index counts bindings from 1.
  EXPECT_EQ(index_, 1);
  EXPECT_EQ(binds.value().asnType, ASN_NULL);
}

TEST_F(ManagerTest, GetNextPutsTheAnsweredNameIntoTheBinding) {
  // Differs from the name asked for, as an answer to GETNEXT normally does, so the library must
  // not refuse it for that.
  std::vector<uint32_t> next = {1, 3, 6, 1, 4, 1, 99999, 8, 1, 4, 0};
  FakeAgent agent([&](const ber::Request& r, int) {
    return std::vector<Bytes>{ber::Message(r.community, r.requestId, 0, 0, ber::Binding(next, ber::Int(5)))};
  });
  Open(agent.port());
  VarBinds binds({kCondition});
  ASSERT_EQ(Get(&binds, SNMP_PDU_GETNEXT), SNMPAPI_NOERROR);
  EXPECT_EQ(agent.requests().at(0).pduType, SNMP_PDU_GETNEXT);
  // The answer's name has replaced the one in the list, and the list's destructor frees it.
  EXPECT_EQ(Name(binds.list.list[0].name), next);
  EXPECT_EQ(binds.value().asnValue.number, 5);
}

TEST_F(ManagerTest, SeveralBindingsInOneRequest) {
  FakeAgent agent([](const ber::Request& r, int) {
    Bytes bindings;
    for (size_t i = 0; i < r.names.size(); i++) bindings = ber::Cat({bindings, ber::Binding(r.names[i], ber::Int(100 + i))});
    return std::vector<Bytes>{ber::Message(r.community, r.requestId, 0, 0, bindings)};
  });
  Open(agent.port());
  std::vector<uint32_t> other = kCondition;
  // Changes the 3 before the final 0 into 1, which gives a second name.
  other[9] = 1;
  // The first and third names are equal, so the values 100 and 102 can only be told apart by
  // position.
  VarBinds binds({kCondition, other, kCondition});
  ASSERT_EQ(Get(&binds), SNMPAPI_NOERROR);
  for (UINT i = 0; i < 3; i++) EXPECT_EQ(binds.value(i).asnValue.number, (AsnInteger)(100 + i));
  EXPECT_EQ(agent.requests().at(0).names.size(), 3u);
}

TEST_F(ManagerTest, NothingListeningIsATimeOut) {
  // The system may report the closed port as unreachable; to the caller it must still look like an
  // agent that does not answer.
  Open(FreePort(), 100, 1);
  VarBinds binds({kCondition});
  EXPECT_EQ(Get(&binds), SNMPAPI_ERROR);
  EXPECT_EQ(GetLastError(), (DWORD)SNMP_MGMTAPI_TIMEOUT);
  EXPECT_EQ(binds.value().asnType, ASN_NULL);
}

TEST_F(ManagerTest, BadCallsFailWithTheirReason) {
  const Manager& m = Ours();
  // Clears the error code, so that the first check cannot pass on an old one.
  SetLastError(0);
  EXPECT_EQ(m.open(nullptr, (LPSTR) "public", 100, 1), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(m.open((LPSTR) "127.0.0.1", nullptr, 100, 1), nullptr);
  EXPECT_EQ(m.open((LPSTR) "127.0.0.1", (LPSTR) "public", -1, 1), nullptr);
  EXPECT_EQ(m.open((LPSTR) "127.0.0.1", (LPSTR) "public", 100, -1), nullptr);

  AsnInteger status, index;
  VarBinds binds({kCondition});
  // The bindings and both result pointers are valid here, so the missing session is the only
  // reason to fail.
  EXPECT_EQ(m.request(nullptr, SNMP_PDU_GET, &binds.list, &status, &index), SNMPAPI_ERROR);
  EXPECT_EQ(GetLastError(), (DWORD)SNMP_MGMTAPI_INVALID_SESSION);
  EXPECT_FALSE(m.close(nullptr));
  UINT port = 0;
  EXPECT_FALSE(m.ctl(nullptr, MGMCTL_SETAGENTPORT, &port, sizeof(port), nullptr, 0, nullptr));

  // From here on the session is real. Nothing listens on its port, so none of the errors can come
  // from an agent.
  Open(FreePort());
  // Only reading is offered: SET is refused as a bad parameter.
  EXPECT_EQ(m.request(session_, SNMP_PDU_SET, &binds.list, &status, &index), SNMPAPI_ERROR);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  SnmpVarBindList empty = {nullptr, 0};
  EXPECT_EQ(m.request(session_, SNMP_PDU_GET, &empty, &status, &index), SNMPAPI_ERROR);
  EXPECT_EQ(m.request(session_, SNMP_PDU_GET, &binds.list, nullptr, &index), SNMPAPI_ERROR);
  // A name that BER cannot carry is refused before anything is sent.
  VarBinds bad(std::vector<std::vector<uint32_t>>{{1}});
  EXPECT_EQ(m.request(session_, SNMP_PDU_GET, &bad.list, &status, &index), SNMPAPI_ERROR);
  EXPECT_EQ(GetLastError(), (DWORD)SNMP_MGMTAPI_INVALID_BUFFER);
  // The session is valid now, so it is the port number 0 that is refused.
  EXPECT_FALSE(m.ctl(session_, MGMCTL_SETAGENTPORT, &port, sizeof(port), nullptr, 0, nullptr));
  // An unknown operation has an error code of its own.
  EXPECT_FALSE(m.ctl(session_, 99, &port, sizeof(port), nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)SNMP_MGMTAPI_INVALID_CTL);
}

// ---- Against snmpd on 127.0.0.1:161 -------------------------------------------------

namespace {

// Fixed answers of tests/mgmtapi/snmpd.conf.
const char kSnmpdCommunity[] = "tvx-mgmtapi";
// The names and values must stay in step with snmpd.conf. The last one is negative, to check the
// sign in an answer from a real agent.
struct Fixed {
  std::vector<uint32_t> name;
  AsnInteger value;
} const kFixed[] = {
    {{1, 3, 6, 1, 4, 1, 99999, 8, 1, 1, 0}, 3},
    {{1, 3, 6, 1, 4, 1, 99999, 8, 1, 2, 0}, 14},
    {{1, 3, 6, 1, 4, 1, 99999, 8, 1, 3, 0}, 2},
    {{1, 3, 6, 1, 4, 1, 99999, 9, 1, 3, 0}, -300},
};

class SnmpdTest : public ManagerTest {
 protected:
  void SetUp() override {
    // Only the presence of the variable counts; its value is not read. The skip returns before the
    // base class's checks, so these tests do not fail where no snmpd runs.
    if (getenv("TVX_SNMPD_PORT") == nullptr) {
      GTEST_SKIP() << "needs snmpd on 127.0.0.1:161: run as the test test_mgmtapi_snmpd "
                      "(tests/support/with-snmpd.sh tests/mgmtapi/snmpd.conf -- ...)";
    }
    ManagerTest::SetUp();
  }
  // A session as the agent opens it: 127.0.0.1, port 161, 100 ms, 1 retry.
  LPSNMP_MGR_SESSION OpenLocal(const Manager& m, const char* community) {
    // No SnmpMgrCtl call follows, so this also checks that the library uses port 161 by default.
    // TearDown closes session_ with the project's library, so pass only a manager whose sessions
    // that library can close.
    session_ = m.open((LPSTR) "127.0.0.1", (LPSTR)community, 100, 1);
    EXPECT_NE(session_, nullptr) << GetLastError();
    return session_;
  }
};

}  // namespace

TEST_F(SnmpdTest, FixedIntegerAnswersAndNoSuchName) {
  ASSERT_NE(OpenLocal(Ours(), kSnmpdCommunity), nullptr);
  // One session serves all requests, each with its own binding list.
  for (const Fixed& f : kFixed) {
    VarBinds binds({f.name});
    ASSERT_EQ(Get(&binds), SNMPAPI_NOERROR) << GetLastError();
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(binds.value().asnType, ASN_INTEGER);
    EXPECT_EQ(binds.value().asnValue.number, f.value);
  }
  // This name is not among the fixed ones, so snmpd reports noSuchName for the first binding while
  // the call itself succeeds.
  VarBinds unknown(std::vector<std::vector<uint32_t>>{{1, 3, 6, 1, 4, 1, 99999, 8, 1, 4, 0}});
  ASSERT_EQ(Get(&unknown), SNMPAPI_NOERROR) << GetLastError();
  EXPECT_EQ(status_, SNMP_ERRORSTATUS_NOSUCHNAME);
  EXPECT_EQ(index_, 1);
}

TEST_F(SnmpdTest, AWrongCommunityGetsNoAnswer) {
  ASSERT_NE(OpenLocal(Ours(), "not-the-community"), nullptr);
  VarBinds binds({kFixed[0].name});
  EXPECT_EQ(Get(&binds), SNMPAPI_ERROR);
  // The caller cannot tell a wrong community from an agent that is down: both end as a time-out,
  // here after waits of 100 and 200 ms.
  EXPECT_EQ(GetLastError(), (DWORD)SNMP_MGMTAPI_TIMEOUT);
  EXPECT_EQ(binds.value().asnType, ASN_NULL);
}

TEST_F(SnmpdTest, TheServiceSnmpRunsWhileSnmpdServes) {
  SC_HANDLE manager = OpenSCManagerA("", "ServicesActive", GENERIC_READ);
  ASSERT_NE(manager, nullptr) << GetLastError();
  // Asks only for the right to query the status, which is all this check needs.
  SC_HANDLE service = OpenServiceA(manager, "SNMP", SERVICE_QUERY_STATUS);
  ASSERT_NE(service, nullptr) << GetLastError();
  SERVICE_STATUS status = {};
  EXPECT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwCurrentState, (DWORD)SERVICE_RUNNING);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

// In a process of its own (the second run of test_mgmtapi_snmpd): a library
// of the same name loaded before would be handed back instead.
TEST(SnmpdSystemFolder, TheLibraryLoadedFromTheSystemFolderIsTheProjectsOwn) {
  if (getenv("TVX_SNMPD_PORT") == nullptr) GTEST_SKIP() << "needs snmpd on 127.0.0.1:161: run as test_mgmtapi_snmpd";
  // Checked before loading, since a module of that name already in the process would defeat the
  // test.
  ASSERT_EQ(GetModuleHandleA("mgmtapi.dll"), nullptr) << "run this case alone: --gtest_filter=SnmpdSystemFolder.*";
  // The flag limits the search to the system folder, so the copy beside the program is not
  // considered.
  HMODULE module = LoadLibraryExA("mgmtapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(module, nullptr) << GetLastError();
  char system[MAX_PATH];
  GetSystemDirectoryA(system, sizeof(system));
  // Windows paths ignore case, and the two calls may spell the folder differently.
  EXPECT_EQ(_stricmp(ModulePath(module).c_str(), (std::string(system) + "\\mgmtapi.dll").c_str()), 0)
      << ModulePath(module);
  Manager m = Bind(module);
  // ctl is left out because this test stays on the default port and does not call it.
  ASSERT_TRUE(m.open && m.close && m.request);
  // Wine's own stub would abort here.
  LPSNMP_MGR_SESSION s = m.open((LPSTR) "127.0.0.1", (LPSTR)kSnmpdCommunity, 100, 1);
  ASSERT_NE(s, nullptr);
  // Unlike ManagerTest, this test starts no Winsock of its own, so the request must work without
  // the caller having done so.
  VarBinds binds({kFixed[1].name});
  AsnInteger status = -1, index = -1;
  ASSERT_EQ(m.request(s, SNMP_PDU_GET, &binds.list, &status, &index), SNMPAPI_NOERROR) << GetLastError();
  EXPECT_EQ(binds.value().asnValue.number, kFixed[1].value);
  // Closed through the same module that opened it, since no fixture cleans up here.
  EXPECT_TRUE(m.close(s));
}

// ---- Who may answer, a named agent, the request id's wrap -----------------------------

namespace {

// A UDP socket bound to address:port (port 0: a free one), or INVALID_SOCKET.
SOCKET BoundSocket(const char* address, UINT port) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = inet_addr(address);
  at.sin_port = htons((u_short)port);
  // Wine refuses a second socket on a port in use on another address
  // unless it may share it.
  BOOL share = TRUE;
  if (s != INVALID_SOCKET) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, (const char*)&share, sizeof(share));
  if (s != INVALID_SOCKET && bind(s, (sockaddr*)&at, sizeof(at)) != 0) {
    closesocket(s);
    s = INVALID_SOCKET;
  }
  return s;
}

}  // namespace

// An IPv4 address of this host other than the loopback's, or "" when it has none.
std::string OtherLocalAddress() {
  ULONG size = 0;
  GetAdaptersInfo(nullptr, &size);
  std::vector<uint8_t> buffer(size == 0 ? 1 : size);
  IP_ADAPTER_INFO* adapters = (IP_ADAPTER_INFO*)buffer.data();
  if (size == 0 || GetAdaptersInfo(adapters, &size) != NO_ERROR) return "";
  for (IP_ADAPTER_INFO* a = adapters; a != nullptr; a = a->Next) {
    for (IP_ADDR_STRING* ip = &a->IpAddressList; ip != nullptr; ip = ip->Next) {
      std::string text = ip->IpAddress.String;
      if (!text.empty() && text != "0.0.0.0" && text.compare(0, 4, "127.") != 0) return text;
    }
  }
  return "";
}

// An answer that matches the request in every byte but comes from another
// port of the agent's address, or from the agent's port on another address
// of this host, is not the agent's: it is dropped, the agent's own answer
// after it is taken, and without one the request times out.
TEST_F(ManagerTest, AnswersFromAnotherAddressOrPortAreDropped) {
  // For another address the agent serves on this host's other address and
  // the foreign answer comes from the loopback, on the agent's port number.
  std::string other = OtherLocalAddress();
  struct Case {
    const char* what;
    bool otherAddress;  // the agent on `other`, the foreign answer from 127.0.0.1 and the agent's port
    bool agentAnswersToo;
  } const kCases[] = {
      {"another port, then the agent", false, true},
      {"another port alone", false, false},
      {"another address, then the agent", true, true},
      {"another address alone", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The address cases come last: on a host with only the loopback (Wine
    // binds no 127.0.0.2) they cannot be made, and the port cases stand.
    if (c.otherAddress && other.empty()) GTEST_SKIP() << "this host has no IPv4 address but the loopback's";
    std::string agentAddress = c.otherAddress ? other : "127.0.0.1";
    std::atomic<FakeAgent*> self{nullptr};
    std::atomic<int> foreignSent{0};
    std::atomic<SOCKET> foreign{INVALID_SOCKET};
    // The foreign answer goes out first, from its own socket, before the
    // agent's answer (if any) leaves the agent's socket.
    FakeAgent agent(
        [&](const ber::Request& r, int) {
          sockaddr_in manager = self.load()->sender();
          Bytes wrong = AnswerWith(r, ber::Int(1));
          foreignSent = sendto(foreign.load(), (const char*)wrong.data(), (int)wrong.size(), 0,
                               (const sockaddr*)&manager, sizeof(manager));
          std::vector<Bytes> answers;
          if (c.agentAnswersToo) answers.push_back(AnswerWith(r, ber::Int(11)));
          return answers;
        },
        agentAddress.c_str());
    self = &agent;
    foreign = BoundSocket("127.0.0.1", c.otherAddress ? agent.port() : 0);
    ASSERT_NE(foreign.load(), INVALID_SOCKET) << "cannot bind the foreign answer's socket: " << WSAGetLastError();
    session_ = Ours().open((LPSTR)agentAddress.c_str(), (LPSTR)kCommunity, c.agentAnswersToo ? 2000 : 200, 0);
    ASSERT_NE(session_, nullptr) << GetLastError();
    UINT port = agent.port();
    ASSERT_TRUE(Ours().ctl(session_, MGMCTL_SETAGENTPORT, &port, sizeof(port), nullptr, 0, nullptr));
    VarBinds binds({kCondition});
    SNMPAPI got = Get(&binds);
    if (c.agentAnswersToo) {
      ASSERT_EQ(got, SNMPAPI_NOERROR) << GetLastError();
      EXPECT_EQ(binds.value().asnValue.number, 11) << "the foreign answer was taken";
    } else {
      EXPECT_EQ(got, SNMPAPI_ERROR) << "the foreign answer was taken: " << binds.value().asnValue.number;
      EXPECT_EQ(GetLastError(), (DWORD)SNMP_MGMTAPI_TIMEOUT);
    }
    EXPECT_EQ(agent.requests().size(), 1u);
    EXPECT_GT(foreignSent.load(), 0) << "the foreign answer was never sent";
    EXPECT_TRUE(Ours().close(session_));
    session_ = nullptr;
    closesocket(foreign.load());
  }
}

// SnmpMgrOpen takes a host name as well as a dotted address: "localhost"
// reaches the agent on 127.0.0.1.
TEST_F(ManagerTest, AHostNameReachesTheAgent) {
  FakeAgent agent([](const ber::Request& r, int) { return std::vector<Bytes>{AnswerWith(r, ber::Int(42))}; });
  session_ = Ours().open((LPSTR) "localhost", (LPSTR)kCommunity, 2000, 0);
  ASSERT_NE(session_, nullptr) << GetLastError();
  UINT port = agent.port();
  ASSERT_TRUE(Ours().ctl(session_, MGMCTL_SETAGENTPORT, &port, sizeof(port), nullptr, 0, nullptr));
  VarBinds binds({kCondition});
  ASSERT_EQ(Get(&binds), SNMPAPI_NOERROR) << GetLastError();
  EXPECT_EQ(binds.value().asnValue.number, 42);
  ASSERT_EQ(agent.requests().size(), 1u);
  EXPECT_EQ(agent.requests()[0].community, kCommunity);
}

// The library's own code, linked into this program, so that a session's
// next request id can be put just below the largest one.
#include "mgmtapi/snmpber.h"
namespace linked {
#include "mgmtapi/mgmtapi.cpp"
}  // namespace linked

// The request id after the largest positive one is 1: it never turns
// negative or 0, and each request still carries the id its answer must match.
TEST(ManagerRequestId, WrapsFromTheLargestToOne) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  FakeAgent agent([](const ber::Request& r, int) { return std::vector<Bytes>{AnswerWith(r, ber::Int(7))}; });
  LPSNMP_MGR_SESSION session = linked::SnmpMgrOpen((LPSTR) "127.0.0.1", (LPSTR)kCommunity, 2000, 0);
  ASSERT_NE(session, nullptr) << GetLastError();
  UINT port = agent.port();
  ASSERT_TRUE(linked::SnmpMgrCtl(session, MGMCTL_SETAGENTPORT, &port, sizeof(port), nullptr, 0, nullptr));
  ((linked::MgrSession*)session)->nextRequestId = 0x7FFFFFFE;
  for (int i = 0; i < 3; i++) {
    VarBinds binds({kCondition});
    AsnInteger status = -1, index = -1;
    ASSERT_EQ(linked::SnmpMgrRequest(session, SNMP_PDU_GET, &binds.list, &status, &index), SNMPAPI_NOERROR)
        << "request " << i << ": " << GetLastError();
    EXPECT_EQ(binds.value().asnValue.number, 7);
  }
  std::vector<ber::Request> seen = agent.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].requestId, 0x7FFFFFFE);
  EXPECT_EQ(seen[1].requestId, 0x7FFFFFFF);
  EXPECT_EQ(seen[2].requestId, 1);
  EXPECT_TRUE(linked::SnmpMgrClose(session));
  WSACleanup();
}
