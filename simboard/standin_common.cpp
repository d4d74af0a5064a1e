/*
 * Records addresses under a reader/writer lock and compares them only by value, so even a stale
 * pointer can be looked up without being dereferenced.
 */
#include "standin_common.h"

#include <algorithm>

void live_add(LiveSet &set, const void *member)
{
    AcquireSRWLockExclusive(&set.lock);
    set.members.push_back(member);
    ReleaseSRWLockExclusive(&set.lock);
}

bool live_contains(LiveSet &set, const void *member)
{
    AcquireSRWLockShared(&set.lock);
    const bool found =
        std::find(set.members.begin(), set.members.end(), member) != set.members.end();
    ReleaseSRWLockShared(&set.lock);
    return found;
}

bool live_remove(LiveSet &set, const void *member)
{
    // Search and erase share one exclusive hold, so when two threads remove the same singly added
    // member, only one gets true.
    AcquireSRWLockExclusive(&set.lock);
    auto found = std::find(set.members.begin(), set.members.end(), member);
    const bool was_there = found != set.members.end();
    if (was_there)
        set.members.erase(found);
    ReleaseSRWLockExclusive(&set.lock);
    return was_there;
}
