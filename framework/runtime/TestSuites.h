// In-kernel test suites of the test artefact, selected by its "selftest"
// parameter. The product build compiles the calls out.
#pragma once

namespace hobix {

#ifdef GAZO_FAULT_INJECTION
// A selected suite runs without the dexil library (it starts the library's
// pieces itself, or hooks the tracker's functions): the load sequence then
// leaves the library alone.
bool SelectedTestSuitesRunWithoutLibrary();
// Runs the load half of every selected suite; the last step of the load.
void StartSelectedTestSuites();
// Runs the unload half of the started suites; the first step of the unload.
void StopSelectedTestSuites();
#else
inline bool SelectedTestSuitesRunWithoutLibrary() { return false; }
inline void StartSelectedTestSuites() {}
inline void StopSelectedTestSuites() {}
#endif

}  // namespace hobix
