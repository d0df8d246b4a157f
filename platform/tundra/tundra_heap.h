// tundra_heap: giving the free memory of a burst of connections back to
// the system.
#pragma once

namespace tundra {

// Returns the calling thread's free heap memory to the system, as
// malloc_trim(0) does, and also the pages that the thread's cache of
// recently freed small chunks keeps resident.  Meant for an event loop
// after many of its connections closed; costs about a thousand malloc and
// free calls and two trims.
void heapTrim();

}  // namespace tundra
