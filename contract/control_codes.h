// The control interface of tvxmhost.dll as the management service and the
// tools see it: the codes of SubServiceControl and how long a caller waits
// for the worker's answer. Standard headers only.
#ifndef TVX_CONTROL_CODES_H
#define TVX_CONTROL_CODES_H

#include <stdint.h>

// Codes of SubServiceControl(code, arg).
enum : uint16_t {
  kCodeStart = 1,   // arg points to an open key of the service's settings
  kCodeRun = 2,
  kCodePause = 3,
  kCodeStop = 4,
  kCodeAnswer = 5,  // changes nothing; the worker only answers
};

enum : uint32_t {
  kHandOverWaitMs = 13000,  // a caller waits at most this long for a reply
  kFirstTimedPassMs = 60000,  // the first timed pass comes this long after code 2
};

// Name of the exported control function, and its type.
#define TVX_CONTROL_EXPORT "SubServiceControl"
typedef uint32_t (*SubServiceControlFn)(uint16_t code, void* arg);

#endif
