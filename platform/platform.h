// The platform seam. Every call that tvxmhost makes into Windows or into the
// utility library goes through the table g_plat, which holds the real calls.
// A test may point any entry elsewhere (a virtual clock, a fake version
// structure, a failing registry call) and restore the table afterwards with
// PlatReset().
#ifndef TVX_PLATFORM_H
#define TVX_PLATFORM_H

#include <winsock2.h>
#include <windows.h>
#include <lm.h>
#include <rpc.h>
#include <stdint.h>

#include "zqhstutl/zqhstutl.h"

struct PlatformTable {
  // Registry.
  LONG(WINAPI* regOpenKey)(HKEY key, LPCSTR subKey, PHKEY result);
  LONG(WINAPI* regOpenKeyEx)(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
  LONG(WINAPI* regCreateKeyEx)(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className, DWORD options,
                               REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result,
                               LPDWORD disposition);
  LONG(WINAPI* regQueryValueEx)(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                LPDWORD size);
  LONG(WINAPI* regSetValueEx)(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                              DWORD size);
  LONG(WINAPI* regDeleteKey)(HKEY key, LPCSTR subKey);
  LONG(WINAPI* regDeleteValue)(HKEY key, LPCSTR name);
  LONG(WINAPI* regEnumKeyEx)(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved,
                             LPSTR className, LPDWORD classSize, PFILETIME lastWrite);
  LONG(WINAPI* regCloseKey)(HKEY key);

  // Kernel objects, waits and time.
  HANDLE(WINAPI* createEvent)(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                              LPCSTR name);
  BOOL(WINAPI* setEvent)(HANDLE event);
  DWORD(WINAPI* waitForSingleObject)(HANDLE handle, DWORD milliseconds);
  DWORD(WINAPI* getTickCount)(void);
  HANDLE(WINAPI* createThread)(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize,
                               LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                               LPDWORD threadId);
  HANDLE(WINAPI* createMutex)(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name);
  HANDLE(WINAPI* openMutex)(DWORD access, BOOL inherit, LPCSTR name);
  BOOL(WINAPI* releaseMutex)(HANDLE mutex);
  BOOL(WINAPI* closeHandle)(HANDLE handle);
  DWORD(WINAPI* getLastError)(void);

  // System information.
  BOOL(WINAPI* getVersionEx)(LPOSVERSIONINFOA info);
  BOOL(WINAPI* globalMemoryStatusEx)(LPMEMORYSTATUSEX status);
  void(WINAPI* getLocalTime)(LPSYSTEMTIME time);
  void(WINAPI* getSystemTime)(LPSYSTEMTIME time);
  DWORD(WINAPI* getPrivateProfileString)(LPCSTR section, LPCSTR key, LPCSTR defaultText, LPSTR buffer,
                                         DWORD size, LPCSTR fileName);
  UINT(WINAPI* getPrivateProfileInt)(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName);
  RPC_STATUS(RPC_ENTRY* uuidCreate)(UUID* uuid);
  NET_API_STATUS(NET_API_FUNCTION* netShareEnum)(LMSTR server, DWORD level, LPBYTE* buffer,
                                                 DWORD preferredLength, LPDWORD entriesRead,
                                                 LPDWORD totalEntries, LPDWORD resumeHandle);
  NET_API_STATUS(NET_API_FUNCTION* netApiBufferFree)(LPVOID buffer);

  // Windows Sockets.
  int(WSAAPI* wsaStartup)(WORD version, LPWSADATA data);
  SOCKET(WSAAPI* socketCreate)(int family, int type, int protocol);
  int(WSAAPI* socketBind)(SOCKET s, const struct sockaddr* address, int length);
  int(WSAAPI* socketClose)(SOCKET s);

  // Heap of the gathered lists.
  void* (*memAlloc)(size_t size);
  void (*memFree)(void* block);

  // The utility library (zqhstutl.dll).
  void (*reportError)(uint32_t code, const char* text, uint32_t detail);
  void (*reportErrorDebug)(uint32_t code, const char* text, uint32_t detail);
  int (*isTerminalServicesEnabled)(void);
  void (*makeGlobalMutex)(const char* baseName, char* buffer);
  int (*isAppliance)(void);
  void* (*getTaskList)(uint32_t* count);
  void (*setRemoveableDrivePresent)(void);
  int (*initSmbios)(void);
  int (*isSmbiosAvailable)(void);
  int (*smbGetRecordByType)(uint8_t type, int instance, const uint8_t** record);
  void (*deinitSmbios)(void);
  void (*getCommunityString)(char* buffer, uint32_t size, uint32_t* flags);
  void (*snmpMutexWait)(void);
  void (*snmpMutexRelease)(void);
  void* (*tvxSnmpAlloc)(uint32_t size);

  // Running-software collector: the process trap texts among the string
  // resources of the library's own module, and the process handle on which
  // the worker pauses after each trap.
  BOOL(WINAPI* getModuleHandleEx)(DWORD flags, LPCSTR name, HMODULE* module);
  HRSRC(WINAPI* findResourceEx)(HMODULE module, LPCSTR type, LPCSTR name, WORD language);
  HGLOBAL(WINAPI* loadResource)(HMODULE module, HRSRC resource);
  LPVOID(WINAPI* lockResource)(HGLOBAL resource);
  DWORD(WINAPI* sizeofResource)(HMODULE module, HRSRC resource);
  HANDLE(WINAPI* getCurrentProcess)(void);
};

// The table in use. Library code calls only through it.
extern PlatformTable g_plat;

// The table of real calls.
const PlatformTable* PlatDefault(void);
// Points every entry of g_plat back at the real calls.
void PlatReset(void);

#endif
