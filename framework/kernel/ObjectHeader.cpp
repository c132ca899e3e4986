/*
 * Keeps the atomic reference count of objects that begin with an ObjectHeader, bug-checking on
 * impossible counts and running the object's Destroy routine when the last reference goes.
 */
#include "ObjectHeader.h"

#include "../runtime/BugCheck.h"

u32 ReferenceObject(ObjectHeader* object) {
    const u32 previous = __atomic_fetch_add(&object->ReferenceCount, 1, __ATOMIC_RELAXED);
    if (previous == 0) hobix::BugCheck(hobix::kBugReferenceCount, 16, reinterpret_cast<u64>(object));
    // The add has just wrapped the count to 0.
    if (previous == 0xFFFFFFFFu) hobix::BugCheck(hobix::kBugReferenceCount, 17, reinterpret_cast<u64>(object));
    return previous;
}

u32 DereferenceObject(ObjectHeader* object) {
    // Acquire-release ordering makes the other holders' earlier writes visible to the thread that
    // runs Destroy.
    const u32 previous = __atomic_fetch_sub(&object->ReferenceCount, 1, __ATOMIC_ACQ_REL);
    if (previous == 0) hobix::BugCheck(hobix::kBugReferenceCount, 18, reinterpret_cast<u64>(object));
    // The destroy routine is the last thing done with the object.
    if (previous == 1) return object->Destroy(object);
    return previous;
}
