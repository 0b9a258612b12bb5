// The delivery service's settings: read once from the settings store at
// service start, before the service starts any other thread, then read by
// every thread without a lock; never read again while the service runs.
// The relays are read anew at each attempt through RelaySource, whose
// snapshots are immutable (THREADS.md).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mailer/RelayChoice.h"
#include "mailer/RelaySettings.h"
#include "platform/SettingsLock.h"

namespace tw {

class TRegistry;
struct RegValue;

// The settings key; a trailing "\" as the configuration tool writes it.
inline constexpr const char* kSettingsKey = kServiceSettingsKey;

// LogMode values.
constexpr uint8_t kLogFile = 0;
constexpr uint8_t kLogEvents = 1;
constexpr uint8_t kLogBoth = 2;

extern std::string QuePath;     // queue folder, taken as stored
extern std::string FailedPath;  // QuePath + "/Failed"
// The most messages a worker sends over one connection (1: a connection
// each).
extern int32_t MaxMessagesPerConnection;
extern int32_t Threads;        // worker slots; 0 sends nothing
extern uint8_t LogMode;        // from "EventLogging": "NT Event Log" 1, "Both" 2, else 0
extern int32_t MaxMsgRetries;  // failed attempts before a pair goes to FailedPath
// "ServiceUser": the account the installed unit runs the service as, "user"
// or "user:group"; empty runs it as root.
extern std::string ServiceUser;
// One text for each value the last read could not use, naming the value as
// written, the file and the default taken instead; the service reports each
// once when it starts.
extern std::vector<std::string> SettingsWarnings;
// Values the service cannot start on (a relay's TLS mode or greeting it does
// not know: no default may stand in for what was meant), one text each.
extern std::vector<std::string> SettingsErrors;
// From "AttachmentFolders" (text, folders separated by ";"): files below
// them may be attached whoever owns them.
extern std::vector<std::string> AttachmentFolders;
// "MetricsFile": the file the service rewrites every few seconds with its
// counters in the Prometheus text format; a full path, else none.
extern std::string MetricsFile;
extern TRelayTable Relays;  // the relays' SMTP settings (defaults and Relays\<host>), as read at start
// The relay settings as the settings file holds them at each attempt: the
// relay for pairs that name no host (RelayHost, SenderRelays) and every
// relay's TLS and login. Made by ReadSettings.
extern std::shared_ptr<TLiveRelaySettings> RelaySource;

// Each setting's type, default and range are in the table of known settings
// (mailer/KnownSettings), which ReadSettings and ResetSettings follow.
//
// Pacing of attempts and the cap on a control file's time-out, in seconds
// (dwords "RetryDelay", "MaxRetryDelay", "MaxTimeOut"). After the n-th failed
// attempt a pair waits min(RetryDelay x 2^(n-1), MaxRetryDelay).
extern uint32_t RetryDelay;
extern uint32_t MaxRetryDelay;
extern uint32_t MaxTimeOut;
// "QueueLifetime" (dword seconds): temporary
// failures move a pair to FailedPath only once it is that old, counted from
// its first queueing, however many attempts failed. 0: after MaxMsgRetries
// failed attempts instead.
extern uint32_t QueueLifetime;
// "Bounces" (flag): 0 sends no delivery status notifications.
extern bool Bounces;
// "DelayWarning" (dword seconds, 0 never): a message still not
// delivered to every recipient that long after its first queueing makes one
// warning to its sender.
extern uint32_t DelayWarning;

// Fills the settings from the settings key of the store in force
// (TRegistry::DefaultPath()). When the key cannot be opened nothing changes.
// Every value is checked against the table of known settings
// (mailer/KnownSettings): each problem gives a line in SettingsWarnings, or
// in SettingsErrors when the service must not start on it. A missing,
// mistyped or unreadable value takes its default; a dword outside its range
// the default too, or its nearest bound where the table clamps it.
void ReadSettings();
void ReadSettings(const TRegistry& store);

// Puts back the values a process starts with: every setting its default
// from the table of known settings, QuePath and FailedPath empty.
void ResetSettings();

}  // namespace tw
