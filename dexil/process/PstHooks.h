// The tracker's hooks on the kernel's exec, fork and exit paths.
#pragma once
#include "runtime/Types.h"

// Installs the hooks and records kthreadd's process object; called by the
// tracker's start-up with the tracker push lock held. A status (a framework
// code such as -511 for a missing function) when one cannot be installed;
// the ones installed before stay until PstRemoveNotifyCallbacks.
int PstSetupNotifyCallbacks();
// Removes the hooks and waits until no handler runs. Sleeps.
void PstRemoveNotifyCallbacks();
