// The dexil library's start-up and teardown, called by the module's load and
// unload sequences on the load/unload thread.
#pragma once

// Throws GazoException("dexil init failed", converted status) after logging
// "Can't initialize subsystem <...>"; the bits set so far tell
// DexilUninitialize what to undo.
void DexilInitialize();
// Undoes exactly the started steps; nothing when none was started.
void DexilUninitialize();
